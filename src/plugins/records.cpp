#include "plugins/records.h"

#include <algorithm>

#include "base/rawjson.h"
#include "base/strings.h"
#include "toolreg/confighome.h"

namespace deck::plugins {

namespace {

// One of the root's record files as an object; nothing when it is missing
// (the agent has not used plugins yet) or, with err set, unusable.
std::optional<orderedObject> readRecordFile(std::string_view root, std::string_view name, std::optional<Error>& err) {
  auto data = readFileLimited(JoinPath(root, name));
  if (!data) {
    if (!data.error().Is(ErrNotExist())) err = data.error();
    return std::nullopt;
  }
  auto doc = parseOrderedObject(*data);
  if (!doc) {
    err = doc.error();
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

std::string PluginRoot(std::string_view home, const EnvLookup& env) {
  if (env) {
    if (auto v = env("CLAUDE_CODE_PLUGIN_CACHE_DIR")) {
      const std::string_view dir = TrimSpace(*v);
      if (!dir.empty()) return CleanPath(dir);
    }
  }
  return JoinPath(toolreg::ClaudeConfigDirIn(home, env).dir, "plugins");
}

std::string UserSettingsPathEnv(std::string_view home, const EnvLookup& env) {
  return toolreg::ClaudeSettingsPathIn(home, env);
}

std::string dataDirID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    const auto r = DecodeRune(id, i);
    const char32_t c = r.rune;
    const bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '-';
    i += std::max<size_t>(r.size, 1);
  }
  return out;
}

std::string DataDir(std::string_view root, std::string_view id) {
  return JoinPath(JoinPath(root, "data"), dataDirID(id));
}

bool isNonMarketplaceID(std::string_view id) {
  const size_t at = id.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view rest = id.substr(at + 1);
  return rest == "inline" || rest == "skills-dir" || rest == "synced" || rest == "builtin";
}

std::optional<InstallRecord> decodeInstallRecord(std::string_view raw) {
  auto obj = rawObject(raw);
  if (!obj) return std::nullopt;
  InstallRecord r;
  r.Scope = field(obj, "scope");
  if (r.Scope.empty()) r.Scope = "user";
  r.InstallPath = field(obj, "installPath");
  r.Version = field(obj, "version");
  r.InstalledAt = field(obj, "installedAt");
  r.LastUpdated = field(obj, "lastUpdated");
  r.ProjectPath = field(obj, "projectPath");
  r.GitCommitSha = field(obj, "gitCommitSha");
  return r;
}

installedRead readInstalledRecords(std::string_view root) {
  installedRead out;
  auto doc = readRecordFile(root, "installed_plugins.json", out.err);
  if (!doc) return out;
  if (const auto* version = doc->get("version")) {
    if (auto v = json::ParseValue(*version); v && v->is_number()) {
      if (auto n = v->Int64()) out.records.FormatVersion = *n;
    }
  }
  const auto* plugins = doc->get("plugins");
  if (plugins == nullptr) return out;
  auto entries = parseOrderedObject(*plugins);
  if (!entries) {
    out.err = Error("plugins 不是对象");
    return out;
  }
  for (const auto& id : entries->keys) {
    const std::string& value = *entries->get(id);
    std::vector<InstallRecord> list;
    if (auto items = rawArray(value)) {
      for (const auto& item : *items) {
        if (auto r = decodeInstallRecord(item)) list.push_back(std::move(*r));
      }
    } else if (auto r = decodeInstallRecord(value)) {
      list.push_back(std::move(*r));
    }
    if (list.empty()) continue;
    out.records.Plugins[id] = std::move(list);
    out.records.IDs.push_back(id);
  }
  std::sort(out.records.IDs.begin(), out.records.IDs.end());
  return out;
}

knownRead readKnownMarketplaces(std::string_view root) {
  knownRead out;
  auto doc = readRecordFile(root, "known_marketplaces.json", out.err);
  if (!doc) return out;
  for (const auto& name : doc->keys) {
    auto entry = rawObject(*doc->get(name));
    if (!entry) continue;
    knownMarketplace m;
    m.Name = name;
    const auto* src = member(entry, "source");
    m.Source = parseMarketplaceSource(src ? std::string_view(*src) : "null");
    m.InstallLocation = field(entry, "installLocation");
    m.LastUpdated = field(entry, "lastUpdated");
    if (const auto* au = member(entry, "autoUpdate")) m.AutoUpdate = decodeBool(*au);
    out.marketplaces[name] = std::move(m);
  }
  return out;
}

}  // namespace deck::plugins
