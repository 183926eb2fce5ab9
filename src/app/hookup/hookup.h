// Pointing the installed coding tools at the local gateway and taking them
// off it again, one tool or all at once, with a snapshot of every file first;
// the repair of a damaged main file, the environment check and its plain-text
// report. Every per-tool outcome is a ToolConfigResult; an error value means
// only that a needed service is missing.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "activity/activity.h"
#include "app/configs/original_config.h"
#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

// The tools the hookup covers, in the order every "all tools" pass walks them.
inline constexpr std::array<std::string_view, 8> gatewayToolIDs = {
    "quarn", "claude", "codex", "gemini", "picoclaw", "nullclaw", "zeroclaw", "openclaw"};

bool isClawTool(std::string_view tool);

struct FullSetupResult {
  bool gatewayStarted = false;
  int snapshotsTaken = 0;
  std::vector<ToolConfigResult> configResults{};
  std::string gatewayUrl{};
  std::vector<std::string> errors{};

  static constexpr std::string_view kTsName = "FullSetupResult";
  static constexpr auto Fields() {
    using P = FullSetupResult;
    return std::tuple{bind::Field("gatewayStarted", &P::gatewayStarted), bind::Field("snapshotsTaken", &P::snapshotsTaken),
                      bind::Field("configResults", &P::configResults), bind::Field("gatewayUrl", &P::gatewayUrl),
                      bind::Field("errors", &P::errors)};
  }
};

struct ToolSnapshotInfo {
  std::string id{};
  std::string tool{};
  std::string label{};
  std::string createdAt{};
  int64_t size = 0;

  static constexpr std::string_view kTsName = "ToolSnapshotInfo";
  static constexpr auto Fields() {
    using P = ToolSnapshotInfo;
    return std::tuple{bind::Field("id", &P::id), bind::Field("tool", &P::tool), bind::Field("label", &P::label),
                      bind::Field("createdAt", &P::createdAt), bind::Field("size", &P::size)};
  }
};

struct ToolDiagnostic {
  std::string tool{};
  bool installed = false;
  std::string version{};
  std::string path{};
  bool configExists = false;
  std::string healthStatus{};
  std::vector<std::string> healthIssues{};  // [] when none, never null
  bool gatewayBound = false;
  bool connected = false;
  std::string currentEndpoint{};
  std::string currentModel{};

  static constexpr std::string_view kTsName = "ToolDiagnostic";
  static constexpr auto Fields() {
    using P = ToolDiagnostic;
    return std::tuple{bind::Field("tool", &P::tool),
                      bind::Field("installed", &P::installed),
                      bind::Field("version", &P::version),
                      bind::Field("path", &P::path),
                      bind::Field("configExists", &P::configExists),
                      bind::Field("healthStatus", &P::healthStatus),
                      bind::Field("healthIssues", &P::healthIssues),
                      bind::Field("gatewayBound", &P::gatewayBound),
                      bind::Field("connected", &P::connected),
                      bind::Field("currentEndpoint", &P::currentEndpoint),
                      bind::Field("currentModel", &P::currentModel)};
  }
};

struct RuntimeDiagnostic {
  std::string id{};
  std::string name{};
  bool installed = false;
  std::string version{};
  bool required = false;

  static constexpr std::string_view kTsName = "RuntimeDiagnostic";
  static constexpr auto Fields() {
    using P = RuntimeDiagnostic;
    return std::tuple{bind::Field("id", &P::id), bind::Field("name", &P::name), bind::Field("installed", &P::installed),
                      bind::Field("version", &P::version), bind::Field("required", &P::required)};
  }
};

struct EnvironmentCheck {
  std::vector<ToolDiagnostic> tools{};
  std::vector<RuntimeDiagnostic> runtimes{};
  bool gatewayRunning = false;
  std::string gatewayUrl{};
  bool allToolsBound = true;
  int installedCount = 0;
  int boundCount = 0;

  static constexpr std::string_view kTsName = "EnvironmentCheck";
  static constexpr auto Fields() {
    using P = EnvironmentCheck;
    return std::tuple{bind::Field("tools", &P::tools),           bind::Field("runtimes", &P::runtimes),
                      bind::Field("gatewayRunning", &P::gatewayRunning), bind::Field("gatewayUrl", &P::gatewayUrl),
                      bind::Field("allToolsBound", &P::allToolsBound), bind::Field("installedCount", &P::installedCount),
                      bind::Field("boundCount", &P::boundCount)};
  }
};

// What the hookup needs of features that are not part of this build yet or
// that tests replace. An unset hook falls back as its comment says.
struct HookupHooks {
  // Opens an activity operation; unset: the running application's bus.
  std::function<std::optional<activity::Op>(std::string_view id, std::string_view zh, std::string_view en)> openOp;
  // A claw-family tool's "written, but run its own initialisation" outcome of
  // a configure error; unset: no error means that.
  std::function<std::optional<ToolConfigResult>(const std::string& tool, const Error& err)> needsInitResult;
  // The rebuild hint of a claw-family tool; unset: the hint without a command.
  std::function<std::string(const std::string& tool)> clawRebuildHint;
  // The agent settings' status-line state ("off", "ours", "other") and turning
  // the program's own line on without replacing another; unset: the step is skipped.
  std::function<Result<std::string>()> claudeStatusLineState;
  std::function<void()> enableClaudeStatusLine;
};
HookupHooks& Hookup();

// Hint of a claw-family tool without its own initialisation command.
inline constexpr std::string_view kClawGenericHint = "请先运行这个工具自带的初始化命令重建，或在工具页查看预览后手动调整";
inline constexpr std::string_view kSnapshotUnavailable = "快照服务不可用,为安全起见未改配置";

std::vector<ToolConfigResult> AutoConfigureToolsForGateway();
// Also called by the Tools page's guarded connect.
Result<ToolConfigResult> AutoConfigureToolForGateway(const std::string& tool);
FullSetupResult FullSetupForGateway();
// Sets each registered tool's connected flag to what its file says; the
// container runs it once at start-up as "sync-tool-status".
void SyncToolConnectionStatus();
Result<ToolConfigResult> DisconnectToolFromGateway(const std::string& tool);
std::vector<ToolConfigResult> DisconnectAllToolsFromGateway();
Result<std::vector<ToolSnapshotInfo>> ListToolSnapshots(const std::string& tool);
Result<ToolConfigResult> RestoreToolSnapshot(const std::string& tool, const std::string& id);

Result<ToolConfigResult> AutoFixToolConfig(const std::string& tool);
EnvironmentCheck RunEnvironmentCheck();
// The report text of a check, every line ending in a line break.
std::string FormatDiagnostics(const EnvironmentCheck& check);
std::string ExportDiagnostics();

Result<void> RegisterHookupBindings(bind::BindingTable& table);

}  // namespace deck::app
