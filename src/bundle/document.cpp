#include "bundle/document.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::bundle {

using ojson = nlohmann::ordered_json;

namespace {

struct Patterns {
  re2::RE2 toolID{R"(^[a-z][a-z0-9\-]{1,31}$)"};
  re2::RE2 versionReq{R"(^(?:>=|<=|>|<|=)?[\t ]*[0-9]+(?:\.[0-9]+){0,2}$)"};
  re2::RE2 skillName{R"(^[A-Za-z0-9][A-Za-z0-9 _.\-]{0,63}$)"};
  re2::RE2 blockID{R"(^[A-Za-z0-9_.:\-]{0,64}$)"};
};

const Patterns& Fixed() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr std::string_view kItemTypes[] = {"mcp", "skill", "prompt", "artifact", "permissions", "config-preset"};
constexpr std::string_view kArtifactKinds[] = {"instructions", "config-preset", "mcp", "prompt", "commands"};

template <class List>
bool oneOf(const List& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// ---- decoding ----

const char* jsonKind(const ojson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The member a record field takes: the exact name first, then the first name
// equal ignoring case. A null member is returned too; callers skip it.
const ojson* member(const ojson& obj, std::string_view key) {
  const ojson* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

class Decoder {
 public:
  std::optional<Error> err;

  void fail(const ojson& v, const std::string& field, const char* goType) {
    if (!err) err = Error(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", jsonKind(v), field, goType));
  }

  void str(const ojson& obj, std::string_view key, const std::string& field, std::string& out) {
    const ojson* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail(*v, field, "string");
    out = v->get<std::string>();
  }

  void strings(const ojson& obj, std::string_view key, const std::string& field, std::vector<std::string>& out) {
    const ojson* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return fail(*v, field, "[]string");
    out.clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (!e.is_string()) {
        fail(e, field, "string");
        out.emplace_back();
      } else {
        out.push_back(e.get<std::string>());
      }
    }
  }

  void stringMap(const ojson& obj, std::string_view key, const std::string& field,
                 std::map<std::string, std::string>& out) {
    const ojson* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) return fail(*v, field, "map[string]string");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_null()) {
        out[it.key()];
      } else if (!it.value().is_string()) {
        fail(it.value(), field, "string");
      } else {
        out[it.key()] = it.value().get<std::string>();
      }
    }
  }

  // An object member: returns it when present and an object, notes an error
  // for any other non-null value.
  const ojson* object(const ojson& obj, std::string_view key, const std::string& field, const char* goType) {
    const ojson* v = member(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      fail(*v, field, goType);
      return nullptr;
    }
    return v;
  }

  MCPServer server(const ojson& o) {
    MCPServer s;
    str(o, "type", "Item.server.type", s.Type);
    str(o, "command", "Item.server.command", s.Command);
    strings(o, "args", "Item.server.args", s.Args);
    str(o, "url", "Item.server.url", s.URL);
    stringMap(o, "env", "Item.server.env", s.Env);
    return s;
  }

  Item item(const ojson& o) {
    Item it;
    str(o, "type", "Bundle.items.type", it.Type);
    str(o, "name", "Bundle.items.name", it.Name);
    str(o, "description", "Bundle.items.description", it.Description);
    str(o, "content", "Bundle.items.content", it.Content);
    str(o, "category", "Bundle.items.category", it.Category);
    str(o, "kind", "Bundle.items.kind", it.Kind);
    strings(o, "tags", "Bundle.items.tags", it.Tags);
    strings(o, "targets", "Bundle.items.targets", it.Targets);
    if (const ojson* v = member(o, "paths"); v && !v->is_null()) {
      if (!v->is_array()) {
        fail(*v, "Bundle.items.paths", "[]bundle.ArtifactTarget");
      } else {
        for (const auto& e : *v) {
          ArtifactTarget t;
          if (e.is_object()) {
            str(e, "tool", "ArtifactTarget.tool", t.Tool);
            str(e, "path", "ArtifactTarget.path", t.Path);
            str(e, "blockId", "ArtifactTarget.blockId", t.BlockID);
          } else if (!e.is_null()) {
            fail(e, "Bundle.items.paths", "bundle.ArtifactTarget");
          }
          it.Paths.push_back(std::move(t));
        }
      }
    }
    if (const ojson* s = object(o, "server", "Bundle.items.server", "bundle.MCPServer")) it.Server = server(*s);
    str(o, "tool", "Bundle.items.tool", it.Tool);
    str(o, "config", "Bundle.items.config", it.Config);
    strings(o, "allow", "Bundle.items.allow", it.Allow);
    strings(o, "deny", "Bundle.items.deny", it.Deny);
    // Raw JSON: any value, null included, is kept as text.
    if (const ojson* v = member(o, "sourceFacts")) it.SourceFacts = json::Marshal(*v, {.indent = ""});
    return it;
  }

  Bundle bundle(const ojson& o) {
    Bundle b;
    if (const ojson* v = member(o, "v"); v && !v->is_null()) {
      if (v->is_number_integer()) {
        b.V = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v->get<int64_t>();
      } else {
        fail(*v, "Bundle.v", "int");
      }
    }
    str(o, "kind", "Bundle.kind", b.Kind);
    str(o, "name", "Bundle.name", b.Name);
    str(o, "description", "Bundle.description", b.Description);
    str(o, "author", "Bundle.author", b.Author);
    str(o, "createdAt", "Bundle.createdAt", b.CreatedAt);
    if (const ojson* v = member(o, "items"); v && !v->is_null()) {
      if (!v->is_array()) {
        fail(*v, "Bundle.items", "[]bundle.Item");
      } else {
        for (const auto& e : *v) {
          if (e.is_object()) {
            b.Items.push_back(item(e));
          } else {
            if (!e.is_null()) fail(e, "Bundle.items", "bundle.Item");
            b.Items.emplace_back();
          }
        }
      }
    }
    if (const ojson* c = object(o, "compat", "Bundle.compat", "bundle.Compat")) {
      deck::bundle::Compat compat;
      stringMap(*c, "tools", "Compat.tools", compat.Tools);
      b.Compat = std::move(compat);
    }
    str(o, "ref", "Bundle.ref", b.Ref);
    return b;
  }
};

// ---- encoding ----

void putString(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(ojson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

void putMap(ojson& j, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  j[key] = std::move(o);
}

ojson serverJSON(const MCPServer& s) {
  ojson j = ojson::object();
  putString(j, "type", s.Type);
  putString(j, "command", s.Command);
  putList(j, "args", s.Args);
  putString(j, "url", s.URL);
  putMap(j, "env", s.Env);
  return j;
}

ojson itemJSON(const Item& it) {
  ojson j = ojson::object();
  j["type"] = it.Type;
  j["name"] = it.Name;
  putString(j, "description", it.Description);
  putString(j, "content", it.Content);
  putString(j, "category", it.Category);
  putString(j, "kind", it.Kind);
  putList(j, "tags", it.Tags);
  putList(j, "targets", it.Targets);
  if (!it.Paths.empty()) {
    ojson paths = ojson::array();
    for (const auto& p : it.Paths) {
      ojson t = ojson::object();
      t["tool"] = p.Tool;
      t["path"] = p.Path;
      putString(t, "blockId", p.BlockID);
      paths.push_back(std::move(t));
    }
    j["paths"] = std::move(paths);
  }
  if (it.Server) j["server"] = serverJSON(*it.Server);
  putString(j, "tool", it.Tool);
  putString(j, "config", it.Config);
  putList(j, "allow", it.Allow);
  putList(j, "deny", it.Deny);
  if (!it.SourceFacts.empty()) {
    if (auto raw = json::Unmarshal(it.SourceFacts)) j["sourceFacts"] = std::move(*raw);
  }
  return j;
}

// ---- validation ----

std::string itemLabel(size_t i) { return Sprintf("items[%d]", static_cast<int64_t>(i)); }

Result<void> validateServer(const std::string& label, MCPServer& s) {
  s.Type = ToLowerASCII(TrimSpace(s.Type));
  if (s.Type.empty()) s.Type = "stdio";
  if (auto r = checkBytes(label + ".server.command", s.Command, 512); !r) return r;
  if (auto r = checkBytes(label + ".server.url", s.URL, 2048); !r) return r;
  if (auto r = checkList(label + ".server.args", s.Args, 64, 1024, false); !r) return r;
  if (s.Env.size() > 64) return Fail(Errorf("bundle: %s.server.env has too many entries", label));
  for (const auto& [name, value] : s.Env) {
    if (auto r = checkBytes(label + ".server.env key", name, 128); !r) return r;
    if (auto r = checkBytes(label + ".server.env." + FirstRunes(name, 32), value, 1024); !r) return r;
  }
  if (s.Type == "stdio") {
    if (blank(s.Command)) return Fail(Errorf("bundle: %s stdio MCP server needs a command", label));
  } else if (s.Type == "http" || s.Type == "sse") {
    auto u = ParseURL(TrimSpace(s.URL));
    const std::string scheme = u ? ToLowerASCII(u->scheme) : "";
    if (!u || (scheme != "http" && scheme != "https") || u->host.empty())
      return Fail(Errorf("bundle: %s MCP server needs an http(s) url", label));
  } else {
    return Fail(Errorf("bundle: %s MCP server has unknown transport %q", label, FirstRunes(s.Type, 16)));
  }
  return {};
}

Result<void> validateItem(size_t index, Item& it) {
  const Patterns& p = Fixed();
  const std::string label = itemLabel(index);
  it.Type = ToLowerASCII(TrimSpace(it.Type));
  if (!oneOf(kItemTypes, it.Type)) return Fail(Errorf("bundle: %s has unknown type %q", label, FirstRunes(it.Type, 32)));
  it.Name = std::string(TrimSpace(it.Name));
  if (it.Name.empty()) return Fail(Errorf("bundle: %s name is required", label));

  if (auto r = checkString(label + ".name", it.Name, 120); !r) return r;
  if (auto r = checkString(label + ".description", it.Description, 500); !r) return r;
  if (auto r = checkString(label + ".category", it.Category, 40); !r) return r;
  if (auto r = checkString(label + ".kind", it.Kind, 40); !r) return r;
  if (auto r = checkList(label + ".tags", it.Tags, 20, 40, true); !r) return r;
  if (auto r = checkList(label + ".targets", it.Targets, 20, 40, true); !r) return r;
  if (auto r = checkBytes(label + ".content", it.Content, 32768); !r) return r;
  if (auto r = checkBytes(label + ".config", it.Config, 32768); !r) return r;
  if (auto r = checkList(label + ".allow", it.Allow, 200, 512, false); !r) return r;
  if (auto r = checkList(label + ".deny", it.Deny, 200, 512, false); !r) return r;
  if (auto r = checkString(label + ".tool", it.Tool, 32); !r) return r;
  if (it.SourceFacts.size() > 65536) return Fail(Errorf("bundle: %s.sourceFacts too large", label));

  if (it.Type == "mcp") {
    if (!it.Server) return Fail(Errorf("bundle: %s mcp item has no server", label));
    return validateServer(label, *it.Server);
  }
  if (it.Type == "skill") {
    if (blank(it.Content)) return Fail(Errorf("bundle: %s (skill) has no content", label));
    if (!re2::RE2::FullMatch(it.Name, p.skillName) || Contains(it.Name, ".."))
      return Fail(Errorf("bundle: %s skill name must be letters, digits, space, _ . - (max 64)", label));
    return {};
  }
  if (it.Type == "prompt") {
    if (blank(it.Content)) return Fail(Errorf("bundle: %s (prompt) has no content", label));
    return {};
  }
  if (it.Type == "artifact") {
    if (blank(it.Content)) return Fail(Errorf("bundle: %s (artifact) has no content", label));
    if (!oneOf(kArtifactKinds, it.Kind))
      return Fail(Errorf("bundle: %s artifact has unknown kind %q", label, FirstRunes(it.Kind, 32)));
    if (it.Paths.size() > 20) return Fail(Errorf("bundle: %s artifact has too many targets", label));
    for (size_t i = 0; i < it.Paths.size(); ++i) {
      const auto& t = it.Paths[i];
      const auto at = static_cast<int64_t>(i);
      if (!re2::RE2::FullMatch(t.Tool, p.toolID) || !re2::RE2::FullMatch(t.BlockID, p.blockID))
        return Fail(Errorf("bundle: %s.paths[%d] has an invalid tool or block id", label, at));
      if (auto r = checkBytes(Sprintf("%s.paths[%d]", label, at), t.Path, 260); !r) return r;
      if (!HasPrefix(t.Path, "~/") || Contains(t.Path, "..") || Contains(t.Path, "\\"))
        return Fail(Errorf("bundle: %s.paths[%d] must be a home-relative path like ~/.claude/CLAUDE.md", label, at));
    }
    return {};
  }
  if (it.Type == "permissions") {
    if (it.Tool.empty()) it.Tool = "claude";
    if (it.Tool != "claude") return Fail(Errorf("bundle: %s permissions are only supported for claude", label));
    if (it.Allow.empty() && it.Deny.empty()) return Fail(Errorf("bundle: %s permissions has no rules", label));
    return {};
  }
  // config-preset
  if (!re2::RE2::FullMatch(it.Tool, p.toolID)) return Fail(Errorf("bundle: %s config-preset needs a valid tool", label));
  if (blank(it.Config)) return Fail(Errorf("bundle: %s config-preset has no config", label));
  return {};
}

}  // namespace

std::string FirstRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += std::max<size_t>(1, DecodeRune(s, pos).size);
  return std::string(s.substr(0, std::min(pos, s.size())));
}

const Error& errDocumentTooLarge() {
  static const Error& err = *new Error(Sprintf("bundle: document larger than %d bytes", static_cast<int64_t>(kMaxDocumentBytes)));
  return err;
}

Result<void> checkString(std::string_view label, std::string_view value, size_t limit) {
  if (value.find('\0') != std::string_view::npos) return Fail(Errorf("bundle: %s contains a NUL byte", label));
  if (!ValidUTF8(value)) return Fail(Errorf("bundle: %s is not valid UTF-8", label));
  if (const size_t n = RuneCount(value); n > limit)
    return Fail(Errorf("bundle: %s too long (%d > %d characters)", label, static_cast<int64_t>(n),
                       static_cast<int64_t>(limit)));
  return {};
}

Result<void> checkBytes(std::string_view label, std::string_view value, size_t limit) {
  if (value.find('\0') != std::string_view::npos) return Fail(Errorf("bundle: %s contains a NUL byte", label));
  if (!ValidUTF8(value)) return Fail(Errorf("bundle: %s is not valid UTF-8", label));
  if (value.size() > limit)
    return Fail(Errorf("bundle: %s too large (%d > %d bytes)", label, static_cast<int64_t>(value.size()),
                       static_cast<int64_t>(limit)));
  return {};
}

Result<void> checkList(std::string_view label, const std::vector<std::string>& values, size_t maxEntries,
                       size_t entryLimit, bool chars) {
  if (values.size() > maxEntries)
    return Fail(Errorf("bundle: %s has too many entries (%d > %d)", label, static_cast<int64_t>(values.size()),
                       static_cast<int64_t>(maxEntries)));
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string entry = Sprintf("%s[%d]", label, static_cast<int64_t>(i));
    auto r = chars ? checkString(entry, values[i], entryLimit) : checkBytes(entry, values[i], entryLimit);
    if (!r) return r;
  }
  return {};
}

