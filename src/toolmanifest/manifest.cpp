#include "toolmanifest/manifest.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::toolmanifest {

using Json = nlohmann::ordered_json;

std::function<Time()> clockNow = [] { return Now(); };
std::function<void(std::string_view)> logLine = [](std::string_view line) { applog::Print(line); };

namespace {

// Compiled in; the hub's manifest and the user's overrides are laid over it.
// The claw-family programs are not released yet: their coming-soon entries
// hold them back whatever the hub says.
constexpr std::string_view kBuiltinJSON = R"({
  "generated_at": "2026-03-18T00:00:00Z",
  "tools": {
    "claude": {"type": "npm", "npm_package": "@anthropic-ai/claude-code", "latest_version": "1.0.26", "status": "stable"},
    "codex": {"type": "npm", "npm_package": "@openai/codex", "latest_version": "0.1.2505161344", "status": "stable"},
    "gemini": {"type": "npm", "npm_package": "@google/gemini-cli", "latest_version": "0.1.9", "status": "stable"},
    "openclaw": {"type": "npm", "npm_package": "openclaw", "latest_version": "1.0.0", "status": "stable"},
    "nullclaw": {"type": "binary", "latest_version": "", "status": "coming-soon"},
    "picoclaw": {"type": "binary", "latest_version": "", "status": "coming-soon"},
    "zeroclaw": {"type": "binary", "latest_version": "", "status": "coming-soon"}
  }
})";

Error TypeError(std::string_view what, const Json& got) {
  return Errorf("json: cannot unmarshal %s into %s", std::string(got.type_name()), what);
}

// Go's decoder: null or absent leaves the zero value.
std::optional<Error> ReadString(const Json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return TypeError(Sprintf("Go struct field %s.%s of type string", where, key), *it);
  out = it->get<std::string>();
  return std::nullopt;
}

const Json* ReadObject(const Json& obj, const char* key, std::optional<Error>& err, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    err = TypeError(Sprintf("Go struct field %s.%s of type map", where, key), *it);
    return nullptr;
  }
  return &*it;
}

Result<std::map<std::string, ToolEntry>> ToolsFromJSON(const Json* tools) {
  std::map<std::string, ToolEntry> out;
  if (!tools) return out;
  for (auto it = tools->begin(); it != tools->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = ToolEntry{};
      continue;
    }
    auto e = EntryFromJSON(*it);
    if (!e) return Fail(e.error());
    out[it.key()] = std::move(*e);
  }
  return out;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// An https address with a host, no credentials and nothing a command line
// could read as more than one word.
bool SafeHTTPS(std::string_view url) {
  if (url.size() > 2048) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
  }
  if (ToLowerASCII(url.substr(0, std::min<std::size_t>(url.size(), 8))) != "https://") return false;
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (authority.front() == '[' && authority.find(']') == std::string_view::npos) return false;
  std::string_view host = authority.front() == '[' ? authority.substr(1, authority.find(']') - 1)
                                                   : authority.substr(0, authority.find(':'));
  return !host.empty() && host.find_first_of("[]") == std::string_view::npos;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool NamePart(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.front() == '_' || s.front() == '-') return false;
  for (char c : s) {
    if (!NameChar(c)) return false;
  }
  return true;
}

// A registry package name: "name" or "@scope/name".
bool SafePackage(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  if (name.front() == '@') {
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return NamePart(name.substr(1, slash - 1)) && NamePart(name.substr(slash + 1));
  }
  return NamePart(name);
}

bool SafeVersion(std::string_view v) {
  if (v.empty()) return true;
  if (v.size() > 64) return false;
  for (char c : v) {
    if (!NameChar(c) && c != '+') return false;
  }
  return v.front() != '-';
}

}  // namespace

void to_json(Json& j, const PlatformAsset& a) {
  j = Json::object();
  j["url"] = a.url;
  if (!a.sha256.empty()) j["sha256"] = a.sha256;
}

void to_json(Json& j, const ToolEntry& e) {
  j = Json::object();
  j["type"] = e.type;
  if (!e.npm_package.empty()) j["npm_package"] = e.npm_package;
  j["latest_version"] = e.latest_version;
  if (!e.platforms.empty()) {
    Json p = Json::object();
    for (const auto& [k, a] : e.platforms) p[k] = a;
    j["platforms"] = std::move(p);
  }
  if (!e.status.empty()) j["status"] = e.status;
}

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  j["generated_at"] = m.generated_at;
  Json t = Json::object();
  for (const auto& [k, e] : m.tools) t[k] = e;
  j["tools"] = std::move(t);
}

void to_json(Json& j, const OverridesFile& o) {
  j = Json::object();
  j["updated_at"] = o.updated_at;
  Json t = Json::object();
  for (const auto& [k, e] : o.tools) t[k] = e;
  j["tools"] = std::move(t);
}

Result<ToolEntry> EntryFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(TypeError("Go value of type toolmanifest.ToolEntry", j));
  ToolEntry e;
  for (auto [key, out] : {std::pair{"type", &e.type}, std::pair{"npm_package", &e.npm_package},
                          std::pair{"latest_version", &e.latest_version}, std::pair{"status", &e.status}}) {
    if (auto err = ReadString(j, key, *out, "ToolEntry")) return Fail(*err);
  }
  std::optional<Error> err;
  if (const Json* platforms = ReadObject(j, "platforms", err, "ToolEntry")) {
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      PlatformAsset a;
      if (!it->is_null()) {
        if (!it->is_object()) return Fail(TypeError("Go value of type toolmanifest.PlatformAsset", *it));
        if (auto e2 = ReadString(*it, "url", a.url, "PlatformAsset")) return Fail(*e2);
        if (auto e2 = ReadString(*it, "sha256", a.sha256, "PlatformAsset")) return Fail(*e2);
      }
      e.platforms[it.key()] = std::move(a);
    }
  }
  if (err) return Fail(*err);
  return e;
}

