// The running AI tools in the application: the process's one tool monitor
// and the front-end methods that list the running tools, end one with its
// tree, and launch a tool headless with its output, stop and exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "jobsupervise/jobsupervise.h"
#include "process/listing.h"
#include "process/monitor.h"

namespace deck::bind {
template <>
struct TsRecord<process::ProcessInfo> {
  static constexpr std::string_view kName = "CLIProcessInfo";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// How a headless launch ended; found is false while it runs, and once the
// result was read.
struct ToolSessionResult {
  int code = 0;
  bool killed = false;
  bool found = false;
  static constexpr std::string_view kTsName = "ToolSessionResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("code", &ToolSessionResult::code), bind::Field("killed", &ToolSessionResult::killed),
                      bind::Field("found", &ToolSessionResult::found)};
  }
};

// The process's monitor: empty maps, the system's lister and killer; made on
// first use.
process::Monitor& toolMonitor();
// Ends every launch still running; called last at shutdown.
void stopToolMonitor();

Result<std::optional<std::vector<process::ProcessInfo>>> ListCLIProcesses();
bool ProcessListDegraded();
Result<void> KillCLIProcess(int pid);
Result<std::string> LaunchTool(const std::string& tool, const std::vector<std::string>& args);
Result<std::vector<std::string>> GetToolOutput(const std::string& id, int lines);
ToolSessionResult GetToolSessionResult(const std::string& id);
Result<void> StopToolSession(const std::string& id);

// The built-in terminals (terminal_front.h) and the job supervisor's methods,
// registered by RegisterProcessesBindings.
Result<void> RegisterTerminalBindings(bind::BindingTable& table);
Result<void> RegisterJobSuperviseBindings(bind::BindingTable& table);
// The process's one job supervisor, made on first use.
jobsupervise::Supervisor& appJobSupervisor();

Result<void> RegisterProcessesBindings(bind::BindingTable& table);

}  // namespace deck::app
