#include "cfgedit/jsonedit.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/jsontree.h"
#include "cfgedit/toolfile.h"
#include "orderedjson/orderedjson.h"

namespace deck::cfgedit {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllJSONSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsJSONSpace); }

std::string_view Slice(std::string_view s, size_t begin, size_t end) { return s.substr(begin, end - begin); }

// Offset of the first byte of the line holding offset.
size_t LineStart(std::string_view text, size_t offset) {
  const size_t lf = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

// The spaces and tabs that begin the line holding offset.
std::string LineIndent(std::string_view text, size_t offset) {
  const size_t start = LineStart(text, offset);
  size_t i = start;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return std::string(Slice(text, start, i));
}

// Only white space between the start of the line and offset.
bool LeadsLine(std::string_view text, size_t offset) {
  return AllJSONSpace(Slice(text, LineStart(text, offset), offset));
}

std::string Splice(std::string_view text, size_t begin, size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (end - begin) + with.size());
  out.append(text.substr(0, begin));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

Error TreeError(const Error& cause) { return Errorf("%w:%v", ErrInvalidJSONC(), cause); }
Error NotObjectError() { return Errorf("%w:顶层不是对象,已拒绝写入", ErrInvalidJSONC()); }

// The blanked text and its tree, with the refusals every edit shares.
struct Parsed {
  std::string blanked;
  JNode root;
};

// known_blank: the blanked form of text when the caller has it already.
Result<Parsed> ParseForEdit(std::string_view text, std::string* known_blank = nullptr) {
  Parsed p;
  p.blanked = known_blank != nullptr ? std::move(*known_blank) : BlankComments(text);
  auto root = ParseJSONTree(p.blanked);
  if (!root) return Fail(TreeError(root.error()));
  p.root = std::move(*root);
  if (p.root.kind != JKind::kObject) return Fail(NotObjectError());
  return p;
}

// The object at path below root, or nullptr.
const JNode* WalkObjects(const JNode& root, const KeyPath& path, size_t count) {
  const JNode* cur = &root;
  for (size_t i = 0; i < count; ++i) {
    if (cur->kind != JKind::kObject) return nullptr;
    const JMember* m = cur->Last(path[i]);
    if (m == nullptr) return nullptr;
    cur = &m->val;
  }
  return cur->kind == JKind::kObject ? cur : nullptr;
}

std::string EncodeKey(std::string_view key) { return json::QuoteJSONString(key, false); }

// The rest of a path as nested objects around the value.
Encodable Nest(const KeyPath& path, size_t from, const Encodable& value) {
  std::string text = value.JSON();
  for (size_t i = path.size(); i > from; --i) {
    text = "{" + EncodeKey(path[i - 1]) + ":" + text + "}";
  }
  return Encodable::Raw(text);
}

Result<std::string> SetPath(std::string text, const KeyPath& path, const Encodable& value, bool deep,
                            std::string* known_blank = nullptr);
Result<std::string> DelPath(std::string text, const KeyPath& path, bool* found, std::string* known_blank = nullptr);

struct JSONOp {
  KeyPath path;
  std::string value;
  bool del = false;
};

void DiffOps(std::string_view old_text, const JNode& old_node, std::string_view new_text,
             const JNode& new_node, const KeyPath& prefix, std::vector<JSONOp>& ops) {
  std::set<std::string_view> seen;
  for (const auto& m : new_node.members) {
    if (!seen.insert(m.key).second) continue;
    const JMember* nm = new_node.Last(m.key);
    const JMember* om = old_node.Last(m.key);
    KeyPath path = prefix;
    path.push_back(m.key);
    const std::string_view new_raw = Slice(new_text, nm->val.start, nm->val.end);
    if (om == nullptr) {
      ops.push_back({std::move(path), std::string(new_raw), false});
    } else if (om->val.kind == JKind::kObject && nm->val.kind == JKind::kObject) {
      DiffOps(old_text, om->val, new_text, nm->val, path, ops);
    } else if (!internal::JSONEqual(Slice(old_text, om->val.start, om->val.end), new_raw)) {
      ops.push_back({std::move(path), std::string(new_raw), false});
    }
  }
  seen.clear();
  for (const auto& m : old_node.members) {
    if (!seen.insert(m.key).second) continue;
    if (new_node.Last(m.key) != nullptr) continue;
    KeyPath path = prefix;
    path.push_back(m.key);
    ops.push_back({std::move(path), {}, true});
  }
}

Result<std::string> ReplaceNode(std::string text, std::string_view blanked, const JNode& node,
                                const KeyPath& path, const Encodable& value, bool deep) {
  const std::string_view current = Slice(blanked, node.start, node.end);
  const std::string& encoded = value.JSON();
  if (internal::JSONEqual(current, encoded)) return text;

  if (deep && node.kind == JKind::kObject) {
    auto new_tree = ParseJSONTree(encoded);
    if (new_tree && new_tree->kind == JKind::kObject) {
      // The current object is re-parsed on its own so both trees index text
      // that starts at the object's brace.
      const std::string old_text(current);
      auto old_tree = ParseJSONTree(old_text);
      if (!old_tree) return Fail(TreeError(old_tree.error()));
      std::vector<JSONOp> ops;
      DiffOps(old_text, *old_tree, encoded, *new_tree, {}, ops);
      for (const auto& op : ops) {
        KeyPath full = path;
        full.insert(full.end(), op.path.begin(), op.path.end());
        if (op.del) {
          bool found = false;
          auto r = DelPath(std::move(text), full, &found);
          if (!r) return r;
          text = std::move(*r);
        } else {
          auto r = SetPath(std::move(text), full, Encodable::Raw(op.value), false);
          if (!r) return r;
          text = std::move(*r);
        }
      }
      return text;
    }
  }

  const bool indented = text.find('\n') != std::string::npos;
  const std::string with =
      internal::MarshalValue(value, LineIndent(text, node.start), internal::IndentUnit(text), indented);
  return Splice(text, node.start, node.end, with);
}

std::string InsertMember(std::string_view text, const JNode& obj, std::string_view key, const Encodable& value) {
  const std::string k = EncodeKey(key);
  const std::string unit = internal::IndentUnit(text);

  if (obj.members.empty()) {
    const std::string ind = LineIndent(text, obj.start);
    const size_t close = obj.end - 1;
    if (!AllJSONSpace(Slice(text, obj.start + 1, close))) {
      // Comments between the braces stay where they are.
      const size_t close_line = LineStart(text, close);
      if (!AllJSONSpace(Slice(text, close_line, close))) {
        return Splice(text, close, close, " " + k + ": " + value.JSON() + " ");
      }
      const std::string inner = ind + unit;
      return Splice(text, close_line, close_line,
                    inner + k + ": " + internal::MarshalValue(value, inner, unit, true) + "\n");
    }
    if (text.find('\n') == std::string_view::npos) {
      return Splice(text, obj.start, obj.end, "{" + k + ":" + value.JSON() + "}");
    }
    const std::string inner = ind + unit;
    return Splice(text, obj.start, obj.end,
                  "{\n" + inner + k + ": " + internal::MarshalValue(value, inner, unit, true) + "\n" + ind + "}");
  }

  const JMember& m = obj.members.back();
  const JNode& v = m.val;
  size_t i = v.end;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const bool trailing = i < text.size() && text[i] == ',';
  const size_t scan = trailing ? i + 1 : i;

  const bool multi_line =
      LeadsLine(text, m.key_start) && Slice(text, obj.start, obj.end).find('\n') != std::string_view::npos;
  if (multi_line) {
    const std::string ind = LineIndent(text, m.key_start);
    std::string add = "\n" + ind + k + ": " + internal::MarshalValue(value, ind, unit, true);
    if (trailing) add += ",";
    const auto tail = internal::LineTailEnd(text, scan);
    const size_t at = tail ? *tail : (trailing ? scan : v.end);
    std::string out = Splice(text, at, at, add);
    if (!trailing) out.insert(v.end, 1, ',');
    return out;
  }

  const std::string_view between = Slice(text, m.key_end, v.start);
  const std::string colon = between.find_first_of(" \t") != std::string_view::npos ? ": " : ":";
  bool space = colon == ": ";
  if (obj.members.size() >= 2) {
    const JMember& prev = obj.members[obj.members.size() - 2];
    space = Slice(text, prev.val.end, m.key_start).find_first_of(" \t\n") != std::string_view::npos;
  }
  const std::string sp = space ? " " : "";
  if (trailing) return Splice(text, scan, scan, sp + k + colon + value.JSON() + ",");
  return Splice(text, v.end, v.end, "," + sp + k + colon + value.JSON());
}

Result<std::string> SetPath(std::string text, const KeyPath& path, const Encodable& value, bool deep,
                            std::string* known_blank) {
  if (path.empty()) return Fail(std::string("内部错误:空的键路径"));
  auto parsed = ParseForEdit(text, known_blank);
  if (!parsed) return Fail(parsed.error());
  const JNode* cur = &parsed->root;
  for (size_t i = 0; i < path.size(); ++i) {
    const JMember* m = cur->Last(path[i]);
    if (m == nullptr) return InsertMember(text, *cur, path[i], Nest(path, i + 1, value));
    if (i + 1 == path.size()) return ReplaceNode(std::move(text), parsed->blanked, m->val, path, value, deep);
    if (m->val.kind != JKind::kObject) {
      // Whatever stood in the way is replaced by the objects the path needs.
      return ReplaceNode(std::move(text), parsed->blanked, m->val, {}, Nest(path, i + 1, value), false);
    }
    cur = &m->val;
  }
  return text;  // not reached: the last key always returns above
}

std::string DelMember(std::string_view text, std::string_view blanked, const JMember& m) {
  const JNode& v = m.val;
  const bool leads = LeadsLine(text, m.key_start);
  const size_t line = LineStart(text, m.key_start);

  size_t i = v.end;
  while (i < blanked.size() && IsJSONSpace(blanked[i])) ++i;
  if (i < blanked.size() && blanked[i] == ',') {
    if (leads) return Splice(text, line, internal::PastLine(text, i + 1), "");
    return Splice(text, m.key_start, i + 1, "");
  }

  // The last member. The blanker hid any trailing comma; the text still has it.
  size_t j = v.end;
  while (j < text.size() && IsBlank(text[j])) ++j;
  const bool trailing = j < text.size() && text[j] == ',';
  const size_t end = trailing ? j + 1 : v.end;
  const size_t from = leads ? line : m.key_start;
  const size_t to = leads ? internal::PastLine(text, end) : end;
  std::string out = Splice(text, from, to, "");
  if (!trailing) {
    size_t k = m.key_start;
    while (k > 0 && IsJSONSpace(blanked[k - 1])) --k;
    if (k > 0 && blanked[k - 1] == ',') out.erase(k - 1, 1);
  }
  return out;
}

Result<std::string> DelPath(std::string text, const KeyPath& path, bool* found, std::string* known_blank) {
  *found = false;
  if (path.empty()) return text;
  auto parsed = ParseForEdit(text, known_blank);
  if (!parsed) return Fail(parsed.error());
  const size_t parents = path.size() - 1;
  const JNode* parent = WalkObjects(parsed->root, path, parents);
  if (parent == nullptr) return text;

  bool removed = false;
  for (;;) {
    const JMember* m = parent->Last(path.back());
    if (m == nullptr) break;
    text = DelMember(text, parsed->blanked, *m);
    removed = true;
    parsed->blanked = BlankComments(text);
    auto root = ParseJSONTree(parsed->blanked);
    if (!root) return Fail(TreeError(root.error()));
    parsed->root = std::move(*root);
    parent = WalkObjects(parsed->root, path, parents);
    if (parent == nullptr) break;
  }
  if (!removed) return text;
  if (parent != nullptr && parent->members.empty() && parent->end - parent->start > 2 &&
      AllJSONSpace(Slice(text, parent->start + 1, parent->end - 1))) {
    text = Splice(text, parent->start, parent->end, "{}");
  }
  *found = true;
  return text;
}

}  // namespace

