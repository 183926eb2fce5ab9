// The tool registry's front-end methods: the whole catalogue with live
// detection results, a tool's official install command (shown or run in a
// terminal), launching a catalogue tool, and pointing a non-core tool at the
// local gateway through user environment variables, with the way back.
// Every outside operation is a replaceable function value with a working
// default, so tests substitute the catalogue, clock, PATH search, terminal,
// environment and its history, model and gateway sources.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "appreg/appreg.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"
#include "sysenv/sysenv.h"
#include "toolreg/catalog.h"
#include "toolreg/connect.h"
#include "toolreg/detect.h"

namespace deck::app {

struct ToolRegistryItem {
  toolreg::Tool tool{};
  toolreg::DetectResult detect{};
  bool is_new = false;
  bool is_core = false;
  std::string install_command{};
  bool can_install = false;
  bool can_connect = false;

  static constexpr std::string_view kTsName = "ToolRegistryItem";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("tool", &ToolRegistryItem::tool),
                      bind::Field("detect", &ToolRegistryItem::detect),
                      bind::Field("isNew", &ToolRegistryItem::is_new),
                      bind::Field("isCore", &ToolRegistryItem::is_core),
                      bind::Field("installCommand", &ToolRegistryItem::install_command),
                      bind::Field("canInstall", &ToolRegistryItem::can_install),
                      bind::Field("canConnect", &ToolRegistryItem::can_connect)};
  }
};

struct ToolRegistryCounts {
  int installed = 0;
  int available = 0;
  int new_ = 0;
  int eol = 0;

  static constexpr std::string_view kTsName = "ToolRegistryCounts";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("installed", &ToolRegistryCounts::installed),
                      bind::Field("available", &ToolRegistryCounts::available),
                      bind::Field("new", &ToolRegistryCounts::new_), bind::Field("eol", &ToolRegistryCounts::eol)};
  }
};

struct ToolRegistryView {
  std::vector<ToolRegistryItem> tools{};
  ToolRegistryCounts counts{};
  std::string checked_at{};  // RFC 3339
  std::string platform{};

  static constexpr std::string_view kTsName = "ToolRegistryView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("tools", &ToolRegistryView::tools), bind::Field("counts", &ToolRegistryView::counts),
                      bind::Field("checkedAt", &ToolRegistryView::checked_at),
                      bind::Field("platform", &ToolRegistryView::platform)};
  }
};

struct ToolConnectPlan {
  std::string tool_id{};
  std::string tool_name{};
  std::vector<toolreg::EnvAssignment> assignments{};
  std::string protocol{};
  std::string gateway_url{};
  std::string hint{};
  bool token_pending = false;
  bool shared_token = false;
  bool needs_terminal_restart = true;
  std::string model_env{};
  std::string default_model{};
  std::string model_prefix{};

  static constexpr std::string_view kTsName = "ToolConnectPlan";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("toolId", &ToolConnectPlan::tool_id),
                      bind::Field("toolName", &ToolConnectPlan::tool_name),
                      bind::Field("assignments", &ToolConnectPlan::assignments),
                      bind::Field("protocol", &ToolConnectPlan::protocol),
                      bind::Field("gatewayUrl", &ToolConnectPlan::gateway_url),
                      bind::Field("hint", &ToolConnectPlan::hint),
                      bind::Field("tokenPending", &ToolConnectPlan::token_pending),
                      bind::Field("sharedToken", &ToolConnectPlan::shared_token),
                      bind::Field("needsTerminalRestart", &ToolConnectPlan::needs_terminal_restart),
                      bind::Field("modelEnv", &ToolConnectPlan::model_env),
                      bind::Field("defaultModel", &ToolConnectPlan::default_model),
                      bind::Field("modelPrefix", &ToolConnectPlan::model_prefix)};
  }
};

struct ToolConnectResult {
  std::string tool_id{};
  std::vector<std::string> applied{};
  std::vector<std::string> rollback_ids{};
  std::vector<std::string> unchanged{};
  std::string hint{};
  bool incomplete = false;
  std::vector<std::string> missing{};

  static constexpr std::string_view kTsName = "ToolConnectResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("toolId", &ToolConnectResult::tool_id),
                      bind::Field("applied", &ToolConnectResult::applied),
                      bind::Field("rollbackIds", &ToolConnectResult::rollback_ids),
                      bind::Field("unchanged", &ToolConnectResult::unchanged),
                      bind::Field("hint", &ToolConnectResult::hint),
                      bind::Field("incomplete", &ToolConnectResult::incomplete),
                      bind::Field("missing", &ToolConnectResult::missing)};
  }
};

struct ToolRevertKept {
  std::string name{};
  std::vector<std::string> used_by{};

  static constexpr std::string_view kTsName = "ToolRevertKept";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &ToolRevertKept::name), bind::Field("usedBy", &ToolRevertKept::used_by)};
  }
};

struct ToolConnectRevertResult {
  std::string tool_id{};
  std::vector<std::string> reverted{};
  std::vector<ToolRevertKept> kept{};
  std::string hint{};

