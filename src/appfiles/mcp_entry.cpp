#include "appfiles/mcp_entry.h"

#include <set>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "orderedjson/orderedjson.h"

namespace deck::appfiles {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view TrimJSONSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool Blank(std::string_view s) { return TrimJSONSpace(s).empty(); }

// The value of the last member named key (the one a decoder keeps).
const JKV* Find(const std::vector<JKV>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Key == key) return &*it;
  }
  return nullptr;
}

// A generic decode that keeps every number as its literal text, so 1.0 and
// 1 stay different and 1e3 is not rewritten; only white space may follow.
Result<json::Value> decodeUseNumber(std::string_view text) { return json::ParseValue(text); }

// What the edit must leave in the file: the old document with only the
// entry set or gone, decoded with number literals kept.
std::optional<json::Value> Expected(std::string_view t, std::string_view section, std::string_view name,
                                    const std::optional<std::string>& entry) {
  json::Value doc = json::Value::Object();
  if (!Blank(t)) {
    auto parsed = decodeUseNumber(t);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    doc = std::move(*parsed);
  }
  json::Value servers = json::Value::Object();
  if (const json::Value* s = doc.FindLast(section); s != nullptr && s->is_object()) servers = *s;
  if (entry) {
    auto e = decodeUseNumber(*entry);
    if (!e) return std::nullopt;
    servers.Set(std::string(name), std::move(*e));
  } else {
    servers.Remove(name);
  }
  doc.Set(std::string(section), std::move(servers));
  return doc;
}


// Whether only blanks and tabs stand between the key and the line feed
// before it (or the start of the text).
bool BeginsLine(std::string_view t, size_t key_start) {
  size_t i = key_start;
  while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) --i;
  return i == 0 || t[i - 1] == '\n';
}

// The white space in front of a key that begins its line; nothing otherwise.
std::string_view LeadingIndent(std::string_view t, size_t key_start) {
  if (!BeginsLine(t, key_start)) return {};
  size_t i = key_start;
  while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) --i;
  return t.substr(i, key_start - i);
}

std::string Splice(std::string_view t, size_t from, size_t to, std::string_view with) {
  std::string out(t.substr(0, from));
  out += with;
  out += t.substr(to);
  return out;
}

