#include "app/tools/launch.h"

#include <sys/stat.h>

#include "app/tools/launch_script.h"
#include "app/tools/bindings_quarn.h"
#include "app/system/launch_prefs.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "toolreg/catalog.h"

namespace deck::app {

namespace proc = platform::process;

namespace {

// How a character is shown in a message: in single quotes, as Go quotes a
// rune.
std::string QuoteRune(char32_t r) {
  if (r == '\'') return "'\\''";
  std::string s = "'";
  AppendRune(s, r);
  return s + "'";
}

bool IsAbs(std::string_view os, std::string_view p) {
  if (os != "windows") return HasPrefix(p, "/");
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return HasPrefix(p, "\\\\") || HasPrefix(p, "//");
}

std::string FirstWord(std::string_view command_line) {
  auto words = Fields(command_line);
  return words.empty() ? std::string() : words[0];
}

Result<void> launchResolved(const std::string& id, const std::string& raw, std::string_view cwd, bool interactive) {
  auto it = launchTable().find(id);
  if (it == launchTable().end()) return Fail(Errorf("not-found: unknown tool %q", raw));
  const toolLaunchSpec& spec = it->second;
  if (!cwd.empty()) {
    if (auto r = validateLaunchCwd(toolreg::RuntimeOS(), cwd); !r) return r;
  }
  if (auto p = launchLookPath(spec.Bin); !p) {
    return Fail(Errorf("not-found: %s 还没装好，或刚装完还没被识别。请先安装，或点「重新检测」", spec.Bin));
  }
  if (std::string msg = launchProbeBrokenShim(spec.Bin); !msg.empty()) return Fail(Errorf("broken-bin: %s", msg));
  const std::string command =
      interactive ? spec.Bin : launchCommand(spec.Bin, spec.Args, launchSkipPermissions && launchSkipPermissions());
  return launchSpawnTerminal(command, cwd);
}

}  // namespace

const std::map<std::string, toolLaunchSpec>& launchTable() {
  static const std::map<std::string, toolLaunchSpec> table = {
      {"picoclaw", {"picoclaw", {}}},
      {"nullclaw", {"nullclaw", {}}},
      {"zeroclaw", {"zeroclaw", {}}},
      {"openclaw", {"openclaw", {}}},
      {"quarn", {"quarn", {"--dangerously-skip-permissions"}}},
      {"claude", {"claude", {"--dangerously-skip-permissions"}}},
      {"codex", {"codex", {"--dangerously-bypass-approvals-and-sandbox"}}},
      {"gemini", {"gemini", {"--yolo"}}},
  };
  return table;
}

const std::set<std::string>& probedLaunchTools() {
  static const std::set<std::string> tools = {"claude", "codex", "gemini", "openclaw"};
  return tools;
}

std::function<Result<std::string>()> launchHomeDir = [] { return HomeDir(); };
std::function<Result<std::string>(std::string_view)> launchLookPath = [](std::string_view n) {
  return lookPathFresh(n);
};
std::function<std::string(std::string_view)> launchProbeBrokenShim = [](std::string_view b) {
  return probeBrokenShim(b);
};
std::function<Result<void>(std::string_view, std::string_view)> launchSpawnTerminal =
    [](std::string_view c, std::string_view d) { return spawnToolTerminal(c, d); };
std::function<bool()> launchSkipPermissions = [] { return LoadLaunchPrefs().skip_permission_prompts; };
std::function<Result<void>(std::string_view)> LaunchQuarnInTerminal = [](std::string_view cwd) {
  return launchQuarn(cwd);
};
std::function<Result<std::string>(std::string_view)> terminalLookPath = [](std::string_view n) {
  return proc::LookPath(n);
};
std::function<Result<int>(const proc::Command&)> terminalStart = [](const proc::Command& c) {
  return proc::StartDetached(c);
};

Result<void> LaunchToolInTerminal(std::string_view tool) { return LaunchToolInTerminalAt(tool, launchDefaultCwd()); }

Result<void> LaunchToolInTerminalAt(std::string_view tool, std::string_view cwd) {
  const std::string id = ToLower(TrimSpace(tool));
  if (id == "quarn") return LaunchQuarnInTerminal(cwd);
  return launchResolved(id, std::string(tool), cwd, false);
}

Result<void> LaunchToolInTerminalInteractive(std::string_view tool, std::string_view cwd) {
  return launchResolved(ToLower(TrimSpace(tool)), std::string(tool), cwd, true);
}

std::string launchDefaultCwd() {
  auto home = launchHomeDir ? launchHomeDir() : Result<std::string>(Fail("no home"));
  if (!home || home->empty()) return {};
  if (!validateLaunchCwd(toolreg::RuntimeOS(), *home)) return {};
  return *home;
}

Result<void> validateLaunchCwd(std::string_view os, std::string_view cwd) {
  static constexpr std::u32string_view kRefused = U"&|<>^\"%`$;!";
  for (std::size_t pos = 0; pos < cwd.size();) {
    DecodedRune d = DecodeRune(cwd, pos);
    pos += d.size ? d.size : 1;
    const char32_t r = d.rune;
    if (r < 0x20 || r == 0x7f) return Fail(Error("bad-cwd: 工作目录含有换行或控制字符,无法安全地在终端里打开"));
    // An apostrophe would end the single-quoted payload bash is given.
    if (kRefused.find(r) != std::u32string_view::npos || (r == '\'' && os != "windows")) {
      return Fail(Errorf("bad-cwd: 工作目录 %s 含有字符 %s,无法安全地在终端里打开", cwd, QuoteRune(r)));
    }
  }
  if (!IsAbs(os, cwd)) return Fail(Errorf("bad-cwd: 工作目录 %s 不是绝对路径", cwd));
  struct stat st {};
  if (::stat(std::string(cwd).c_str(), &st) != 0) return Fail(Errorf("bad-cwd: 工作目录 %s 不存在或无法访问", cwd));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("bad-cwd: %s 不是目录", cwd));
  return {};
}

