// Built-in terminals from the page: a core coding tool run interactively, or
// a short command that starts with one, each in a terminal session of the
// application's manager, its output sent as "terminal:data:<id>" and its end
// as "terminal:exit:<id>". Only commands of a narrow, checked form run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "terminal/terminal.h"

namespace deck::app {

class App;

// Replaceable steps of planning.
extern std::function<std::string()> termComSpec;  // the command interpreter of a Windows launch
extern std::function<std::string()> termOS;        // the system the plan is made for
extern std::function<Result<std::string>(std::string_view)> termLookPath;
extern std::function<std::string(std::string_view)> termProbeBrokenShim;

// The application's one manager, made on first use.
std::shared_ptr<terminal::Manager> terminalManager(App* app);
// Forgets the application's manager and closes every session it had; the
// first step of shutdown.
void closeAllTerminals(App* app);

bool termCommandAllowed(std::string_view command);
std::pair<std::string, std::vector<std::string>> termExec(std::string_view os, std::string_view comspec,
                                                          std::string_view resolved,
                                                          const std::vector<std::string>& args);
std::string termShimCmdLine(std::string_view os, std::string_view comspec, std::string_view resolved,
                            const std::vector<std::string>& args);

Result<terminal::Spec> planSession(std::string_view program, const std::vector<std::string>& args, std::string_view dir,
                                   int cols, int rows);
Result<terminal::Spec> planToolSession(std::string_view tool, int cols, int rows);
Result<terminal::Spec> planCommandSession(std::string_view command, std::string_view dir, int cols, int rows);

Result<std::string> TermStart(const std::string& tool, int cols, int rows);
Result<std::string> TermRunCommand(const std::string& command, const std::string& dir, int cols, int rows);
Result<void> TermAttach(const std::string& id);
Result<void> TermWrite(const std::string& id, const std::string& data);
Result<void> TermResize(const std::string& id, int cols, int rows);
Result<void> TermClose(const std::string& id);

}  // namespace deck::app