ojson ToJSON(const Bundle& b) {
  ojson j = ojson::object();
  j["v"] = b.V;
  j["kind"] = b.Kind;
  j["name"] = b.Name;
  putString(j, "description", b.Description);
  putString(j, "author", b.Author);
  j["createdAt"] = b.CreatedAt;
  ojson items = ojson::array();
  for (const auto& it : b.Items) items.push_back(itemJSON(it));
  j["items"] = std::move(items);
  if (b.Compat) {
    ojson c = ojson::object();
    putMap(c, "tools", b.Compat->Tools);
    j["compat"] = std::move(c);
  }
  putString(j, "ref", b.Ref);
  return j;
}

Result<Bundle> FromJSON(const ojson& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type bundle.Bundle", jsonKind(j)));
  Decoder d;
  Bundle b = d.bundle(j);
  if (d.err) return Fail(*d.err);
  return b;
}

Result<Parsed> Parse(std::string_view data) {
  if (data.size() > kMaxDocumentBytes) return Fail(errDocumentTooLarge());
  std::string_view text = TrimSpace(data);
  if (text.empty() || text.front() != '{') return Fail(Error("bundle: document must be a JSON object"));
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(Errorf("bundle: invalid JSON: %w", doc.error()));
  auto b = FromJSON(*doc);
  if (!b) return Fail(Errorf("bundle: invalid JSON: %w", b.error()));
  Parsed out{std::move(*b), {}};
  auto warnings = Validate(out.bundle);
  if (!warnings) return Fail(warnings.error());
  out.warnings = std::move(*warnings);
  return out;
}

