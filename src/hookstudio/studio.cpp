/*
 * Completes loaded snapshots and works out which settings file a scope is edited in. Load gathers
 * the sources from the studio's paths, reads them and hands the snapshot to finish, which adds the
 * machine's shells, the findings and the bridge state. targetPath answers with a path or a coded
 * error. The methods here are const and change no studio state.
 */
#include "hookstudio/studio.h"

#include "base/encoding.h"
#include "base/fmt.h"
#include "hookstudio/health.h"

namespace deck::hookstudio {

// Fix and Params are left out when empty; code and message are present in each error.
Json ToJson(const StudioError& e) {
  Json j{{"code", e.Code}, {"message", e.Message}};
  if (!e.Fix.empty()) j["fix"] = e.Fix;
  if (!e.Params.empty()) j["params"] = e.Params;
  return j;
}

Time Studio::now() const { return Now ? Now() : deck::Now(); }

// Blank input gives an empty string, which targetPath reports as project-required; " /p " is
// trimmed to "/p" before it is cleaned.
std::string Studio::cleanDir(std::string_view dir) const {
  const size_t b = dir.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = dir.find_last_not_of(" \t\r\n");
  return cleanPathFor(Env.GOOS, dir.substr(b, e - b + 1));
}

Snapshot Studio::Load(std::string_view projectDir) const {
  LoadSources src{.UserSettingsPath = UserSettingsPath, .ProjectDir = cleanDir(projectDir),
                  .ManagedSettingsPath = ManagedSettingsPath, .PluginsRoot = PluginsRoot,
                  .Layout = {.ProjectConfigDir = ProjectConfigDir, .Platform = Env.GOOS}};
  Snapshot snap = LoadWith(src, {}, {}, [this] { return now(); });
  finish(snap);
  return snap;
}

// Old issues are dropped first, so finishing a snapshot twice does not double them. The bridge
// check runs last, and a BridgeInstalled callback therefore sees the completed snapshot.
void Studio::finish(Snapshot& snap) const {
  snap.Platform = Env.GOOS;
  snap.ExePath = Env.ExePath;
  snap.GitBash = Env.GitBash();
  snap.PowerShell = Env.PowerShell();
  Annotate(snap, Env);
  snap.Issues.clear();
  for (const auto& i : Check(snap, Env)) snap.Issues.push_back(ToJson(i));
  snap.BridgeInstalled = bridgeInstalled(snap);
}

// Without a callback only the user scope counts, and a stale bridge handler is passed over while
// the search goes on.
bool Studio::bridgeInstalled(const Snapshot& snap) const {
  if (BridgeInstalled) return BridgeInstalled(snap);
  const HookSet* user = snap.Set(kScopeUser);
  if (!user) return false;
  for (const auto& [name, groups] : user->Events) {
    for (const auto& g : groups) {
      if (!g.Handlers) continue;
      for (const auto& h : *g.Handlers) {
        if (h.ManagedKind == "bridge" && !classifyManaged(h, Env.ExePath, Env).stale) return true;
      }
    }
  }
  return false;
}

// Exactly one of path and err is filled. Read-only and unknown scopes are refused before the
// project folder is looked at.
Studio::Target Studio::targetPath(std::string_view scope, std::string_view projectDir) const {
  const std::string s(scope);
  if (scope == kScopeUser) {
    if (UserSettingsPath.empty())
      return {{}, StudioError{"no-home", "找不到用户目录,无法确定用户级设置文件", "检查系统的用户目录设置", {}}};
    return {UserSettingsPath, std::nullopt};
  }
  if (scope == kScopePlugin) {
    return {{}, StudioError{"readonly-scope", "插件提供的 hooks 只读;要改请调整插件或在用户级写一份自己的",
                            "在「用户」作用域里新建一条 hook", {{"scope", s}}}};
  }
  if (scope == kScopeManaged) {
    return {{}, StudioError{"readonly-scope", "管理级设置由管理员下发,这里只能查看", "需要修改请联系管理员", {{"scope", s}}}};
  }
  if (scope != kScopeProject && scope != kScopeLocal)
    return {{}, StudioError{"invalid-scope", Sprintf("未知的作用域「%s」", scope), "", {{"scope", s}}}};
  const std::string dir = cleanDir(projectDir);
  if (dir.empty()) {
    return {{}, StudioError{"project-required", "改项目级或本地级 hooks 需要先选择项目目录", "在顶部选择或填写项目目录", {}}};
  }
  // An unset Stat counts as a missing folder.
  auto st = Env.Stat ? Env.Stat(dir) : Result<FileInfo>(Fail("no stat"));
  if (!st || !st->IsDir())
    return {{}, StudioError{"project-missing", "项目目录不存在:" + dir, "重新选择项目目录", {{"dir", dir}}}};
  const std::string base = JoinPath(dir, ProjectConfigDir);
  return {JoinPath(base, scope == kScopeProject ? "settings.json" : "settings.local.json"), std::nullopt};
}

// Eight random bytes give 16 characters. The result is empty when the random source fails, so a
// caller must check before using it as a key.
std::string newID() {
  auto bytes = RandomBytes(8);
  if (!bytes) return {};
  return HexEncode(*bytes);
}

}  // namespace deck::hookstudio