const Member* FindMember(const std::vector<Member>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

// What goes in front of a member appended to an object: a new line at the
// object's indentation when its first key begins a line, else a comma alone.
std::string Separator(std::string_view t, const std::vector<Member>& members, std::string_view indent) {
  if (!members.empty() && BeginsLine(t, members.front().KeyStart)) return ",\n" + std::string(indent);
  return ",";
}

// The byte splice: only the entry (or the section that holds it) changes;
// every other byte of t is copied.
Result<std::string> SpliceMCPEntry(std::string_view t, std::string_view section, std::string_view name,
                                   const std::optional<std::string>& entry, const std::string& unit) {
  if (Blank(t)) {
    if (!entry) return std::string(t);
    const std::string wrapped = "{" + jsonString(name) + ":" + *entry + "}";
    return "{\n" + unit + jsonString(section) + ": " + indentedJSON(wrapped, unit, unit) + "\n}\n";
  }
  const size_t begin = t.find_first_not_of(" \t\r\n");
  const size_t end = t.find_last_not_of(" \t\r\n") + 1;
  auto top = scanMembers(t, begin, end);
  if (!top) return Fail(top.error());
  std::string topIndent = top->empty() ? std::string() : std::string(LeadingIndent(t, top->front().KeyStart));
  if (topIndent.empty()) topIndent = unit;
  const Member* sec = FindMember(*top, section);
  const std::string_view secVal = sec ? t.substr(sec->ValStart, sec->ValEnd - sec->ValStart) : std::string_view();

  if (!entry) {
    if (sec == nullptr || secVal == "null") return std::string(t);
    auto servers = scanMembers(t, sec->ValStart, sec->ValEnd);
    if (!servers) return Fail(servers.error());
    const auto& ms = *servers;
    for (size_t i = 0; i < ms.size(); ++i) {
      if (ms[i].Key != name) continue;
      if (ms.size() == 1) return Splice(t, sec->ValStart, sec->ValEnd, "{}");
      // A following member takes the removed one's place, indentation and
      // all; the last one takes the comma before it along.
      if (i + 1 < ms.size()) return Splice(t, ms[i].KeyStart, ms[i + 1].KeyStart, "");
      return Splice(t, ms[i - 1].ValEnd, ms[i].ValEnd, "");
    }
    return std::string(t);
  }

  const std::string wrapped = "{" + jsonString(name) + ":" + *entry + "}";
  if (top->empty()) {
    return Splice(t, begin, end,
                  "{\n" + topIndent + jsonString(section) + ": " + indentedJSON(wrapped, topIndent, unit) + "\n}");
  }
  if (sec == nullptr) {
    const size_t at = top->back().ValEnd;
    return Splice(t, at, at,
                  Separator(t, *top, topIndent) + jsonString(section) + ": " + indentedJSON(wrapped, topIndent, unit));
  }
  if (secVal == "null") return Splice(t, sec->ValStart, sec->ValEnd, indentedJSON(wrapped, topIndent, unit));
  auto servers = scanMembers(t, sec->ValStart, sec->ValEnd);
  if (!servers) return Fail(servers.error());
  if (servers->empty()) return Splice(t, sec->ValStart, sec->ValEnd, indentedJSON(wrapped, topIndent, unit));
  std::string inner(LeadingIndent(t, servers->front().KeyStart));
  if (inner.empty()) inner = topIndent + unit;
  if (const Member* m = FindMember(*servers, name)) {
    return Splice(t, m->ValStart, m->ValEnd, indentedJSON(*entry, inner, unit));
  }
  const size_t at = servers->back().ValEnd;
  return Splice(t, at, at, Separator(t, *servers, inner) + jsonString(name) + ": " + indentedJSON(*entry, inner, unit));
}

}  // namespace

std::string jsonString(std::string_view s) { return json::QuoteJSONString(s, false); }

Result<std::vector<JKV>> parseObject(std::string_view data) {
  const std::string_view lead = TrimJSONSpace(data);
  if (!lead.starts_with('{')) return Fail(Error("not a JSON object"));
  auto v = json::ParseValue(data);
  if (!v) {
    if (std::string_view(v.error().message()).find("after top-level value") != std::string_view::npos) {
      return Fail(Error("unexpected data after the JSON object"));
    }
    return Fail(v.error());
  }
  std::vector<JKV> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : v->members()) {
    if (!seen.insert(m.key).second) return Fail(Errorf("duplicate key %q", m.key));
    out.push_back({m.key, std::string(m.value.raw(data))});
  }
  return out;
}

std::string renderObject(const std::vector<JKV>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonString(members[i].Key);
    out += ':';
    out += json::ParseValue(members[i].Val) ? orderedjson::stripSpace(members[i].Val) : std::string("null");
  }
  out += '}';
  return out;
}

Result<std::vector<Member>> scanMembers(std::string_view text, size_t begin, size_t end) {
  if (begin >= end || end > text.size() || text[begin] != '{') return Fail(Error("not an object"));
  auto v = json::ParseValue(text.substr(begin, end - begin));
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("not an object"));
  std::vector<Member> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : v->members()) {
    if (!seen.insert(m.key).second) return Fail(Errorf("duplicate key %q", m.key));
    out.push_back({m.key, begin + m.key_span.begin, begin + m.value.span().begin, begin + m.value.span().end});
  }
  return out;
}

std::string indentedJSON(std::string_view compact, std::string_view prefix, std::string_view unit) {
  if (!json::ParseValue(compact)) return std::string(compact);
  return orderedjson::indentCompact(orderedjson::stripSpace(compact), prefix, unit);
}

std::string detectIndent(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(pos, lf - pos);
    const size_t ws = line.find_first_not_of(" \t");
    if (ws != 0 && ws != std::string_view::npos && line[ws] == '"') return std::string(line.substr(0, ws));
    pos = lf + 1;
  }
  return "  ";
}