Result<std::vector<std::string>> Validate(Bundle& b) {
  if (b.Kind != kKind) return Fail(Errorf("bundle: not a Kavra Deck bundle (kind %q)", b.Kind));
  if (b.V < 1) return Fail(Error("bundle: missing format version"));
  if (b.V > kFormatVersion)
    return Fail(Errorf("bundle: made by a newer Deck (format v%d, this build reads v%d) — update Deck first", b.V,
                       static_cast<int64_t>(kFormatVersion)));
  b.Name = std::string(TrimSpace(b.Name));
  if (b.Name.empty()) return Fail(Error("bundle: name is required"));
  if (auto r = checkString("name", b.Name, 80); !r) return Fail(r.error());
  if (auto r = checkString("description", b.Description, 500); !r) return Fail(r.error());
  if (auto r = checkString("author", b.Author, 160); !r) return Fail(r.error());
  if (auto r = checkString("createdAt", b.CreatedAt, 64); !r) return Fail(r.error());
  if (auto r = checkString("ref", b.Ref, 64); !r) return Fail(r.error());
  if (b.Items.empty()) return Fail(Error("bundle: contains no items"));
  if (b.Items.size() > kMaxItems)
    return Fail(Errorf("bundle: too many items (%d > %d)", static_cast<int64_t>(b.Items.size()),
                       static_cast<int64_t>(kMaxItems)));
  for (size_t i = 0; i < b.Items.size(); ++i) {
    if (auto r = validateItem(i, b.Items[i]); !r) return Fail(r.error());
  }
  std::vector<std::string> warnings;
  if (b.Compat) {
    const Patterns& p = Fixed();
    std::map<std::string, std::string> kept;  // std::map: ascending byte order
    for (const auto& [key, raw] : b.Compat->Tools) {
      std::string value(TrimSpace(raw));
      if (re2::RE2::FullMatch(key, p.toolID) && re2::RE2::FullMatch(value, p.versionReq)) {
        kept[key] = std::move(value);
      } else {
        warnings.push_back(Sprintf("ignored unrecognized compatibility entry %q", FirstRunes(key, 32)));
      }
    }
    if (kept.empty()) {
      b.Compat.reset();
    } else {
      b.Compat->Tools = std::move(kept);
    }
  }
  return warnings;
}

}  // namespace deck::bundle