Encodable::Encodable(double v) : json_(json::FormatFloat(v)) {}

Encodable::Encodable(std::string_view s) : json_(json::QuoteJSONString(s, false)) {}

Encodable::Encodable(const nlohmann::ordered_json& v) {
  json::MarshalOptions opts;
  opts.indent = "";
  opts.sort_keys = true;
  opts.escape_html = false;
  json_ = json::Marshal(v, opts);
}

Encodable::Encodable(const json::Value& v) {
  json::EncodeOptions opts;
  opts.escape_html = false;
  json_ = json::Encode(v, opts);
}

Encodable Encodable::Raw(std::string_view raw_json) {
  Encodable e;
  if (json::ParseValue(raw_json)) e.json_ = orderedjson::stripSpace(raw_json);
  return e;
}

namespace internal {

bool JSONEqual(std::string_view a, std::string_view b) {
  if (a == b) {
    // Identical bytes are equal exactly when they decode.
    return json::ParseValue(a).has_value();
  }
  auto va = json::ParseValue(a);
  if (!va) return false;
  auto vb = json::ParseValue(b);
  if (!vb) return false;
  return json::DeepEqual(*va, *vb);
}

std::string MarshalValue(const Encodable& value, std::string_view prefix, std::string_view unit, bool indented) {
  if (!indented) return value.JSON();
  return orderedjson::indentCompact(value.JSON(), prefix, unit);
}

std::string IndentUnit(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = Slice(text, pos, lf);
    size_t ws = 0;
    while (ws < line.size() && IsBlank(line[ws])) ++ws;
    if (ws > 0 && line.find_first_not_of('\r', ws) != std::string_view::npos) {
      const std::string_view run = line.substr(0, ws);
      if (run.find('\t') != std::string_view::npos) return "\t";
      return std::string(run);
    }
    pos = lf + 1;
  }
  return "  ";
}

