#include "app/tools/register.h"
#include "app/tools/launch.h"

namespace deck::app {

Result<void> RegisterLaunchBindings(bind::BindingTable& table) {
  if (auto r = table.Register("LaunchToolInTerminal", [](std::string tool) { return LaunchToolInTerminal(tool); },
                              {"toolId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("LaunchToolInTerminalAt",
                              [](std::string tool, std::string cwd) { return LaunchToolInTerminalAt(tool, cwd); },
                              {"toolId", "cwd"});
      !r) {
    return r;
  }
  return table.Register("LaunchToolInTerminalInteractive",
                        [](std::string tool, std::string cwd) { return LaunchToolInTerminalInteractive(tool, cwd); },
                        {"toolId", "cwd"});
}

}  // namespace deck::app
