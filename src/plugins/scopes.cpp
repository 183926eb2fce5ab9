#include "plugins/scopes.h"

#include <filesystem>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "hookbridge/settings_path.h"
#include "plugins/records.h"

namespace deck::plugins {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNewFileMode = 0644;

std::string parseFailure(const Error& err) { return "设置文件不是合法 JSON:" + err.message(); }

Error parseRefusal(const Error& err) { return Errorf("设置文件不是合法 JSON,先修好再试:%w", err); }

}  // namespace

std::string writeTarget(std::string_view path) {
  std::string p(path);
  for (int hops = 0; hops < 40; ++hops) {
    auto st = Lstat(p);
    if (!st || !st->IsSymlink()) return p;
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? CleanPath(target.string()) : JoinPath(ParentDir(p), target.string());
  }
  return p;
}

SettingsFiles NewSettingsFiles(std::string_view home, std::string_view projectDir, std::string_view userSettingsPath) {
  SettingsFiles f;
  f.User = userSettingsPath.empty() ? UserSettingsPathEnv(home, [](std::string_view k) { return Getenv(k); })
                                    : std::string(userSettingsPath);
  if (!projectDir.empty()) {
    const std::string dir = JoinPath(projectDir, ".claude");
    f.Project = JoinPath(dir, "settings.json");
    f.Local = JoinPath(dir, "settings.local.json");
  }
  return f;
}

ScopeSettings readScopeSettings(std::string_view scope, std::string_view path) {
  ScopeSettings s;
  s.Scope = std::string(scope);
  s.Path = std::string(path);
  if (path.empty()) return s;
  auto data = readFileLimited(path);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) s.Error = data.error().message();
    return s;
  }
  s.Exists = true;
  auto doc = parseOrderedObject(*data);
  if (!doc) {
    s.Error = parseFailure(doc.error());
    return s;
  }
  if (const auto* ep = doc->get("enabledPlugins")) {
    if (auto obj = rawObject(*ep)) {
      for (const auto& [id, value] : *obj) {
        if (auto b = decodeBool(value)) s.EnabledPlugins[id] = *b;
      }
    }
  }
  std::set<std::string, std::less<>> taken;
  for (std::string_view key : {"extraKnownMarketplaces", "additionalMarketplaces"}) {
    const auto* raw = doc->get(key);
    if (raw == nullptr) continue;
    auto obj = rawObject(*raw);
    if (!obj) continue;
    for (const auto& [name, value] : *obj) {  // byte order
      if (taken.contains(name)) continue;
      auto entry = rawObject(value);
      if (!entry) continue;
      taken.insert(name);
      DeclaredMarketplace d;
      d.Name = name;
      const auto* src = member(entry, "source");
      d.Source = parseMarketplaceSource(src ? std::string_view(*src) : "null");
      if (const auto* au = member(entry, "autoUpdate")) d.AutoUpdate = decodeBool(*au);
      s.ExtraKnownMarketplaces.push_back(std::move(d));
    }
  }
  return s;
}

std::map<std::string, std::set<std::string>> readConfiguredOptions(std::string_view userSettingsPath) {
  std::map<std::string, std::set<std::string>> out;
  if (userSettingsPath.empty()) return out;
  auto data = readFileLimited(userSettingsPath);
  if (!data) return out;
  auto doc = parseOrderedObject(*data);
  if (!doc) return out;
  const auto* configs = doc->get("pluginConfigs");
  if (configs == nullptr) return out;
  auto obj = rawObject(*configs);
  if (!obj) return out;
  for (const auto& [id, value] : *obj) {
    const auto config = rawObject(value);
    const auto* options = member(config, "options");
    if (options == nullptr) continue;
    auto keys = rawObject(*options);
    if (!keys) continue;
    auto& set = out[id];
    for (const auto& [k, v] : *keys) set.insert(k);
  }
  return out;
}

Result<SettingsChange> PreviewEnabledChange(std::string_view scope, std::string_view path, std::string_view id,
                                            bool enabled) {
  SettingsChange c;
  c.Scope = std::string(scope);
  c.Path = std::string(path);
  c.PluginID = std::string(id);
  c.After = enabled;
  auto data = readFileLimited(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) {
      c.Created = true;
      return c;
    }
    return Fail(data.error());
  }
  auto doc = parseOrderedObject(*data);
  if (!doc) return Fail(parseRefusal(doc.error()));
  if (const auto* ep = doc->get("enabledPlugins")) {
    const auto flags = rawObject(*ep);
    if (const auto* flag = member(flags, id)) c.Before = decodeBool(*flag);
  }
  return c;
}

Result<void> writeEnabledPlugin(std::string_view path, std::string_view id, bool enabled) {
  // Every writer of the agents' settings files holds this lock for its read-modify-write.
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  const std::string target = writeTarget(path);
  orderedObject doc;
  jsonStyle style;
  uint32_t mode = kNewFileMode;
  auto data = readFileLimited(target);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) return Fail(data.error());
  } else {
    if (auto st = Stat(target)) mode = st->mode & 0777;
    auto parsed = parseOrderedObject(*data);
    if (!parsed) return Fail(parseRefusal(parsed.error()));
    doc = std::move(*parsed);
    style = detectJSONStyle(*data);
  }
  orderedObject flags;
  if (const auto* ep = doc.get("enabledPlugins")) {
    auto inner = parseOrderedObject(*ep);
    if (!inner) return Fail(Errorf("%s 不是对象:%w", "enabledPlugins", inner.error()));
    flags = std::move(*inner);
  }
  flags.set(id, enabled ? "true" : "false");
  doc.set("enabledPlugins", rawJSON(flags));
  return atomicfile::WriteFile(target, marshalStyled(doc, style), mode);
}

}  // namespace deck::plugins
