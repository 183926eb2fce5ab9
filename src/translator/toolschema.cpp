#include "translator/toolschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::translator {

using json::Member;
using json::Value;

namespace {

// Bodies nested deeper than this are left alone rather than walked.
constexpr size_t kMaxSchemaDepth = 1000;

// Union branches are folded this many levels below a tool's root at most.
constexpr int kMaxFoldDepth = 8;

struct flavorRow {
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> modelPrefixes;  // empty: the row matches by host only
  std::vector<std::string_view> flavors;
};

const std::array<flavorRow, 4>& flavorTable() {
  static const std::array<flavorRow, 4> rows{{
      {{"api.moonshot.cn", "api.moonshot.ai", "api.kimi.com", "api.kimi.ai"}, {"kimi", "moonshot"}, {"enum_needs_type"}},
      {{"api.deepseek.com"}, {"deepseek"}, {"null_escape"}},
      {{"openrouter.ai"}, {}, {"oneof_to_anyof"}},
      {{"api.x.ai"}, {}, {"object_root"}},
  }};
  return rows;
}

constexpr std::array<std::string_view, 5> kSchemaMapKeywords{"properties", "$defs", "definitions", "dependentSchemas",
                                                             "patternProperties"};
constexpr std::array<std::string_view, 15> kSubSchemaKeywords{
    "items", "additionalProperties", "contains", "propertyNames", "not",
    "if",    "then",                 "else",     "allOf",         "anyOf",
    "oneOf", "prefixItems",          "unevaluatedProperties", "unevaluatedItems", "contentSchema"};

template <size_t N>
bool OneOf(std::string_view key, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

struct spliceEdit {
  size_t at = 0;
  size_t drop = 0;
  std::string insert;
};

// Visitors of the walk: a schema object, and one member of a schema object
// (with the object that holds it).
using ObjectVisitor = std::function<void(const Value& obj)>;
using KeyVisitor = std::function<void(const Value& obj, const Member& m)>;

void walkValue(const Value& v, bool inSchema, const ObjectVisitor& onObject, const KeyVisitor& onKey) {
  if (v.is_array()) {
    for (const auto& e : v.items()) walkValue(e, inSchema, onObject, onKey);
    return;
  }
  if (!v.is_object()) return;
  if (!inSchema) {
    for (const auto& m : v.members()) {
      if (m.key == "function") {
        walkValue(m.value, false, onObject, onKey);
      } else if (m.key == "parameters" || m.key == "input_schema") {
        walkValue(m.value, true, onObject, onKey);
      }
    }
    return;
  }
  if (onObject) onObject(v);
  for (const auto& m : v.members()) {
    if (onKey) onKey(v, m);
    if (OneOf(m.key, kSchemaMapKeywords)) {
      if (m.value.is_object()) {
        for (const auto& s : m.value.members()) walkValue(s.value, true, onObject, onKey);
      }
    } else if (OneOf(m.key, kSubSchemaKeywords)) {
      walkValue(m.value, true, onObject, onKey);
    }
  }
}

// Walks the schemas of the top-level tools list of a parsed body.
// Of duplicate names the last occurrence counts, as a decoder keeps it (and as
// the root folding re-encodes it), so a second pass sees what the first read.
void walkToolSchemas(const Value& root, const ObjectVisitor& onObject, const KeyVisitor& onKey) {
  const Value* tools = root.is_object() ? root.FindLast("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return;
  walkValue(*tools, false, onObject, onKey);
}

std::string applySplices(std::string_view body, std::vector<spliceEdit> edits) {
  if (edits.empty()) return std::string(body);
  std::stable_sort(edits.begin(), edits.end(), [](const spliceEdit& a, const spliceEdit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(body.size() + 64);
  size_t pos = 0;
  for (const auto& e : edits) {
    if (e.at < pos || e.at > body.size() || e.drop > body.size() - e.at) continue;
    out.append(body.substr(pos, e.at - pos));
    out += e.insert;
    pos = e.at + e.drop;
  }
  out.append(body.substr(pos));
  return out;
}

// Parses the body and applies the edits a visitor asks for; nullopt when it
// does not parse or nothing is to change (the rewrites below return nullopt
// for "unchanged", so a body that needs nothing is never copied).
std::optional<std::string> rewriteToolSchemas(
    std::string_view body, const std::function<void(const Value& root, std::vector<spliceEdit>&)>& collect) {
  auto root = json::ParseValue(body, json::ParseOptions{.max_depth = kMaxSchemaDepth});
  if (!root) return std::nullopt;
  std::vector<spliceEdit> edits;
  collect(*root, edits);
  if (edits.empty()) return std::nullopt;
  return applySplices(body, std::move(edits));
}

// The type word for a list of enum or const values; empty when there is none.
std::string valuesType(const std::vector<const Value*>& values) {
  std::string type;
  for (const Value* v : values) {
    std::string t;
    if (v->is_bool()) {
      t = "boolean";
    } else if (v->is_number()) {
      t = v->text().find_first_of(".eE") == std::string::npos ? "integer" : "number";
    } else if (v->is_string()) {
      t = "string";
    } else {
      return {};
    }
    if (type.empty() || type == t) {
      type = t;
    } else if ((type == "integer" && t == "number") || (type == "number" && t == "integer")) {
      type = "number";
    } else {
      return {};
    }
  }
  return type;
}

std::optional<std::string> enumTypesInTools(std::string_view body) {
  if (!Contains(body, "\"enum\"") && !Contains(body, "\"const\"")) return std::nullopt;
  return rewriteToolSchemas(body, [&](const Value& root, std::vector<spliceEdit>& edits) {
    walkToolSchemas(
        root,
        [&](const Value& obj) {
          const size_t at = obj.span().begin;
          if (at >= body.size() || body[at] != '{' || obj.Find("type") != nullptr) return;
          std::vector<const Value*> values;
          // The occurrence a decoder keeps: with duplicates, the last.
          if (const Value* e = obj.FindLast("enum"); e != nullptr && e->is_array()) {
            for (const auto& item : e->items()) values.push_back(&item);
          } else if (const Value* c = obj.FindLast("const"); c != nullptr) {
            values.push_back(c);
          } else {
            return;
          }
          const std::string type = valuesType(values);
          if (type.empty()) return;
          edits.push_back(spliceEdit{.at = at + 1, .drop = 0, .insert = "\"type\":\"" + type + "\","});
        },
        nullptr);
  });
}

}  // namespace

// Rewrites a regular expression's NUL escape \0 into \u0000, which every
// engine reads the same way; \0 followed by a digit is an octal or
// back-reference form and stays.
std::string unicodeNullEscape(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch != '\\' || i + 1 >= pattern.size()) {
      out += ch;
      continue;
    }
    const char next = pattern[i + 1];
    if (next == '0') {
      const bool digit_follows = i + 2 < pattern.size() && pattern[i + 2] >= '0' && pattern[i + 2] <= '9';
      out += digit_follows ? "\\0" : "\\u0000";
    } else {
      out += ch;
      out += next;
    }
    ++i;
  }
  return out;
}

std::string encodeJSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      switch (u) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
          } else {
            out += static_cast<char>(u);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

int64_t keyBefore(std::string_view body, size_t valuePos, std::string_view token) {
  if (valuePos == 0 || valuePos > body.size()) return -1;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = valuePos;
  while (i > 0 && is_ws(body[i - 1])) --i;
  if (i == 0 || body[i - 1] != ':') return -1;
  --i;
  while (i > 0 && is_ws(body[i - 1])) --i;
  if (i < token.size() || body.substr(i - token.size(), token.size()) != token) return -1;
  return static_cast<int64_t>(i - token.size());
}

namespace {

std::optional<std::string> nullEscapesInTools(std::string_view body) {
  if (!Contains(body, "\\\\0")) return std::nullopt;
  return rewriteToolSchemas(body, [&](const Value& root, std::vector<spliceEdit>& edits) {
    walkToolSchemas(root, nullptr, [&](const Value&, const Member& m) {
      if (m.key != "pattern" || !m.value.is_string()) return;
      const json::Span sp = m.value.span();
      if (sp.end > body.size() || sp.size() < 2 || body[sp.begin] != '"') return;
      std::string fixed = unicodeNullEscape(m.value.text());
      if (fixed == m.value.text()) return;
      edits.push_back(spliceEdit{.at = sp.begin, .drop = sp.size(), .insert = encodeJSONString(fixed)});
    });
  });
}

std::optional<std::string> oneOfAsAnyOfInTools(std::string_view body) {
  if (!Contains(body, "\"oneOf\"")) return std::nullopt;
  return rewriteToolSchemas(body, [&](const Value& root, std::vector<spliceEdit>& edits) {
    walkToolSchemas(root, nullptr, [&](const Value& obj, const Member& m) {
      if (m.key != "oneOf") return;
      const json::Span sp = m.value.span();
      const int64_t at = keyBefore(body, sp.begin, "\"oneOf\"");
      if (at < 0) return;
      const auto pos = static_cast<size_t>(at);
      if (obj.Find("anyOf") == nullptr) {
        edits.push_back(spliceEdit{.at = pos, .drop = 7, .insert = "\"anyOf\""});
        return;
      }
      // Both unions in one object: a second anyOf member would make the
      // object ambiguous, so the former oneOf goes under allOf, which keeps
      // both conditions. With allOf taken too the object is left alone.
      if (obj.Find("allOf") != nullptr) return;
      edits.push_back(spliceEdit{.at = pos, .drop = 7, .insert = "\"allOf\":[{\"anyOf\""});
      edits.push_back(spliceEdit{.at = sp.end, .drop = 0, .insert = "}]"});
    });
  });
}

// ---- folding roots (on decoded values) ----

// The value as a generic decoder keeps it: of duplicate member names the last
// value counts.
void decodeJSONInPlace(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.items()) decodeJSONInPlace(e);
    return;
  }
  if (!v.is_object()) return;
  std::vector<Member> kept;
  std::map<std::string, size_t, std::less<>> at;
  for (auto& m : v.members()) {
    decodeJSONInPlace(m.value);
    if (auto it = at.find(m.key); it != at.end()) {
      kept[it->second].value = std::move(m.value);
      continue;
    }
    at.emplace(m.key, kept.size());
    kept.push_back(std::move(m));
  }
  v.members() = std::move(kept);
}

std::string marshalPlain(const Value& v) {
  return json::Encode(v, json::EncodeOptions{.indent = "", .sort_keys = true, .escape_html = false});
}

bool hasAny(const Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return false;
  for (auto k : keys) {
    if (v.Find(k) != nullptr) return true;
  }
  return false;
}

bool nestedUnion(const Value& v) { return hasAny(v, {"anyOf", "oneOf", "allOf"}); }

void appendDistinct(std::vector<Value>& list, const Value& v) {
  const std::string enc = marshalPlain(v);
  for (const auto& e : list) {
    if (marshalPlain(e) == enc) return;
  }
  list.push_back(v);
}

// A copy of the schema a union member stands for: the member itself, or the
// root's $defs/definitions entry its local $ref names; nullopt otherwise.
std::optional<Value> resolveLocalRef(const Value& root, const Value& member) {
  const Value* ref = member.is_object() ? member.Find("$ref") : nullptr;
  if (ref == nullptr || !ref->is_string() || ref->text().empty()) return member;
  const std::string& s = ref->text();
  for (std::string_view word : {"$defs", "definitions"}) {
    const std::string prefix = "#/" + std::string(word) + "/";
    if (!HasPrefix(s, prefix)) continue;
    const Value* defs = root.Find(word);
    if (defs == nullptr || !defs->is_object()) return std::nullopt;
    const Value* entry = defs->Find(std::string_view(s).substr(prefix.size()));
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    return *entry;
  }
  return std::nullopt;
}

std::vector<Value> itemsOf(const Value* v) {
  if (v == nullptr || !v->is_array()) return {};
  return v->items();
}

bool objectRootIn(const Value& root, Value& node, int depth) {
  const Value* type = node.Find("type");
  const bool is_object = type != nullptr && type->is_string() && type->text() == "object";
  if (is_object && !nestedUnion(node)) return false;

  Value props = Value::Object();
  if (const Value* p = node.Find("properties"); p != nullptr && p->is_object()) props = *p;
  std::vector<Value> required = itemsOf(node.Find("required"));

  for (const auto& member : itemsOf(node.Find("allOf"))) {
    auto m = resolveLocalRef(root, member);
    if (!m || !m->is_object()) continue;
    if (const Value* p = m->Find("properties"); p != nullptr && p->is_object()) {
      for (const auto& pm : p->members()) {
        if (props.Find(pm.key) == nullptr) props.Append(pm.key, pm.value);
      }
    }
    for (auto& r : itemsOf(m->Find("required"))) required.push_back(std::move(r));
  }

  std::vector<Value> branches;
  for (std::string_view key : {"anyOf", "oneOf"}) {
    for (const auto& member : itemsOf(node.Find(key))) {
      auto m = resolveLocalRef(root, member);
      if (!m) continue;
      if (nestedUnion(*m) && depth < kMaxFoldDepth) objectRootIn(root, *m, depth + 1);
      const Value* mt = m->is_object() ? m->Find("type") : nullptr;
      const bool object_branch = (mt != nullptr && mt->is_string() && mt->text() == "object") ||
                                 (m->is_object() && m->Find("properties") != nullptr);
      if (object_branch) branches.push_back(std::move(*m));
    }
  }

  struct collected {
    std::string name;
    std::vector<Value> schemas;
  };
  std::vector<collected> names;
  std::map<std::string, size_t, std::less<>> name_at;
  std::vector<Value> common;
  for (size_t bi = 0; bi < branches.size(); ++bi) {
    const Value& b = branches[bi];
    if (const Value* p = b.Find("properties"); p != nullptr && p->is_object()) {
      std::vector<const Member*> sorted;
      for (const auto& pm : p->members()) sorted.push_back(&pm);
      std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* c) { return a->key < c->key; });
      for (const Member* pm : sorted) {
        if (props.Find(pm->key) != nullptr) continue;
        auto it = name_at.find(pm->key);
        if (it == name_at.end()) {
          it = name_at.emplace(pm->key, names.size()).first;
          names.push_back(collected{.name = pm->key, .schemas = {}});
        }
        appendDistinct(names[it->second].schemas, pm->value);
      }
    }
    std::vector<Value> req = itemsOf(b.Find("required"));
    if (bi == 0) {
      common = std::move(req);
      continue;
    }
    std::vector<std::string> enc;
    for (const auto& r : req) enc.push_back(marshalPlain(r));
    std::erase_if(common, [&](const Value& c) { return std::find(enc.begin(), enc.end(), marshalPlain(c)) == enc.end(); });
  }

  for (auto& n : names) {
    if (n.schemas.size() == 1) {
      props.Append(n.name, std::move(n.schemas[0]));
      continue;
    }
    Value any = Value::Array();
    for (auto& s : n.schemas) any.Push(std::move(s));
    Value wrap = Value::Object();
    wrap.Append("anyOf", std::move(any));
    props.Append(n.name, std::move(wrap));
  }

  for (auto& c : common) required.push_back(std::move(c));
  Value req_out = Value::Array();
  std::vector<std::string> seen;
  for (auto& r : required) {
    if (r.is_string()) {
      if (std::find(seen.begin(), seen.end(), r.text()) != seen.end()) continue;
      seen.push_back(r.text());
    }
    req_out.Push(std::move(r));
  }

  node.Remove("allOf");
  node.Remove("anyOf");
  node.Remove("oneOf");
  node.Set("type", Value::String("object"));
  node.Set("properties", std::move(props));
  if (req_out.size() > 0) {
    node.Set("required", std::move(req_out));
  } else {
    node.Remove("required");
  }
  return true;
}

}  // namespace