  static constexpr std::string_view kTsName = "ToolConnectRevertResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("toolId", &ToolConnectRevertResult::tool_id),
                      bind::Field("reverted", &ToolConnectRevertResult::reverted),
                      bind::Field("kept", &ToolConnectRevertResult::kept),
                      bind::Field("hint", &ToolConnectRevertResult::hint)};
  }
};

// Replaceable dependencies, with working defaults.
extern std::function<std::vector<toolreg::Tool>()> toolregCatalog;
extern std::function<Time()> toolregNow;
extern std::function<Result<std::string>(std::string_view name)> toolregLookPath;
extern std::function<Result<void>(std::string_view command_line, std::string_view cwd)> toolregSpawn;
extern std::function<Result<void>(std::string_view name, std::string_view value)> toolregSetEnv;
extern std::function<Result<std::vector<sysenv::RollbackEntry>>()> toolregListRollbacks;
extern std::function<Result<void>(std::string_view id)> toolregApplyRollback;
extern std::function<Result<std::string>(std::string_view name)> toolregGetEnv;
// The model a tool is given when none is asked for: the tool's own model of
// the endpoint settings, else their general model; "" without them.
extern std::function<std::string(std::string_view tool_id)> toolregToolModel;
// The gateway's address and whether tools may be pointed at it. With a
// gateway: its own address while it runs. Without one in this build: the
// configured port, else 19090, on localhost.
extern std::function<std::pair<std::string, bool>()> toolregGatewayAddress;
// The detector the list refreshes (the shared one by default).
extern std::function<toolreg::Detector&()> toolregDetector;
// The runner that finds a tool's executable for a launch.
extern std::function<std::shared_ptr<const toolreg::Runner>()> toolregBinaryRunner;
// The platform install and launch commands are chosen for.
extern std::string toolregPlatform;

// Front-end methods.
ToolRegistryView ToolRegistryList(bool force);
Result<std::string> ToolRegistryInstallCommand(std::string_view id);
Result<void> ToolRegistryInstall(std::string_view id);
Result<void> ToolRegistryLaunch(std::string_view id, std::string_view folder);
Result<ToolConnectPlan> ToolRegistryConnectPlan(std::string_view id);
Result<ToolConnectResult> ToolRegistryConnectApply(std::string_view id, std::string_view model);
Result<ToolConnectRevertResult> ToolRegistryConnectRevert(std::string_view id, const std::vector<std::string>& ids);

// Used by the connect flow and other features.
ToolRegistryView toolregBuildView(const std::vector<toolreg::Tool>& catalog, const toolreg::DetectMap& results,
                                  const Time& checked_at, std::string_view platform, const Time& now);
Result<toolreg::Tool> toolregLookup(std::string_view id);
Error toolregNoCommand(const toolreg::Tool& tool);
struct ResolvedBinary {
  std::string name;
  std::string path;
};
Result<ResolvedBinary> toolregResolveBinary(const toolreg::Tool& tool);
bool toolregSamePath(std::string_view a, std::string_view b);
Result<std::pair<std::string, toolreg::Tool>> toolregConnectable(std::string_view id);

std::optional<appreg::App> toolregFindApp(std::string_view id);
Result<std::optional<appreg::App>> toolregApp(std::string_view id, std::string_view name, std::string_view icon,
                                              bool create);
Result<std::optional<appreg::App>> toolregKeyApp(bool create, const toolreg::Tool& tool);
Result<std::string> toolregModel(std::string_view requested, const toolreg::Tool& tool);
std::string toolregEnvKey(const sysenv::RollbackEntry& entry);
std::optional<sysenv::RollbackEntry> toolregLatestWrite(std::string_view name,
                                                        const std::vector<sysenv::RollbackEntry>& history);
Result<std::string> toolregEffective(std::string_view name, const std::vector<sysenv::RollbackEntry>& history);
bool toolregIsConnected(const std::vector<sysenv::RollbackEntry>& history, const toolreg::Tool& tool);
std::vector<std::string> toolregDependents(std::string_view name, const std::vector<sysenv::RollbackEntry>& history,
                                           const toolreg::Tool& tool);
// What a connection's result tells about who sees the variables, true to
// the platform (toolregPlatform).
std::string toolregConnectHint();
std::string toolregFindRollback(const std::vector<std::string>& claimed, std::string_view name, std::string_view value);
std::optional<Error> toolregRevertIDs(const std::vector<std::string>& ids);
Result<int> toolregReleaseShared(std::string_view key_name, const std::vector<std::string>& requested,
                                 const toolreg::Tool& tool);

}  // namespace deck::app

namespace deck::bind {
template <>
struct TsRecord<toolreg::DetectResult> {
  static constexpr std::string_view kName = "DetectResult";
  static std::string Declaration() {
    return "export interface DetectResult {\n  installed: boolean\n  path: string\n  binary: string\n"
           "  version: string\n  configFound: boolean\n  error: string\n  checkedAt: string\n}\n";
  }
};
}  // namespace deck::bind