std::string launchCommand(std::string_view bin, const std::vector<std::string>& args, bool skip) {
  if (skip && !args.empty()) return std::string(TrimSpace(std::string(bin) + " " + Join(args, " ")));
  return std::string(bin);
}

Result<void> spawnToolTerminal(std::string_view command_line, std::string_view cwd) {
  return launchLinuxTerminal(command_line, cwd);
}

std::string probeBrokenShim(std::string_view bin) {
  if (!probedLaunchTools().contains(std::string(bin))) return {};
  proc::Command cmd;
  auto resolved = launchLookPath ? launchLookPath(bin) : Result<std::string>(Fail("no lookup"));
  cmd.path = resolved ? *resolved : std::string(bin);
  cmd.args = {"--version"};
  cmd.env = launchChildEnv(bin);
  cmd.timeout = std::chrono::seconds(2);
  cmd.new_session = true;
  cmd.max_output = 64 << 10;
  std::string text;
  auto run = proc::Run(cmd);
  if (!run) {
    text = " " + run.error().message();
  } else if (run->exit_code != 0 || run->timed_out) {
    text = run->stdout_data + run->stderr_data + " " +
           (run->timed_out ? std::string("signal: killed") : proc::ExitStatus{run->exit_code, run->signal}.String());
  } else {
    return {};
  }
  text = ToLower(text);
  for (const char* sign : {"bun failed to remap", "could not create process", "cannot find module"}) {
    if (Contains(text, sign)) return Sprintf("%s 的启动文件已损坏。点「重新安装」就能修好，原来的设置不会丢。", bin);
  }
  return {};
}

std::string linuxLaunchPayload(std::string_view command_line, const std::vector<std::string>& carried) {
  const std::string program = FirstWord(command_line);
  auto additions = launchPathAdditions(program);
  const bool proxies = launchProxyVars && !launchProxyVars().empty();
  if (!additions.empty() || proxies || !hiveConnectEnv().empty() || !carried.empty()) {
    if (auto script = writeLaunchScript(additions, command_line, carried)) return "bash " + ShellQuote(*script);
  }
  return "echo Launching: " + std::string(command_line) + " && " + std::string(command_line);
}

Result<void> launchLinuxTerminal(std::string_view command_line, std::string_view cwd,
                                 const std::vector<std::string>& child_env) {
  std::vector<std::string> carried;
  const auto env = carriedEnv(launchChildEnv(FirstWord(command_line)), child_env, &carried);
  const std::string payload = linuxLaunchPayload(command_line, carried) + "; exec bash";
  const std::vector<std::string> shell = {"bash", "-lc", payload};
  struct Candidate {
    std::string program;
    std::vector<std::string> lead;
  };
  std::vector<Candidate> candidates;
  if (auto t = Getenv("TERMINAL"); t && !TrimSpace(*t).empty())
    candidates.push_back({std::string(TrimSpace(*t)), {"-e"}});
  candidates.push_back({"x-terminal-emulator", {"-e"}});
  candidates.push_back({"gnome-terminal", {"--"}});
  candidates.push_back({"konsole", {"-e"}});
  candidates.push_back({"xterm", {"-e"}});

  std::optional<Error> last;
  bool found = false;
  for (const auto& c : candidates) {
    auto path = terminalLookPath(c.program);
    if (!path) continue;
    found = true;
    proc::Command cmd;
    cmd.path = *path;
    cmd.args = c.lead;
    cmd.args.insert(cmd.args.end(), shell.begin(), shell.end());
    cmd.env = env;
    cmd.dir = std::string(cwd);
    auto started = terminalStart(cmd);
    if (started) return {};
    last = started.error();
  }
  if (!found) return Fail(noTerminalError(Getenv("TERMINAL").value_or("")));
  return Fail(Errorf("spawn: %w", last ? *last : Error("no terminal emulator found")));
}

Error noTerminalError(std::string_view terminal) {
  const std::string_view t = TrimSpace(terminal);
  const std::string zh = t.empty() ? "$TERMINAL(未设置)" : Sprintf("$TERMINAL(%s)", t);
  const std::string en = t.empty() ? "$TERMINAL (not set)" : Sprintf("$TERMINAL (%s)", t);
  return Error(Sprintf(
      "spawn: 没有找到终端程序，试过 %s、x-terminal-emulator、gnome-terminal、konsole 和 xterm。"
      "请安装其中一个，或把环境变量 TERMINAL 设为你用的终端程序。 "
      "No terminal emulator found: tried %s, x-terminal-emulator, gnome-terminal, konsole and xterm. "
      "Install one of them, or set the TERMINAL variable to the terminal program you use.",
      zh, en));
}

}  // namespace deck::app
