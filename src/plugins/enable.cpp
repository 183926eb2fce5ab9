// Enable and disable per scope. The agent is asked first, with --scope; the
// flag is written into the scope's settings file directly when the agent has
// no scope option, or refuses because the plugin was declared at another
// scope. Either way the file is backed up first, and the backup survives
// only when the file really changed.
#include <mutex>

#include "plugins/backup.h"
#include "plugins/driver.h"
#include "plugins/ids.h"

namespace deck::plugins {

namespace {

constexpr std::string_view kNoScopeFlagMsg = "命令行工具不支持按作用域启停,已直接改写设置文件(改前已备份,可撤销)";
constexpr std::string_view kScopeMismatchMsg =
    "命令行只接受在声明这个插件的作用域或优先级更高的作用域启停,已改为直接写入这个作用域的设置文件(改前已备份,可撤销)。命令行原话:";

}  // namespace

OpResult CLI::writeEnabledDirect(std::string_view op, std::string_view path, std::string_view id, bool enabled,
                                 std::string_view fallback, std::string message) const {
  OpResult r;
  r.Op = std::string(op);
  r.Method = "settings";
  r.Fallback = std::string(fallback);
  r.Dir = Dir;
  if (auto w = writeEnabledPlugin(path, id, enabled); !w) {
    r.fail("failed", "open-file", "写入设置文件失败,原文件未改动:" + w.error().message());
    return r;
  }
  r.Success = true;
  r.Code = "ok";
  r.Message = std::move(message);
  return r;
}

OpResult CLI::SetEnabled(const Context& ctx, std::string_view id, std::string_view scope, bool enabled,
                         std::string_view userSettingsPath, std::string_view projectSettingsPath,
                         std::string_view localSettingsPath, std::string_view backupRoot) const {
  const std::string op = enabled ? "enable" : "disable";
  OpResult r;
  r.Op = op;
  if (!ValidPluginID(id)) {
    r.Method = "cli";
    r.fail("invalid", "", "插件编号不合法");
    return r;
  }
  std::string_view path;
  if (scope == kScopeUser) {
    path = userSettingsPath;
  } else if (scope == kScopeProject) {
    path = projectSettingsPath;
  } else if (scope == kScopeLocal) {
    path = localSettingsPath;
  } else {
    r.Method = "cli";
    r.fail("invalid", "", "作用域只能是用户级、项目级或本机项目级");
    return r;
  }
  if (path.empty()) {
    r.fail("invalid", "choose-project", "项目级与本机项目级需要先选择一个项目目录");
    return r;
  }
  if (Bin.empty() || !Run) {
    r.Method = "cli";
    r.fail("not-installed", "install-tool", "本机没有找到这个命令行工具,先到工具页安装它");
    return r;
  }

  // From the preview to the finalized backup nothing else may touch the
  // agent's files.
  std::lock_guard lock(pluginActionMu());
  auto preview = PreviewEnabledChange(scope, path, id, enabled);
  if (!preview) {
    r.Method = "settings";
    r.fail("failed", "open-file", preview.error().message());
    SettingsChange c;
    c.Scope = std::string(scope);
    c.Path = std::string(path);
    c.PluginID = std::string(id);
    c.After = enabled;
    r.Change = c;
    return r;
  }
  auto session = beginBackup(backupRoot, op, std::string(id) + " @ " + std::string(scope), {std::string(path)},
                             clock().Now());
  if (!session) {
    r.fail("failed", "retry", "改动前备份失败,没有做任何修改:" + session.error().message());
    return r;
  }
  const probe p = runProbe(ctx, {"plugin", op});
  if (!p.err.empty()) {
    session->discard();
    r.Method = "cli";
    r.fail("failed", "retry", "无法运行这个命令行工具:" + p.err);
    return r;
  }

  OpResult result;
  if (p.exists && p.flags.contains("--scope")) {
    result = exec(ctx, op, {"plugin", op}, {std::string(id), "--scope", std::string(scope)}, {}, true);
    if (!result.Success && result.Code == "failed" &&
        scopeMismatchText(result.Message + "\n" + result.Stdout + "\n" + result.Stderr)) {
      result = writeEnabledDirect(op, path, id, enabled, "scope-mismatch",
                                  std::string(kScopeMismatchMsg) + result.Message);
    }
  } else {
    result = writeEnabledDirect(op, path, id, enabled, "no-scope-flag", std::string(kNoScopeFlagMsg));
  }
  result.Change = *preview;
  if (result.Success || result.Method != "settings") {
    if (auto [backupID, err] = session->finalize(); !err) result.BackupID = backupID;
  } else {
    session->discard();
  }
  return result;
}

}  // namespace deck::plugins
