#include <atomic>

#include "app/app.h"
#include "app/processes/register.h"

namespace deck::bind {

std::string TsRecord<process::ProcessInfo>::Declaration() {
  return R"(export interface CLIProcessInfo {
  pid: number
  tool: string
  command: string
  status: string
  memory: number
  since: string
  ppid?: number
  image?: string
  host?: string
  cwd: string
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

std::atomic<process::Monitor*> g_monitor{nullptr};

}  // namespace

process::Monitor& toolMonitor() {
  // Never destroyed: launch tasks may still report while the program exits.
  static process::Monitor* m = [] {
    auto* made = new process::Monitor();
    g_monitor.store(made);
    return made;
  }();
  return *m;
}

void stopToolMonitor() {
  if (auto* m = g_monitor.load()) m->StopAll();
}

Result<std::optional<std::vector<process::ProcessInfo>>> ListCLIProcesses() {
  auto rows = toolMonitor().ListCLIProcesses(ActiveAppContext());
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::vector<process::ProcessInfo>>();
  return std::optional(std::move(*rows));
}

bool ProcessListDegraded() {
  auto* m = g_monitor.load();
  return m != nullptr && m->ListDegraded();
}

// Only a process the listing shows as a tool: the page never ends anything else.
Result<void> KillCLIProcess(int pid) { return toolMonitor().KillListedProcess(ActiveAppContext(), pid); }

Result<std::string> LaunchTool(const std::string& tool, const std::vector<std::string>& args) {
  return toolMonitor().LaunchToolInDir(ActiveAppContext(), tool, args, "");
}

Result<std::vector<std::string>> GetToolOutput(const std::string& id, int lines) {
  return toolMonitor().GetOutput(id, lines);
}

ToolSessionResult GetToolSessionResult(const std::string& id) {
  auto r = toolMonitor().GetSessionResult(id);
  return ToolSessionResult{r.code, r.killed, r.found};
}

Result<void> StopToolSession(const std::string& id) { return toolMonitor().StopSession(id); }

Result<void> RegisterProcessesBindings(bind::BindingTable& table) {
  if (auto r = RegisterTerminalBindings(table); !r) return r;
  if (auto r = RegisterJobSuperviseBindings(table); !r) return r;
  if (auto r = table.Register("ListCLIProcesses", [] { return ListCLIProcesses(); }); !r) return r;
  if (auto r = table.Register("ProcessListDegraded", [] { return ProcessListDegraded(); }); !r) return r;
  if (auto r = table.Register("KillCLIProcess", [](int pid) { return KillCLIProcess(pid); }, {"pid"}); !r) return r;
  if (auto r = table.Register(
          "LaunchTool", [](const std::string& tool, const std::vector<std::string>& args) { return LaunchTool(tool, args); },
          {"tool", "args"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetToolOutput",
                              [](const std::string& id, int lines) { return GetToolOutput(id, lines); }, {"id", "lines"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetToolSessionResult", [](const std::string& id) { return GetToolSessionResult(id); }, {"id"});
      !r) {
    return r;
  }
  return table.Register("StopToolSession", [](const std::string& id) { return StopToolSession(id); }, {"id"});
}

}  // namespace deck::app
