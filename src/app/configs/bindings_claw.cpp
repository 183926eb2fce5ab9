// The claw-family tools' own settings from the front-end: restoring the
// originals, their initialisation command, and the disconnect the
// original-configuration view hands them to.
#include <nlohmann/json.hpp>

#include "app/configs/change_audit.h"
#include "app/configs/claw.h"
#include "app/configs/original_config.h"
#include "app/configs/register.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {

void to_json(nlohmann::ordered_json& j, const ClawRestoreFile& f) {
  j = {{"path", f.path}, {"restored", f.restored}};
  if (!f.undonePath.empty()) j["undonePath"] = f.undonePath;
  if (!f.error.empty()) j["error"] = f.error;
}
void from_json(const nlohmann::ordered_json& j, ClawRestoreFile& f) {
  f.path = j.value("path", std::string());
  f.restored = j.value("restored", false);
  f.undonePath = j.value("undonePath", std::string());
  f.error = j.value("error", std::string());
}
void to_json(nlohmann::ordered_json& j, const ClawRestoreResult& r) {
  j = {{"tool", r.tool}, {"success", r.success}, {"message", r.message}, {"files", r.files}};
}
void from_json(const nlohmann::ordered_json& j, ClawRestoreResult& r) {
  r.tool = j.value("tool", std::string());
  r.success = j.value("success", false);
  r.message = j.value("message", std::string());
  r.files = j.value("files", std::vector<ClawRestoreFile>{});
}

}  // namespace deck::clawcfg

namespace deck::bind {

template <>
struct TsRecord<clawcfg::ClawRestoreResult> {
  static constexpr std::string_view kName = "ClawRestoreResult";
  // The file record appears only inside this one, so it is declared here.
  static std::string Declaration() {
    return "export interface ClawRestoreFile {\n  path: string\n  restored: boolean\n  undonePath?: string\n"
           "  error?: string\n}\n\n"
           "export interface ClawRestoreResult {\n  tool: string\n  success: boolean\n  message: string\n"
           "  files: ClawRestoreFile[]\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

void markDisconnected(const std::string& tool) {
  if (const auto& set = GuardHooks().setConnected) (void)set(tool, false);
}

// No claw companion files: the snapshot taken before the first connect.
ToolConfigResult disconnectFromSnapshot(const std::string& tool) {
  ToolConfigResult res;
  res.tool = tool;
  const std::string base = gatewayBaseURL();
  const snapshot::Store* store = Core().snapshotStr.get();
  auto found = findOriginalSnapshot(store, tool, base);
  if (!found) {
    if (isToolBoundToGateway(tool, base)) {
      res.message = "找不到接入前的备份，Deck 没有改动这个工具的配置。下一步：" + clawcfg::clawRebuildHint(tool);
      return res;
    }
    markDisconnected(tool);
    res.success = true;
    res.message = "没有需要断开的内容：Deck 还没有改过这个工具的设置";
    return res;
  }
  if (auto cur = ReadToolConfig(tool); cur && cur->exists && !TrimSpace(cur->content).empty()) {
    if (auto r = store->Take(tool, kLabelPreRestore, cur->content); !r) {
      res.message = Sprintf("无法先备份当前配置，已取消还原（%v）。下一步：点「重试」", r.error());
      return res;
    }
  }
  if (auto r = WriteToolConfig(tool, found->content); !r) {
    res.message = Sprintf("还原失败：%v。下一步：关闭正在使用它的程序后点「重试」", r.error());
    return res;
  }
  markDisconnected(tool);
  res.success = true;
  res.message = Sprintf("已还原到接入前的配置（%s）", found->meta.CreatedAt);
  return res;
}

}  // namespace

ToolConfigResult disconnectClaw(const std::string& tool) {
  ToolConfigResult res;
  res.tool = tool;
  auto restored = clawcfg::RestoreClawConfig(tool);
  if (!restored) {
    res.message = Sprintf("无法还原配置：%v。下一步：点「重试」", restored.error());
    return res;
  }
  if (!restored->success) {
    res.message = restored->message;
    return res;
  }
  bool any = false;
  for (const auto& f : restored->files) any = any || f.restored;
  if (!any) return disconnectFromSnapshot(tool);
  markDisconnected(tool);
  res.success = true;
  res.message = restored->message;
  return res;
}

std::optional<ToolConfigResult> needsInitResult(const std::string& tool, const Error& err) {
  const auto* ni = err.As<clawcfg::ClawNeedsInitError>();
  if (!ni) return std::nullopt;
  ToolConfigResult res;
  res.tool = tool;
  res.success = true;
  res.message = "已写入，还需初始化：" + ni->Error();
  res.needsInit = true;
  res.initCommand = ni->InitCommand;
  return res;
}

Result<void> RegisterClawBindings(bind::BindingTable& table) {
  GuardHooks().disconnectClaw = [](const std::string& tool) -> Result<ToolConfigResult> {
    return disconnectClaw(tool);
  };
  GuardHooks().clawHasRestorePoint = [](const std::string& tool) { return clawcfg::ClawHasRestorePoint(tool); };
  if (auto r = table.Register(
          "GetClawInitCommand", [](std::string tool) -> Result<std::string> { return clawcfg::GetClawInitCommand(tool); },
          {"tool"});
      !r) {
    return r;
  }
  return table.Register(
      "RestoreClawConfig",
      [](std::string tool) -> Result<clawcfg::ClawRestoreResult> {
        auto r = clawcfg::RestoreClawConfig(tool);
        if (r) RecordToolChange(kToolDisconnectOp, {.tool = r->tool, .success = r->success, .message = r->message});
        return r;
      },
      {"tool"});
}

}  // namespace deck::app
