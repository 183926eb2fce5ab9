#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/processes/register.h"
#include "app/processes/terminal_front.h"
#include "app/tools/bindings_quarn.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "toolreg/catalog.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

std::string trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// From the last "." after the last separator, or empty.
std::string extOf(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return lower(std::string(path.substr(dot)));
}

bool isBatch(std::string_view path) {
  const std::string e = extOf(path);
  return e == ".bat" || e == ".cmd";
}

std::string interpreter(std::string_view comspec) { return comspec.empty() ? "cmd.exe" : std::string(comspec); }

class termSink final : public terminal::Sink {
 public:
  explicit termSink(App* app) : app_(app) {}
  void OnData(const std::string& id, std::string bytes) override {
    // The page gets text; bytes that are no UTF-8 show as replacement marks
    // rather than losing the whole chunk.
    std::string text = ValidUTF8(bytes) ? std::move(bytes) : ToValidUTF8(bytes, "\xEF\xBF\xBD");
    uiruntime::EventsEmit(ctx(), "terminal:data:" + id, text);
  }
  void OnExit(const std::string& id, int code, const std::optional<Error>& err) override {
    uiruntime::EventsEmit(ctx(), "terminal:exit:" + id,
                          uiruntime::Json{{"code", code}, {"error", err ? err->message() : std::string()}});
  }

 private:
  platform::shell::WindowContext ctx() const { return app_ ? app_->Context() : platform::shell::WindowContext(); }
  App* app_;
};

std::mutex g_mu;
std::map<App*, std::shared_ptr<terminal::Manager>>& managers() {
  static auto* m = new std::map<App*, std::shared_ptr<terminal::Manager>>();
  return *m;
}

Result<std::string> startPlan(Result<terminal::Spec> plan) {
  if (!plan) return Fail(plan.error());
  return terminalManager(ActiveApp())->Start(std::move(*plan));
}

}  // namespace

std::function<std::string()> termComSpec = [] {
  const char* v = std::getenv("ComSpec");
  return v ? trimmed(v) : std::string();
};
std::function<std::string()> termOS = [] { return std::string(toolreg::RuntimeOS()); };
std::function<Result<std::string>(std::string_view)> termLookPath = [](std::string_view n) {
  return lookPathFresh(n);
};
std::function<std::string(std::string_view)> termProbeBrokenShim = [](std::string_view b) {
  return probeBrokenShim(b);
};

std::shared_ptr<terminal::Manager> terminalManager(App* app) {
  std::lock_guard lk(g_mu);
  auto& m = managers()[app];
  if (!m) m = terminal::Manager::Make(std::make_shared<termSink>(app), terminal::startPty, std::chrono::seconds(30));
  return m;
}

void closeAllTerminals(App* app) {
  std::shared_ptr<terminal::Manager> m;
  {
    std::lock_guard lk(g_mu);
    auto it = managers().find(app);
    if (it == managers().end()) return;
    m = std::move(it->second);
    managers().erase(it);
  }
  m->CloseAll();
}

bool termCommandAllowed(std::string_view command) {
  const std::string c = trimmed(command);
  if (c.empty() || c.size() > 255) return false;
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); };
  if (!alnum(c[0])) return false;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (!alnum(c[i]) && std::string_view(" ._:/=@-").find(c[i]) == std::string_view::npos) return false;
  }
  return true;
}

std::pair<std::string, std::vector<std::string>> termExec(std::string_view os, std::string_view comspec,
                                                          std::string_view resolved,
                                                          const std::vector<std::string>& args) {
  if (os == "windows" && isBatch(resolved)) {
    std::vector<std::string> a{"/d", "/c", std::string(resolved)};
    a.insert(a.end(), args.begin(), args.end());
    return {interpreter(comspec), std::move(a)};
  }
  return {std::string(resolved), args};
}

std::string termShimCmdLine(std::string_view os, std::string_view comspec, std::string_view resolved,
                            const std::vector<std::string>& args) {
  if (os != "windows" || !isBatch(resolved) || resolved.find_first_of("&()^|<>@") == std::string_view::npos) return {};
  std::string line = "\"" + interpreter(comspec) + "\" /d /s /c \"\"" + std::string(resolved) + "\"";
  if (!args.empty()) line += " " + Join(args, " ");
  return line + "\"";
}

