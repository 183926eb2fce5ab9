#include "plugins/manifest.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "orderedjson/orderedjson.h"
#include "plugins/ids.h"

namespace deck::plugins {

namespace fs = std::filesystem;
namespace oj = orderedjson;

namespace {

HealthIssue finding(std::string code, std::string severity, std::string message, std::string detail) {
  return HealthIssue{std::move(code), std::move(severity), std::move(message), std::move(detail), "validate", ""};
}

std::string baseName(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string extLower(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerASCII(name.substr(dot));
}

bool exists(std::string_view path) { return static_cast<bool>(Lstat(path)); }

// Calls onPath for each path text and onObject for each inline object of a
// declaration that may hold either, alone or in a list.
template <class P, class O>
void forEachDecl(const std::string* raw, P onPath, O onObject) {
  if (raw == nullptr) return;
  if (auto s = decodeString(*raw)) {
    if (!s->empty()) onPath(*s);
    return;
  }
  if (auto obj = rawObject(*raw)) {
    onObject(*obj);
    return;
  }
  auto list = rawArray(*raw);
  if (!list) return;
  for (const auto& item : *list) {
    if (auto s = decodeString(item)) {
      if (!s->empty()) onPath(*s);
    } else if (auto obj = rawObject(item)) {
      onObject(*obj);
    }
  }
}

void countHookDoc(const rawMap& doc, std::map<std::string, HookEventCount>& events) {
  const rawMap* eventMap = &doc;
  std::optional<rawMap> inner;
  if (auto it = doc.find("hooks"); it != doc.end()) {
    inner = rawObject(it->second);
    if (inner) eventMap = &*inner;
  }
  for (const auto& [event, value] : *eventMap) {
    auto groups = rawArray(value);
    if (!groups) continue;
    auto& count = events[event];
    count.Event = event;
    for (const auto& g : *groups) {
      auto group = rawObject(g);
      if (!group) continue;
      ++count.Matchers;
      if (const auto* handlers = member(group, "hooks")) {
        if (auto list = rawArray(*handlers)) count.Handlers += static_cast<int>(list->size());
      }
    }
  }
}

void readHookFile(const std::string& path, std::map<std::string, HookEventCount>& events,
                  std::vector<HealthIssue>& issues) {
  auto data = readFileLimited(path);
  if (!data && data.error().Is(ErrNotExist())) return;
  Result<rawMap> doc = data ? parseObjectDocument(*data) : Result<rawMap>(std::unexpected(data.error()));
  if (!doc) {
    issues.push_back(finding("hooks-invalid", "error", "hooks 配置文件不是合法 JSON,里面的 hook 都不会生效",
                             path + ":" + doc.error().message()));
    return;
  }
  countHookDoc(*doc, events);
}

// MCP and LSP server declarations share one reader.
struct serverKind {
  std::string_view key;  // the manifest key and the files' wrapper key
  std::string_view code;
  std::string_view label;
  bool bundles;
};

void readServerFile(const serverKind& kind, const std::string& path, std::set<std::string>& names,
                    std::vector<HealthIssue>& issues) {
  auto data = readFileLimited(path);
  if (!data && data.error().Is(ErrNotExist())) return;
  Result<rawMap> doc = data ? parseObjectDocument(*data) : Result<rawMap>(std::unexpected(data.error()));
  if (!doc) {
    issues.push_back(
        finding(std::string(kind.code), "warn", std::string(kind.label) + " 配置文件不是合法 JSON", path));
    return;
  }
  const rawMap* servers = &*doc;
  std::optional<rawMap> inner;
  if (auto it = doc->find(kind.key); it != doc->end()) {
    inner = rawObject(it->second);
    if (inner) servers = &*inner;
  }
  for (const auto& [name, value] : *servers) names.insert(name);
}

std::string lastElement(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::vector<std::string> scanServers(const serverKind& kind, std::string_view dir, const std::optional<rawMap>& manifest,
                                     std::string_view defaultFile, std::vector<HealthIssue>& issues) {
  std::set<std::string> names;
  readServerFile(kind, JoinPath(dir, defaultFile), names, issues);
  forEachDecl(
      member(manifest, kind.key),
      [&](const std::string& text) {
        if (kind.bundles && ToLowerASCII(text).starts_with("https://")) {
          names.insert("bundle:" + lastElement(text));
          return;
        }
        auto r = resolveComponentPath(dir, text, kind.key, false);
        if (r.issue) issues.push_back(*r.issue);
        if (!r.usable) return;
        const std::string lower = ToLowerASCII(text);
        if (kind.bundles && (lower.ends_with(".mcpb") || lower.ends_with(".dxt"))) {
          names.insert("bundle:" + baseName(r.path));
          return;
        }
        readServerFile(kind, r.path, names, issues);
      },
      [&](const rawMap& obj) {
        for (const auto& [name, value] : obj) names.insert(name);
      });
  return {names.begin(), names.end()};
}

std::vector<std::string> declaredPaths(const std::optional<rawMap>& manifest, std::string_view key) {
  const auto* raw = member(manifest, key);
  return raw ? rawStrings(*raw) : std::vector<std::string>{};
}

}  // namespace

bool within(std::string_view base, std::string_view target) {
  const fs::path b(CleanPath(base));
  const fs::path t(CleanPath(target));
  if (b.is_absolute() != t.is_absolute()) return false;
  const fs::path rel = t.lexically_relative(b);
  if (rel.empty()) return false;
  const std::string r = rel.generic_string();
  if (r == ".") return true;
  return !(r == ".." || r.starts_with("../"));
}

bool isDir(std::string_view path) {
  auto st = Stat(path);
  return st && st->IsDir();
}

bool isFile(std::string_view path) {
  auto st = Stat(path);
  return st && !st->IsDir();
}

int countMD(std::string_view dir, bool recursive) {
  if (!recursive) {
    auto entries = ListDir(dir);
    if (!entries) return 0;
    int n = 0;
    for (const auto& e : *entries) {
      if (!e.is_dir && extLower(e.name) == ".md") ++n;
    }
    return n;
  }
  int n = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(std::string(dir)), fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    if (extLower(it->path().filename().string()) == ".md") ++n;
  }
  return n;
}

std::vector<std::string> skillsIn(std::string_view dir) {
  if (isFile(JoinPath(dir, "SKILL.md"))) return {baseName(CleanPath(dir))};
  std::vector<std::string> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string path = JoinPath(dir, e.name);
    if ((e.is_dir || (e.is_symlink && isDir(path))) && isFile(JoinPath(path, "SKILL.md"))) out.push_back(e.name);
  }
  return out;
}

resolvedPath resolveComponentPath(std::string_view dir, std::string_view declared, std::string_view key,
                                  bool allowSelf) {
  const std::string folder = CleanPath(dir);
  if (allowSelf && (declared == "." || declared == "./")) return {folder, std::nullopt, true};
  auto escape = [&](std::string_view message) {
    return resolvedPath{"", finding("path-escape", "error", std::string(key) + std::string(message), std::string(declared)),
                        false};
  };
  std::string slashed(declared);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t start = 0;
  while (start <= slashed.size()) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    if (std::string_view(slashed).substr(start, end - start) == "..") return escape(" 的路径指向插件目录之外,不会被加载");
    start = end + 1;
  }
  if (!declared.starts_with("./")) {
    return {"", finding("path-invalid", "warn", std::string(key) + " 的路径必须以 ./ 开头,校验会失败", std::string(declared)),
            false};
  }
  const std::string joined = JoinPath(folder, declared);
  if (!within(folder, joined)) return escape(" 的路径指向插件目录之外,不会被加载");
  if (!exists(joined)) {
    return {"", finding("path-missing", "warn", std::string(key) + " 的路径不存在", joined), false};
  }
  auto realDir = ResolveLinks(folder);
  auto realPath = ResolveLinks(joined);
  if (realDir && realPath && !within(*realDir, *realPath)) {
    return escape(" 通过软链接指向插件目录之外,不会被加载");
  }
  return {joined, std::nullopt, true};
}