bool spliceMatchesExpectation(std::string_view t, std::string_view spliced, std::string_view section,
                              std::string_view name, const std::optional<std::string>& entry) {
  auto got = decodeUseNumber(spliced);
  if (!got) return false;
  auto want = Expected(t, section, name, entry);
  return want && json::DeepEqual(*got, *want);
}

Result<std::string> canonicalMCPEntry(std::string_view t, std::string_view section, std::string_view name,
                                      const std::optional<std::string>& entry) {
  std::vector<JKV> top;
  if (!Blank(t)) {
    auto parsed = parseObject(t);
    if (!parsed) return Fail(ErrNotPlainJSON());
    top = std::move(*parsed);
  }
  const std::string unit = detectIndent(t);
  std::vector<JKV> servers;
  const JKV* s = Find(top, section);
  if (s != nullptr && TrimJSONSpace(s->Val) != "null") {
    auto parsed = parseObject(s->Val);
    if (!parsed) return Fail(ErrNotPlainJSON());
    servers = std::move(*parsed);
  }
  if (entry) {
    bool replaced = false;
    for (auto& m : servers) {
      if (m.Key == name) {
        m.Val = *entry;
        replaced = true;
      }
    }
    if (!replaced) servers.push_back({std::string(name), *entry});
  } else {
    std::erase_if(servers, [&](const JKV& m) { return m.Key == name; });
  }
  const std::string rendered = renderObject(servers);
  bool placed = false;
  for (auto& m : top) {
    if (m.Key == section) {
      m.Val = rendered;
      placed = true;
    }
  }
  if (!placed) top.push_back({std::string(section), rendered});
  auto indented = orderedjson::indentJSON(renderObject(top), unit);
  std::string out = indented ? *indented : renderObject(top);
  if (Blank(t) || t.ends_with('\n')) out += '\n';
  return out;
}

const Error& ErrNotPlainJSON() {
  static const Error& e = *new Error(
      "这个工具的配置文件不是标准 JSON(可能含注释或已损坏),Deck 不会擅自改写它。请先修好或备份该文件再试");
  return e;
}

Result<MCPEntryEdit> editMCPServerEntry(std::string_view content, std::string_view name,
                                        const std::optional<std::vector<JKV>>& members, const McpSection& section) {
  std::string_view rest = content;
  const bool bom = rest.starts_with(kBOM);
  if (bom) rest.remove_prefix(kBOM.size());
  const bool crlf = rest.find("\r\n") != std::string_view::npos;
  const std::string t = crlf ? ReplaceAll(rest, "\r\n", "\n") : std::string(rest);
  const std::string& key = section.ServersKey;
  const MCPEntryEdit unchanged{std::string(content), false};

  std::vector<JKV> top;
  if (!Blank(t)) {
    auto parsed = parseObject(t);
    if (!parsed) return Fail(ErrNotPlainJSON());
    top = std::move(*parsed);
  }
  const JKV* sec = Find(top, key);
  const bool sectionNull = sec == nullptr || TrimJSONSpace(sec->Val) == "null";
  if (!sectionNull) {
    auto servers = parseObject(sec->Val);
    if (!servers) return Fail(ErrNotPlainJSON());
    if (!members && Find(*servers, name) == nullptr) return unchanged;
  } else if (!members) {
    return unchanged;
  }

  std::optional<std::string> entry;
  if (members) entry = renderObject(*members);
  const std::string unit = detectIndent(t);
  std::string out;
  auto spliced = SpliceMCPEntry(t, key, name, entry, unit);
  if (spliced && spliceMatchesExpectation(t, *spliced, key, name, entry)) {
    out = std::move(*spliced);
  } else {
    auto canonical = canonicalMCPEntry(t, key, name, entry);
    if (!canonical) return Fail(canonical.error());
    out = std::move(*canonical);
  }
  if (crlf) out = ReplaceAll(out, "\n", "\r\n");
  if (bom) out.insert(0, kBOM);
  const bool changed = out != content;
  return MCPEntryEdit{std::move(out), changed};
}

}  // namespace deck::appfiles