Result<Manifest> ManifestFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(TypeError("Go value of type toolmanifest.Manifest", j));
  Manifest m;
  if (auto err = ReadString(j, "generated_at", m.generated_at, "Manifest")) return Fail(*err);
  std::optional<Error> err;
  const Json* tools = ReadObject(j, "tools", err, "Manifest");
  if (err) return Fail(*err);
  auto t = ToolsFromJSON(tools);
  if (!t) return Fail(t.error());
  m.tools = std::move(*t);
  return m;
}

Result<OverridesFile> OverridesFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(TypeError("Go value of type toolmanifest.OverridesFile", j));
  OverridesFile o;
  if (auto err = ReadString(j, "updated_at", o.updated_at, "OverridesFile")) return Fail(*err);
  std::optional<Error> err;
  const Json* tools = ReadObject(j, "tools", err, "OverridesFile");
  if (err) return Fail(*err);
  auto t = ToolsFromJSON(tools);
  if (!t) return Fail(t.error());
  o.tools = std::move(*t);
  return o;
}

ManifestPtr Builtin() {
  static std::once_flag once;
  static ManifestPtr builtin;
  std::call_once(once, [] {
    auto parsed = json::Unmarshal(kBuiltinJSON);
    Result<Manifest> m = parsed ? ManifestFromJSON(*parsed) : Result<Manifest>(Fail(parsed.error()));
    if (!m) {
      logLine(Sprintf("toolmanifest: corrupt builtin manifest (build error): %v", m.error()));
      builtin = std::make_shared<const Manifest>();
      return;
    }
    builtin = std::make_shared<const Manifest>(std::move(*m));
  });
  return builtin;
}

Manifest Merge(const Manifest* manifest, const OverridesFile* overrides) {
  Manifest out;
  if (manifest && !manifest->generated_at.empty()) {
    out.generated_at = manifest->generated_at;
  } else {
    out.generated_at = FormatRFC3339(clockNow().UTC());
  }
  if (manifest) out.tools = manifest->tools;
  if (overrides) {
    for (const auto& [id, entry] : overrides->tools) out.tools[id] = entry;
  }
  return out;
}

std::optional<Error> CheckEntry(std::string_view tool, const ToolEntry& entry) {
  if (!entry.npm_package.empty() && !SafePackage(entry.npm_package)) {
    return Errorf("%s: npm package %q is not a valid package name", tool, entry.npm_package);
  }
  if (!SafeVersion(entry.latest_version)) {
    return Errorf("%s: latest version %q may only hold letters, digits and . _ ~ + -", tool, entry.latest_version);
  }
  for (const auto& [platform, asset] : entry.platforms) {
    if (!SafeHTTPS(asset.url)) {
      return Errorf("%s: download URL for %s must be an https:// address with a host (got %q)", tool, platform,
                    asset.url);
    }
    if (!IsHex64(asset.sha256)) {
      return Errorf("%s: download for %s needs its SHA-256 as 64 hexadecimal digits (got %q)", tool, platform,
                    asset.sha256);
    }
  }
  return std::nullopt;
}

ToolEntry SafeEntry(const ToolEntry& entry, int* dropped) {
  ToolEntry out = entry;
  int n = 0;
  if (!out.npm_package.empty() && !SafePackage(out.npm_package)) {
    out.npm_package.clear();
    ++n;
  }
  if (!SafeVersion(out.latest_version)) {
    out.latest_version.clear();
    ++n;
  }
  for (auto it = out.platforms.begin(); it != out.platforms.end();) {
    if (SafeHTTPS(it->second.url) && IsHex64(it->second.sha256)) {
      ++it;
    } else {
      it = out.platforms.erase(it);
      ++n;
    }
  }
  if (dropped) *dropped += n;
  return out;
}

std::string GetPlatformURL(const Manifest* m, std::string_view tool, std::string_view platform) {
  auto a = GetPlatformAsset(m, tool, platform);
  return a ? a->url : std::string();
}

std::optional<PlatformAsset> GetPlatformAsset(const Manifest* m, std::string_view tool, std::string_view platform) {
  if (!m) return std::nullopt;
  auto t = m->tools.find(std::string(tool));
  if (t == m->tools.end()) return std::nullopt;
  auto p = t->second.platforms.find(std::string(platform));
  if (p == t->second.platforms.end()) return std::nullopt;
  return p->second;
}

std::string GetLatestVersion(const Manifest* m, std::string_view tool) {
  if (!m) return {};
  auto t = m->tools.find(std::string(tool));
  return t == m->tools.end() ? std::string() : t->second.latest_version;
}

bool IsComingSoon(const Manifest* m, std::string_view tool) {
  if (!m) return false;
  auto t = m->tools.find(std::string(tool));
  return t != m->tools.end() && t->second.status == kComingSoon;
}

std::string DefaultAPIBase() {
  auto hub = Getenv("KAVRA_HUB_URL");
  return hub && !hub->empty() ? *hub : "https://hub.kavra.app";
}

}  // namespace deck::toolmanifest

namespace deck::toolmanifest {
void from_json(const Json& j, ToolEntry& e) {
  auto r = EntryFromJSON(j);
  if (!r) throw std::invalid_argument(r.error().message());
  e = std::move(*r);
}
}  // namespace deck::toolmanifest