bool ObjectRoot(Value& schema) {
  if (!schema.is_object()) return false;
  // The schema is rewritten while its definitions are read: read them from a copy.
  const Value root = schema;
  return objectRootIn(root, schema, 0);
}

std::pair<std::string, bool> FoldToolRoots(std::string_view body) {
  auto unchanged = [&] { return std::pair<std::string, bool>{std::string(body), false}; };
  if (!Contains(body, "Of\"")) return unchanged();
  auto root = json::ParseValue(body, json::ParseOptions{.max_depth = kMaxSchemaDepth});
  if (!root || !root->is_object()) return unchanged();
  decodeJSONInPlace(*root);
  bool changed = false;
  if (Value* tools = root->Find("tools"); tools != nullptr && tools->is_array()) {
    for (auto& t : tools->items()) {
      Value* fn = t.is_object() ? t.Find("function") : nullptr;
      Value* params = (fn != nullptr && fn->is_object()) ? fn->Find("parameters") : nullptr;
      if (params != nullptr && params->is_object() && ObjectRoot(*params)) changed = true;
    }
  }
  if (!changed) return unchanged();
  return {marshalPlain(*root), true};
}

std::vector<SchemaFlavor> CompatFlavors(std::string_view host, std::string_view model) {
  const std::string h = ToLower(TrimSpace(host));
  std::string m = ToLower(model);
  if (const size_t slash = m.rfind('/'); slash != std::string::npos) m = m.substr(slash + 1);
  std::vector<SchemaFlavor> out;
  for (const auto& row : flavorTable()) {
    bool match = std::find(row.hosts.begin(), row.hosts.end(), h) != row.hosts.end();
    for (auto prefix : row.modelPrefixes) match = match || HasPrefix(m, prefix);
    if (!match) continue;
    for (auto f : row.flavors) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.emplace_back(f);
    }
  }
  return out;
}

std::string SanitizeToolSchemas(std::string_view body, const std::vector<SchemaFlavor>& flavors) {
  std::optional<std::string> cur;
  for (const auto& f : flavors) {
    const std::string_view now = cur ? std::string_view(*cur) : body;
    if (now.empty()) break;
    std::optional<std::string> next;
    if (f == kFlavorEnumNeedsType) {
      next = enumTypesInTools(now);
    } else if (f == kFlavorNullEscape) {
      next = nullEscapesInTools(now);
    } else if (f == kFlavorOneOfToAnyOf) {
      next = oneOfAsAnyOfInTools(now);
    } else if (f == kFlavorObjectRoot && Contains(now, "Of\"")) {
      if (auto [folded, changed] = FoldToolRoots(now); changed) next = std::move(folded);
    }
    if (next) cur = std::move(next);
  }
  return cur ? std::move(*cur) : std::string(body);
}

const re2::RE2& ToolRootRefusal() {
  static const re2::RE2 re{re2::StringPiece(kToolRootRefusalPattern.data(), kToolRootRefusalPattern.size())};
  return re;
}

}  // namespace deck::translator
