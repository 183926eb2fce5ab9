#include "cfgedit/yaml_edit.h"

#include <algorithm>
#include <optional>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "cfgedit/yaml_node.h"

namespace deck::cfgedit {

const Error& ErrInvalidYAML() {
  static const Error& err = *new Error("不是合法的 YAML");
  return err;
}

namespace {

using yaml::Kind;
using yaml::Node;
using yaml::NodePtr;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

Error yamlErr(const Error& cause) {
  return Errorf("%w(%v):已拒绝写入,请先修复该文件,或从快照还原后重试", ErrInvalidYAML(), cause);
}

// The first document's top node (null when empty) and where a further
// document starts; refuses a top level that is not a mapping.
Result<yaml::Documents> parseYAMLTop(std::string_view text, bool with_comments = false) {
  auto docs = yaml::ReadDocuments(text, with_comments);
  if (!docs || !docs->top) return docs;
  const Node& top = *docs->top;
  if (top.kind == Kind::Scalar && top.tag == "!!null" && top.value.empty()) {
    docs->top.reset();
    return docs;
  }
  if (top.kind == Kind::Mapping) return docs;
  return Fail(Sprintf("第 %d 行: 顶层不是 YAML 映射", top.Line));
}

// --------------------------------------------------------- node-tree edits

void setYAML(Node& top, const std::vector<std::string>& path, const NodePtr& value) {
  Node* cur = &top;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    auto& kids = cur->children;
    size_t found = kids.size();
    for (size_t j = 0; j + 1 < kids.size(); j += 2) {
      if (kids[j]->value == path[i]) {
        found = j;
        break;
      }
    }
    if (found < kids.size()) {
      NodePtr& slot = kids[found + 1];
      if (last) {
        value->head = slot->head;
        value->line = slot->line;
        value->foot = slot->foot;
        slot = value;
        return;
      }
      if (slot->kind != Kind::Mapping) {
        // Becomes an empty block mapping; the comments above and beside it stay.
        Node repl;
        repl.kind = Kind::Mapping;
        repl.head = slot->head;
        repl.line = slot->line;
        slot = std::make_shared<Node>(std::move(repl));
      }
      cur = slot.get();
      continue;
    }
    if (kids.empty()) cur->flow = false;
    auto key = std::make_shared<Node>();
    key->kind = Kind::Scalar;
    key->tag = "!!str";
    key->value = path[i];
    NodePtr next = last ? value : yaml::NewMapping();
    kids.push_back(key);
    kids.push_back(next);
    cur = next.get();
  }
}

bool delYAML(Node& top, const std::vector<std::string>& path) {
  if (path.empty()) return false;
  Node* cur = &top;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (cur->kind != Kind::Mapping) return false;
    Node* next = nullptr;
    for (size_t j = 0; j + 1 < cur->children.size(); j += 2) {
      if (cur->children[j]->value == path[i]) {
        next = cur->children[j + 1].get();
        break;
      }
    }
    if (!next) return false;
    cur = next;
  }
  if (cur->kind != Kind::Mapping) return false;
  auto& kids = cur->children;
  for (size_t j = 0; j + 1 < kids.size(); j += 2) {
    if (kids[j]->value == path.back()) {
      kids.erase(kids.begin() + j, kids.begin() + j + 2);
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------- top-level splices

struct yamlTopEntry {
  std::string key;
  int from = 0;
  int to = 0;  // exclusive
};

struct TopEntries {
  std::vector<yamlTopEntry> entries;
  int insert_at = 0;
  std::string indent;
};

bool blankOrComment(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  return t.empty() || HasPrefix(t, "#");
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out = Join(lines, "\n");
  if (!HasSuffix(out, "\n")) out += '\n';
  return out;
}

// joinLines, with CR LF breaks throughout when every break of source was one.
std::string joinLinesLike(const std::vector<std::string>& lines, std::string_view source) {
  std::string out = joinLines(lines);
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\n') continue;
    ++lf;
    if (i > 0 && source[i - 1] == '\r') ++crlf;
  }
  if (lf > 0 && lf == crlf) out = ReplaceAll(ReplaceAll(out, "\r\n", "\n"), "\n", "\r\n");
  return out;
}

// Where the entry of key ends: comments and blank lines before the next key
// go with the next entry, unless they still belong to this value (lines of a
// block scalar, or blank lines its chomping keeps).
int yamlEntryEnd(const std::vector<std::string>& lines, const Node& key, const Node& value, int b) {
  const int k = key.Line - 1;
  int end = b;
  while (end - 1 > k && blankOrComment(lines[end - 1])) --end;
  // A value known to end above the trailing lines cannot own any of them:
  // the search below would stop at once.
  if (value.EndLine > 0 && value.EndLine <= end) return end;
  const auto same_up_to = [&](int m) {
    std::vector<std::string> prefix(lines.begin(), lines.begin() + end + m);
    auto docs = parseYAMLTop(Join(prefix, "\n") + "\n");
    if (!docs || !docs->top) return false;
    const auto& kids = docs->top->children;
    if (kids.size() < 2) return false;
    return kids[kids.size() - 2]->value == key.value && yaml::Same(*kids.back(), value);
  };
  // The smallest m in [0, b - end) whose prefix reads back the same value.
  int lo = 0, hi = b - end;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (same_up_to(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return end + lo;
}

// The first n characters of line, or all of it when shorter.
std::string_view leadingChars(std::string_view line, int n) {
  size_t i = 0;
  for (int c = 0; c < n && i < line.size(); ++c) i += std::max<size_t>(1, DecodeRune(line, i).size);
  return line.substr(0, std::min(i, line.size()));
}

Result<TopEntries> yamlTopEntries(const std::vector<std::string>& lines) {
  auto docs = parseYAMLTop(Join(lines, "\n"));
  if (!docs) return Fail(docs.error());
  int e = docs->further_line >= 0 ? docs->further_line
                                  : static_cast<int>(lines.size()) - (!lines.empty() && lines.back().empty() ? 1 : 0);
  e = std::min(e, static_cast<int>(lines.size()));
  int j = e - 1;
  while (j >= 0 && blankOrComment(lines[j])) --j;
  if (j >= 0) {
    const std::string& l = lines[j];
    if (HasPrefix(l, "...") && (TrimSpace(l) == "..." || HasPrefix(l, "... ") || HasPrefix(l, "...\t"))) e = j;
  }
  TopEntries out;
  out.insert_at = e;
  if (!docs->top) return out;
  const Node& top = *docs->top;
  if (top.flow) return Fail(Sprintf("第 %d 行: 顶层必须是块风格的 YAML 映射", top.Line));
  out.indent.assign(std::max(0, top.Column - 1), ' ');
  const auto& kids = top.children;
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    const Node& key = *kids[i];
    const int k = key.Line - 1;
    const int b = i + 2 < kids.size() ? kids[i + 2]->Line - 1 : e;
    const bool ok = key.kind == Kind::Scalar && key.Column == top.Column && k < b && b <= e && k >= 0 &&
                    TrimSpace(leadingChars(lines[k], key.Column - 1)).empty();
    if (!ok) return Fail(Sprintf("第 %d 行: 需要独占一行的标量键", key.Line));
    out.entries.push_back({key.value, k, yamlEntryEnd(lines, key, *kids[i + 1], b)});
  }
  if (!out.entries.empty()) out.insert_at = out.entries.back().to;
  return out;
}

bool matchesPlainPattern(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool reservedWord(std::string_view s) {
  static const char* const words[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  const std::string lower = ToLowerASCII(s);
  for (const char* w : words) {
    if (lower == w) return true;
  }
  return false;
}

// The value's text and whether it is text (not a number, boolean, ...).
std::pair<std::string, bool> toString(const Encodable& v) {
  auto doc = json::Parse(v.JSON());
  if (!doc) return {v.JSON(), false};
  const json::Value& j = doc->root;
  switch (j.kind()) {
    case json::Kind::kString: return {j.text(), true};
    case json::Kind::kNumber: return {j.text(), false};
    case json::Kind::kBool: return {j.boolean() ? "true" : "false", false};
    case json::Kind::kNull: return {"<nil>", false};
    default: return {v.JSON(), false};
  }
}

std::string yamlTopLiteral(std::string_view text, bool is_text) {
  bool plain = matchesPlainPattern(text);
  if (plain && is_text) plain = !reservedWord(text) && yaml::ResolvePlain(text) == "!!str";
  return plain ? std::string(text) : Quote(text);
}

}  // namespace

Result<std::string> PatchYAML(std::string_view data, const std::vector<YAMLKV>& sets,
                              const std::vector<std::vector<std::string>>& dels) {
  const std::string_view original = data;
  const bool bom = HasPrefix(data, kBOM);
  if (bom) data.remove_prefix(kBOM.size());
  auto docs = parseYAMLTop(data, true);
  if (!docs) return Fail(yamlErr(docs.error()));
  NodePtr top = docs->top ? docs->top : yaml::NewMapping();
  bool changed = false;
  for (const auto& s : sets) {
    auto v = json::Parse(s.Value.JSON());
    if (!v) return Fail(Errorf("无法把 %v 编码为 YAML: %w", s.Path, v.error()));
    setYAML(*top, s.Path, yaml::FromJSON(v->root));
    changed = true;
  }
  for (const auto& d : dels) changed = delYAML(*top, d) || changed;
  if (!changed) return std::string(original);
  auto out = yaml::Write(*top);
  if (!out) return Fail(yamlErr(out.error()));
  if (auto back = yaml::ReadDocuments(*out, false); !back) return Fail(yamlErr(back.error()));
  std::string result = KeepCRLF(*out, data);
  if (bom && !HasPrefix(result, kBOM)) result.insert(0, kBOM);
  return result;
}

Result<std::string> PatchYAMLTop(std::string_view data, const std::vector<YAMLTopKV>& sets,
                                 const std::vector<std::string>& dels) {
  const bool bom = HasPrefix(data, kBOM);
  if (bom) data.remove_prefix(kBOM.size());
  std::vector<std::string> lines = Split(data, "\n");
  for (const auto& s : sets) {
    auto top = yamlTopEntries(lines);
    if (!top) return Fail(yamlErr(top.error()));
    const auto [text, is_text] = toString(s.Value);
    const std::string line = top->indent + yamlTopLiteral(s.Key, true) + ": " + yamlTopLiteral(text, is_text);
    const auto it = std::find_if(top->entries.begin(), top->entries.end(),
                                 [&](const yamlTopEntry& e) { return e.key == s.Key; });
    if (it != top->entries.end()) {
      lines.erase(lines.begin() + it->from, lines.begin() + it->to);
      lines.insert(lines.begin() + it->from, line);
    } else {
      lines.insert(lines.begin() + top->insert_at, line);
    }
  }
  if (!dels.empty()) {
    auto top = yamlTopEntries(lines);
    if (!top) return Fail(yamlErr(top.error()));
    std::vector<bool> drop(lines.size(), false);
    for (const auto& e : top->entries) {
      if (std::find(dels.begin(), dels.end(), e.key) == dels.end()) continue;
      for (int i = e.from; i < e.to; ++i) drop[i] = true;
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(lines[i]));
    }
    lines = std::move(kept);
  }
  std::string result = sets.empty() && dels.empty() ? std::string(data) : joinLinesLike(lines, data);
  if (auto check = parseYAMLTop(result); !check) return Fail(yamlErr(check.error()));
  if (bom && !HasPrefix(result, kBOM)) result.insert(0, kBOM);
  return result;
}

}  // namespace deck::cfgedit