std::optional<size_t> LineTailEnd(std::string_view text, size_t offset) {
  size_t i = offset;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) return text.size();
    const char c = text[i];
    if (c == '\r' || c == '\n') return i;
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      // The comment ends where the blanker ends it, at the LF: a lone CR
      // inside it is comment text, and stopping there would splice into it.
      const size_t lf = text.find('\n', i);
      if (lf == std::string_view::npos) return text.size();
      return text[lf - 1] == '\r' ? lf - 1 : lf;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos || Slice(text, i, close).find('\n') != std::string_view::npos) {
        return std::nullopt;
      }
      i = close + 2;
      continue;
    }
    return std::nullopt;
  }
}

size_t PastLine(std::string_view text, size_t offset) {
  const auto e = LineTailEnd(text, offset);
  if (!e) return offset;
  if (*e < text.size() && text[*e] == '\r' && *e + 1 < text.size() && text[*e + 1] == '\n') return *e + 2;
  if (*e < text.size() && text[*e] == '\n') return *e + 1;
  return *e;
}

}  // namespace internal

Result<std::string> PatchJSON(std::string_view text, const std::vector<KV>& sets, const std::vector<KeyPath>& dels) {
  const bool had_bom = text.starts_with(kBOM);
  if (had_bom) text.remove_prefix(kBOM.size());
  const std::string reference = TrimSpace(text).empty() ? std::string("{}\n") : std::string(text);
  auto checked = ValidateJSONC(reference);
  if (!checked) return Fail(checked.error());
  // The first edit reuses the check's blanked copy of the unchanged text.
  std::optional<std::string> blank = std::move(*checked);
  auto take_blank = [&blank]() -> std::string* { return blank ? &*blank : nullptr; };

  std::string out = reference;
  for (const auto& kv : sets) {
    auto r = SetPath(std::move(out), kv.Path, kv.Value, kv.Deep, take_blank());
    blank.reset();
    if (!r) return Fail(r.error());
    out = std::move(*r);
  }
  for (const auto& path : dels) {
    bool found = false;
    auto r = DelPath(std::move(out), path, &found, take_blank());
    if (!path.empty()) blank.reset();
    if (!r) return Fail(r.error());
    out = std::move(*r);
  }
  out = KeepCRLF(out, reference);
  if (had_bom && !std::string_view(out).starts_with(kBOM)) out.insert(0, kBOM);
  return out;
}

