// Hooks of the agent's installed plugins: the installation record, the
// installation that applies to the open project, the enabled state, and the
// plugin's standard hooks file and its manifest's "hooks" entry.
#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

namespace {

struct installRecord {
  std::string Scope, ProjectPath, InstallPath, Version;
};

// Missing and null fields stay empty, but a field of another type rejects the record: {"version":
// 3} gives nothing. recordsFrom then rejects the whole list, which drops the plugin.
std::optional<installRecord> recordFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  installRecord r;
  for (auto [key, field] : {std::pair{"scope", &r.Scope}, {"projectPath", &r.ProjectPath},
                            {"installPath", &r.InstallPath}, {"version", &r.Version}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

// A list of records, or one record as a list of one; nothing when neither.
std::optional<std::vector<installRecord>> recordsFrom(const Json& v) {
  if (v.is_array()) {
    std::vector<installRecord> out;
    for (const auto& item : v) {
      auto r = recordFrom(item);
      if (!r) return std::nullopt;
      out.push_back(*r);
    }
    return out;
  }
  // Null counts as an empty list, so the plugin is kept with no records and later finds no
  // installation.
  if (v.is_null()) return std::vector<installRecord>{};
  if (auto r = recordFrom(v)) return std::vector<installRecord>{*r};
  return std::nullopt;
}

std::string rootJoin(std::string_view root, std::string_view rel) { return JoinPath(root, rel); }

// What one plugin's readers share while loadPluginHooks works on it. read and out are references
// into that call, so a PluginCtx must not outlive it; id and inst are copies.
struct PluginCtx {
  const FileReader& read;
  std::string id;
  installRecord inst;
  PluginHooks& out;

  HookSet base() const {
    HookSet s;
    s.Scope = std::string(kScopePlugin);
    s.ReadOnly = true;
    s.PluginID = id;
    s.PluginRoot = inst.InstallPath;
    s.PluginVersion = inst.Version;
    s.Exists = true;
    return s;
  }
  // Stamps scope and plugin on the error, so helpers such as parseErr needn't know the plugin.
  void error(LoadError e) {
    e.Scope = std::string(kScopePlugin);
    e.PluginID = id;
    out.errors.push_back(std::move(e));
  }
};

// Description and events of a set from a hooks object; the text of the
// failure when the hooks value is not an object.
bool fillFrom(HookSet& set, const oj::object& obj) {
  if (auto d = obj.get("description")) {
    if (auto v = json::Unmarshal(*d); v && v->is_string()) set.Description = v->get<std::string>();
  }
  std::string hooks;
  if (auto h = obj.get("hooks")) {
    hooks = *h;
  } else {
    // Without a "hooks" key the object itself is the event map: {"description": "x", "Stop":
    // [...]} is decoded as {"Stop": [...]}. The description is removed from a copy, since it is no
    // event.
    oj::object rest = obj;
    rest.del("description");
    hooks = oj::encodeCompact(rest);
  }
  auto decoded = decodeHooks(hooks);
  if (!decoded) return false;
  set.Events = std::move(decoded->events);
  set.EventOrder = std::move(decoded->order);
  return true;
}

const char* kHooksNotObject = "hooks 必须是对象(事件名 → matcher 组数组)";

void readHooksFile(PluginCtx& ctx, const std::string& path) {
  auto data = ctx.read(path);
  if (!data) {
    // Hook files are optional, so an absent one adds neither a set nor an error.
    if (Is(data.error(), ErrNotExist())) return;
    ctx.error(makeLoadError("read-failed", kScopePlugin, path, "读取失败:" + data.error().message(),
                            data.error().message()));
    return;
  }
  HookSet set = ctx.base();
  set.File = path;
  set.Hash = hashBytes(*data);
  const std::string_view body = oj::stripBOM(*data);
  // Syntax is checked first, so a later parseObject failure can be reported as a top level that
  // isn't an object.
  if (auto bad = oj::validateJSON(body)) {
    ctx.error(parseErr(kScopePlugin, path, body, *bad));
    return;
  }
  auto obj = oj::parseObject(body);
  if (!obj) {
    ctx.error(makeLoadError("not-object", kScopePlugin, path, "插件 hooks 文件的顶层必须是 JSON 对象"));
    return;
  }
  if (!fillFrom(set, *obj)) {
    ctx.error(makeLoadError("hooks-not-object", kScopePlugin, path, kHooksNotObject));
    return;
  }
  ctx.out.sets.push_back(std::move(set));
}

// The value may be a path string, an inline hooks object or an array mixing both; other kinds are
// ignored. Each usable item becomes its own HookSet, and a failing item doesn't stop the rest.
void readManifestHooks(PluginCtx& ctx, const std::string& manifestPath, std::string_view value) {
  const std::string standard = rootJoin(ctx.inst.InstallPath, "hooks/hooks.json");
  const std::string_view trimmed = oj::trimSpace(value);
  std::vector<std::string> items;
  if (trimmed.starts_with("[")) {
    auto arr = oj::parseArray(trimmed);
    if (!arr) return;
    items = *arr;
  } else {
    items.emplace_back(trimmed);
  }
  for (const auto& item : items) {
    const std::string_view t = oj::trimSpace(item);
    if (t.starts_with("\"")) {
      auto v = json::Unmarshal(t);
      if (!v || !v->is_string()) continue;
      std::string rel = v->get<std::string>();
      if (!ToLowerASCII(rel).ends_with(".json")) continue;
      if (rel.starts_with("./")) rel.erase(0, 2);
      const std::string path = rootJoin(ctx.inst.InstallPath, rel);
      // loadPluginHooks has already read the standard file. "./hooks/hooks.json" loses its "./",
      // joins to that same path and is skipped here, which keeps its hooks from being listed
      // twice.
      if (samePath(path, standard)) continue;
      readHooksFile(ctx, path);
    } else if (t.starts_with("{")) {
      auto obj = oj::parseObject(t);
      if (!obj) continue;
      HookSet set = ctx.base();
      set.File = manifestPath;
      if (!fillFrom(set, *obj)) {
        ctx.error(makeLoadError("hooks-not-object", kScopePlugin, manifestPath, kHooksNotObject));
        continue;
      }
      ctx.out.sets.push_back(std::move(set));
    }
  }
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) {
  // Letter case matters on this system's file systems.
  return samePathFor("linux", a, b);
}

PluginHooks loadPluginHooks(const FileReader& read, std::string_view pluginsRoot, std::string_view projectDir,
                            const EnabledPlugins& enabled) {
  PluginHooks out;
  const std::string recordPath = JoinPath(pluginsRoot, "installed_plugins.json");
  auto data = read(recordPath);
  if (!data) {
    if (!Is(data.error(), ErrNotExist())) {
      out.errors.push_back(makeLoadError("read-failed", kScopePlugin, recordPath,
                                         "读取插件安装记录失败:" + data.error().message(), data.error().message()));
    }
    return out;
  }
  const std::string_view body = oj::stripBOM(*data);
  if (auto bad = oj::validateJSON(body)) {
    out.errors.push_back(parseErr(kScopePlugin, recordPath, body, *bad));
    return out;
  }
  auto top = json::Unmarshal(body);
  if (!top || !top->is_object()) return out;
  auto plugins = top->find("plugins");
  if (plugins == top->end() || !plugins->is_object()) return out;

  std::vector<std::pair<std::string, std::vector<installRecord>>> ids;
  for (const auto& [id, v] : plugins->items()) {
    if (auto recs = recordsFrom(v)) ids.emplace_back(id, std::move(*recs));
  }
  // Sorted by ID so sets and errors come out in a fixed order whatever the record's order.
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [id, recs] : ids) {
    const installRecord* chosen = nullptr;
    // First choice is an installation made for the open project, by scope project or local with a
    // matching path. Records without an install path can't be read and are passed over.
    for (const auto& r : recs) {
      if (r.InstallPath.empty()) continue;
      if ((r.Scope == "project" || r.Scope == "local") && samePath(r.ProjectPath, projectDir)) {
        chosen = &r;
        break;
      }
    }
    if (!chosen) {
      // Otherwise the first record of another scope applies. A plugin installed only for other
      // projects ends up with none and is skipped.
      for (const auto& r : recs) {
        if (r.InstallPath.empty() || r.Scope == "project" || r.Scope == "local") continue;
        chosen = &r;
        break;
      }
    }
    if (!chosen) continue;
    PluginCtx ctx{read, id, *chosen, out};

    const std::string manifestPath = rootJoin(chosen->InstallPath, ".claude-plugin/plugin.json");
    std::optional<oj::object> manifest;
    // An unreadable manifest is passed over silently, while broken JSON is reported even for a
    // plugin that turns out to be disabled. Neither stops an enabled plugin's standard hooks file
    // from being read.
    if (auto m = read(manifestPath)) {
      const std::string_view mbody = oj::stripBOM(*m);
      if (auto bad = oj::validateJSON(mbody)) {
        ctx.error(parseErr(kScopePlugin, manifestPath, mbody, *bad));
      } else if (auto obj = oj::parseObject(mbody)) {
        manifest = std::move(*obj);
      } else {
        ctx.error(parseErr(kScopePlugin, manifestPath, mbody, obj.error()));
      }
    }
    // An entry in enabled wins, then a boolean defaultEnabled in the manifest; with neither the
    // plugin is on.
    bool on = true;
    if (auto it = enabled.find(id); it != enabled.end()) {
      on = it->second;
    } else if (manifest) {
      if (auto d = manifest->get("defaultEnabled")) {
        if (auto v = json::Unmarshal(*d); v && v->is_boolean()) on = v->get<bool>();
      }
    }
    if (!on) continue;
    readHooksFile(ctx, rootJoin(chosen->InstallPath, "hooks/hooks.json"));
    if (manifest) {
      if (auto h = manifest->get("hooks")) readManifestHooks(ctx, manifestPath, *h);
    }
  }
  // Stability matters: each plugin's standard file stays ahead of the sets from its manifest.
  std::stable_sort(out.sets.begin(), out.sets.end(),
                   [](const HookSet& a, const HookSet& b) { return a.PluginID < b.PluginID; });
  return out;
}

}  // namespace deck::hookstudio