std::vector<Dependency> parseDependencies(std::string_view raw, std::string_view defaultMarketplace) {
  std::vector<Dependency> out;
  auto list = rawArray(raw);
  if (!list) return out;
  for (const auto& item : *list) {
    Dependency d;
    if (auto s = decodeString(item); s && !s->empty()) {
      std::tie(d.Name, d.Marketplace) = SplitID(*s);
    } else if (auto obj = rawObject(item)) {
      d.Name = field(obj, "name");
      d.Marketplace = field(obj, "marketplace");
      d.Version = field(obj, "version");
      if (d.Marketplace.empty()) std::tie(d.Name, d.Marketplace) = SplitID(d.Name);
    } else {
      continue;
    }
    if (d.Name.empty()) continue;
    if (d.Marketplace.empty()) d.Marketplace = std::string(defaultMarketplace);
    d.ID = d.Marketplace.empty() ? d.Name : d.Name + "@" + d.Marketplace;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<UserConfigField> parseUserConfig(std::string_view raw) {
  std::vector<UserConfigField> out;
  auto obj = rawObject(raw);
  if (!obj) return out;
  for (const auto& [key, value] : *obj) {  // rawMap iterates in key order
    auto opt = rawObject(value);
    if (!opt) continue;
    UserConfigField f;
    f.Key = key;
    f.Type = field(opt, "type");
    f.Title = field(opt, "title");
    f.Description = field(opt, "description");
    if (const auto* v = member(opt, "options")) f.Options = rawStrings(*v);
    auto flag = [&](std::string_view k) {
      const auto* v = member(opt, k);
      return v != nullptr && decodeBool(*v).value_or(false);
    };
    f.Required = flag("required");
    f.Sensitive = flag("sensitive");
    f.Multiple = flag("multiple");
    if (const auto* v = member(opt, "min")) f.Min = decodeNumber(*v);
    if (const auto* v = member(opt, "max")) f.Max = decodeNumber(*v);
    if (const auto* v = member(opt, "default"); v != nullptr && !f.Sensitive) {
      auto parsed = nlohmann::ordered_json::parse(*v, nullptr, false);
      if (!parsed.is_discarded()) f.Default = std::move(parsed);
    }
    out.push_back(std::move(f));
  }
  return out;
}

void fillManifest(Manifest& m, const rawMap& obj, std::string_view marketplace) {
  if (auto name = field(obj, "name"); !name.empty()) m.Name = std::move(name);
  m.DisplayName = field(obj, "displayName");
  m.Version = field(obj, "version");
  m.Description = field(obj, "description");
  m.Homepage = field(obj, "homepage");
  m.Repository = field(obj, "repository");
  m.License = field(obj, "license");
  const std::optional<rawMap> o(obj);
  if (const auto* v = member(o, "keywords")) m.Keywords = rawStrings(*v);
  if (const auto* v = member(o, "defaultEnabled")) m.DefaultEnabled = decodeBool(*v);
  if (const auto* v = member(o, "author")) {
    if (auto a = rawObject(*v)) {
      m.Author = plugins::Author{field(a, "name"), field(a, "email"), field(a, "url")};
    } else if (auto s = decodeString(*v); s && !s->empty()) {
      m.Author = plugins::Author{*s, "", ""};
    }
  }
  if (const auto* v = member(o, "dependencies")) m.Dependencies = parseDependencies(*v, marketplace);
  if (const auto* v = member(o, "userConfig")) m.UserConfig = parseUserConfig(*v);
}

Components scanComponents(std::string_view dir, const std::optional<rawMap>& manifest,
                          std::vector<HealthIssue>& issues) {
  Components c;
  auto declared = [&](std::string_view key) { return member(manifest, key) != nullptr; };

  // Skills: the default folder always, declared folders in addition.
  std::vector<std::string> skills = skillsIn(JoinPath(dir, "skills"));
  for (const auto& p : declaredPaths(manifest, "skills")) {
    auto r = resolveComponentPath(dir, p, "skills", true);
    if (r.issue) issues.push_back(*r.issue);
    if (!r.usable) continue;
    auto more = skillsIn(r.path);
    skills.insert(skills.end(), more.begin(), more.end());
  }
  if (!declared("skills") && !exists(JoinPath(dir, "skills")) && isFile(JoinPath(dir, "SKILL.md"))) {
    skills.push_back(baseName(CleanPath(dir)));
  }
  std::set<std::string> seen;
  for (auto& s : skills) {
    if (seen.insert(s).second) c.SkillNames.push_back(std::move(s));
  }
  c.Skills = static_cast<int>(c.SkillNames.size());

  // Commands, agents and output styles: a declaration replaces the default place.
  if (!declared("commands")) {
    c.Commands = countMD(JoinPath(dir, "commands"), false);
  } else if (auto obj = rawObject(*member(manifest, "commands"))) {
    c.Commands = static_cast<int>(obj->size());
  } else {
    for (const auto& p : declaredPaths(manifest, "commands")) {
      auto r = resolveComponentPath(dir, p, "commands", false);
      if (r.issue) issues.push_back(*r.issue);
      if (!r.usable) continue;
      c.Commands += isDir(r.path) ? countMD(r.path, false) : 1;
    }
  }
  if (!declared("agents")) {
    c.Agents = countMD(JoinPath(dir, "agents"), true);
  } else {
    for (const auto& p : declaredPaths(manifest, "agents")) {
      auto r = resolveComponentPath(dir, p, "agents", false);
      if (r.issue) issues.push_back(*r.issue);
      if (r.usable && !isDir(r.path)) ++c.Agents;
    }
  }
  if (!declared("outputStyles")) {
    c.OutputStyles = countMD(JoinPath(dir, "output-styles"), true);
  } else {
    for (const auto& p : declaredPaths(manifest, "outputStyles")) {
      auto r = resolveComponentPath(dir, p, "outputStyles", false);
      if (r.issue) issues.push_back(*r.issue);
      if (!r.usable) continue;
      c.OutputStyles += isDir(r.path) ? countMD(r.path, true) : 1;
    }
  }

  // Hooks: the default file and every declared file or inline object, summed.
  std::map<std::string, HookEventCount> events;
  readHookFile(JoinPath(JoinPath(dir, "hooks"), "hooks.json"), events, issues);
  forEachDecl(
      member(manifest, "hooks"),
      [&](const std::string& p) {
        auto r = resolveComponentPath(dir, p, "hooks", false);
        if (r.issue) issues.push_back(*r.issue);
        if (r.usable) readHookFile(r.path, events, issues);
      },
      [&](const rawMap& obj) { countHookDoc(obj, events); });
  for (auto& [event, count] : events) {
    c.HookHandlers += count.Handlers;
    c.Hooks.push_back(count);
  }

  c.MCPServers = scanServers({"mcpServers", "mcp-invalid", "MCP", true}, dir, manifest, ".mcp.json", issues);
  c.LSPServers = scanServers({"lspServers", "lsp-invalid", "LSP", false}, dir, manifest, ".lsp.json", issues);

  if (auto entries = ListDir(JoinPath(dir, "bin"))) {
    for (const auto& e : *entries) {
      if (!e.is_dir) c.Bin.push_back(e.name);
    }
  }
  c.HasSettings = isFile(JoinPath(dir, "settings.json"));
  return c;
}

pluginScan scanPlugin(std::string_view dir, std::string_view name, std::string_view marketplace) {
  pluginScan out;
  Manifest& m = out.manifest;
  m.Name = std::string(name);
  m.Path = JoinPath(JoinPath(dir, ".claude-plugin"), "plugin.json");
  std::optional<rawMap> obj;
  auto data = readFileLimited(m.Path);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) {
      m.Error = data.error().message();
      out.issues.push_back(finding("manifest-invalid", "error", "插件清单读不出来", m.Path + ":" + m.Error));
    }
  } else {
    m.Found = true;
    const std::string_view text = oj::stripBOM(*data);
    if (auto raw = oj::indentJSON(text, "  ")) {
      if (raw->size() > kMaxManifestRaw) {
        m.Raw = std::string(TruncateUTF8(*raw, kMaxManifestRaw)) + "\n…";
      } else {
        m.Raw = std::move(*raw);
      }
    }
    auto doc = parseObjectDocument(text);
    if (!doc) {
      m.Error = doc.error().message();
      out.issues.push_back(
          finding("manifest-invalid", "error", "插件清单不是合法 JSON,插件无法加载", m.Path + ":" + m.Error));
    } else {
      fillManifest(m, *doc, marketplace);
      obj = std::move(*doc);
    }
  }
  out.components = scanComponents(dir, obj, out.issues);
  return out;
}

}  // namespace deck::plugins