Result<terminal::Spec> planSession(std::string_view program, const std::vector<std::string>& args, std::string_view dir,
                                   int cols, int rows) {
  auto resolved = termLookPath(program);
  if (!resolved) {
    return Fail(Errorf("not-found: %s 还没装好，或刚装完还没被识别。请先安装，或点「重新检测」", program));
  }
  if (std::string msg = termProbeBrokenShim(program); !msg.empty()) return Fail(Errorf("broken-bin: %s", msg));
  const std::string os = termOS();
  if (os == "windows" && resolved->find('%') != std::string::npos && isBatch(*resolved)) {
    return Fail(Errorf("broken-bin: 工具所在的文件夹名里含有 %% 符号，内置终端无法安全启动它。请把它装到不含 %% 的位置后重试，或到系统终端里运行"));
  }
  const std::string comspec = termComSpec();
  auto [bin, argv] = termExec(os, comspec, *resolved, args);
  terminal::Spec s;
  s.Bin = std::move(bin);
  s.Args = std::move(argv);
  s.CmdLine = termShimCmdLine(os, comspec, *resolved, args);
  s.Env = launchChildEnv(program);
  s.Dir = std::string(dir);
  s.Cols = cols;
  s.Rows = rows;
  return s;
}

Result<terminal::Spec> planToolSession(std::string_view tool, int cols, int rows) {
  const std::string id = lower(trimmed(tool));
  auto it = launchTable().find(id);
  if (it == launchTable().end()) return Fail(Errorf("not-found: unknown tool %q", tool));
  if (id == "quarn") {
    if (auto err = quarnNeedConnectErr()) return Fail(*err);
  }
  std::vector<std::string> args;
  if (launchSkipPermissions && launchSkipPermissions()) args = it->second.Args;
  auto plan = planSession(it->second.Bin, args, launchDefaultCwd(), cols, rows);
  if (!plan) return plan;
  if (id == "quarn") {
    auto extra = quarnGatewayChildEnv();
    if (!plan->Env) plan->Env.emplace();
    plan->Env->insert(plan->Env->end(), extra.begin(), extra.end());
  }
  return plan;
}

Result<terminal::Spec> planCommandSession(std::string_view command, std::string_view dir, int cols, int rows) {
  const std::string c = trimmed(command);
  if (!termCommandAllowed(c)) {
    return Fail(Error("bad-command: 这条命令含有不能直接运行的字符。请复制它，到终端里手动运行"));
  }
  std::vector<std::string> words;
  for (std::size_t i = 0; i < c.size();) {
    while (i < c.size() && c[i] == ' ') ++i;
    std::size_t j = i;
    while (j < c.size() && c[j] != ' ') ++j;
    if (j > i) words.emplace_back(c.substr(i, j - i));
    i = j;
  }
  bool managed = false;
  for (const auto& [id, spec] : launchTable()) managed = managed || spec.Bin == words[0];
  if (!managed) return Fail(Errorf("bad-command: 「%s」不是 Deck 管理的工具，不能在这里运行", words[0]));
  std::string folder(trimmed(dir));
  if (!folder.empty()) {
    if (auto r = validateLaunchCwd(termOS(), folder); !r) return Fail(r.error());
  } else {
    folder = launchDefaultCwd();
  }
  return planSession(words[0], std::vector<std::string>(words.begin() + 1, words.end()), folder, cols, rows);
}

Result<std::string> TermStart(const std::string& tool, int cols, int rows) {
  return startPlan(planToolSession(tool, cols, rows));
}

Result<std::string> TermRunCommand(const std::string& command, const std::string& dir, int cols, int rows) {
  return startPlan(planCommandSession(command, dir, cols, rows));
}

Result<void> TermAttach(const std::string& id) { return terminalManager(ActiveApp())->Attach(id); }
Result<void> TermWrite(const std::string& id, const std::string& data) {
  return terminalManager(ActiveApp())->Write(id, data);
}
Result<void> TermResize(const std::string& id, int cols, int rows) {
  return terminalManager(ActiveApp())->Resize(id, cols, rows);
}
Result<void> TermClose(const std::string& id) { return terminalManager(ActiveApp())->Close(id); }

Result<void> RegisterTerminalBindings(bind::BindingTable& table) {
  if (auto r = table.Register("TermStart", [](const std::string& t, int c, int r) { return TermStart(t, c, r); },
                              {"tool", "cols", "rows"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "TermRunCommand",
          [](const std::string& cmd, const std::string& dir, int c, int r) { return TermRunCommand(cmd, dir, c, r); },
          {"command", "cwd", "cols", "rows"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TermAttach", [](const std::string& id) { return TermAttach(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("TermWrite", [](const std::string& id, const std::string& d) { return TermWrite(id, d); },
                              {"id", "data"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TermResize", [](const std::string& id, int c, int r) { return TermResize(id, c, r); },
                              {"id", "cols", "rows"});
      !r) {
    return r;
  }
  return table.Register("TermClose", [](const std::string& id) { return TermClose(id); }, {"id"});
}

}  // namespace deck::app