namespace {

// The edits that turn the object have into want, below prefix.
void diffObjects(const json::Value& have, const json::Value& want, KeyPath& prefix, std::vector<KV>& sets,
                 std::vector<KeyPath>& dels) {
  for (const auto& m : want.members()) {
    // A repeated key in want: its last value is the one that counts.
    if (want.FindLast(m.key) != &m.value) continue;
    prefix.push_back(m.key);
    const json::Value* old = have.FindLast(m.key);
    if (old != nullptr && old->is_object() && m.value.is_object()) {
      diffObjects(*old, m.value, prefix, sets, dels);
    } else if (old == nullptr || !json::DeepEqual(*old, m.value)) {
      sets.push_back({prefix, Encodable(m.value)});
    }
    prefix.pop_back();
  }
  for (const auto& m : have.members()) {
    if (have.FindLast(m.key) != &m.value || want.FindLast(m.key) != nullptr) continue;
    prefix.push_back(m.key);
    dels.push_back(prefix);
    prefix.pop_back();
  }
}

}  // namespace

Result<std::string> PatchJSONTo(std::string_view text, const json::Value& want) {
  if (!want.is_object()) return Fail(Error("cfgedit: the new settings are not a JSON object"));
  const std::string blanked = ToJSON(text);
  json::Value have = json::Value::Object();
  if (!TrimSpace(blanked).empty()) {
    auto parsed = json::ParseValue(blanked);
    if (!parsed) return Fail(Errorf("%w(%s)", ErrInvalidJSONC(), DescribeJSONErr(blanked, parsed.error())));
    if (!parsed->is_object()) return Fail(Errorf("%w(顶层不是 JSON 对象)", ErrInvalidJSONC()));
    have = std::move(*parsed);
  }
  std::vector<KV> sets;
  std::vector<KeyPath> dels;
  KeyPath prefix;
  diffObjects(have, want, prefix, sets, dels);
  return PatchJSON(text, sets, dels);
}

std::optional<std::string> GetJSON(std::string_view text, const KeyPath& path) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  const std::string blanked = BlankComments(text);
  auto root = ParseJSONTree(blanked);
  if (!root) return std::nullopt;
  const JNode* cur = &*root;
  for (const auto& key : path) {
    if (cur->kind != JKind::kObject) return std::nullopt;
    const JMember* m = cur->Last(key);
    if (m == nullptr) return std::nullopt;
    cur = &m->val;
  }
  return std::string(Slice(blanked, cur->start, cur->end));
}

std::optional<std::string> GetJSONString(std::string_view text, const KeyPath& path) {
  auto raw = GetJSON(text, path);
  if (!raw) return std::nullopt;
  if (!raw->empty() && (*raw)[0] == '"') {
    auto v = json::ParseValue(*raw);
    if (v && v->is_string()) return v->text();
  }
  return raw;
}

}  // namespace deck::cfgedit
