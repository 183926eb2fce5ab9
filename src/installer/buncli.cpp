#include "installer/buncli.h"

#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/pkgupdate.h"
#include "platform/process/process.h"
#include "runtimepaths/runtimepaths.h"

extern char** environ;

namespace deck::installer {

namespace process = platform::process;

namespace {

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

BunRun runProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit, bool managed_env) {
  std::optional<std::vector<std::string>> env;
  if (managed_env) env = runtimepaths::ManagedNodeEnv(processEnv());
  return runProgramEnv(ctx, program, args, limit, std::move(env));
}

std::vector<std::string> currentEnv() { return processEnv(); }

BunRun runProgramEnv(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit, std::optional<std::vector<std::string>> env) {
  process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.new_session = true;
  cmd.cancel = ctx.token();
  auto left = ctx.Remaining();
  cmd.timeout = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
  if (left && (cmd.timeout.count() == 0 || *left < cmd.timeout)) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  cmd.wait_delay = std::chrono::seconds(2);
  BunRun out;
  auto r = process::Run(cmd);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.output = r->stdout_data + r->stderr_data;
  if (r->timed_out) {
    out.err = left && *left <= cmd.timeout ? ErrContextDeadlineExceeded() : Error("timed out");
  } else if (r->canceled) {
    out.err = ErrContextCanceled();
  } else if (r->exit_code != 0) {
    out.err = r->signal ? Errorf("signal: %d", r->signal) : Errorf("exit status %d", r->exit_code);
  }
  return out;
}

std::vector<std::string> bunArgs(BunUse use, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  switch (use) {
    case BunUse::kVersion:
      out = {"--version"};
      break;
    case BunUse::kInstall:
      out = {"install", "-g"};
      break;
    case BunUse::kAddOpenClaw:
      out = {"add", "-g", "--trust", "openclaw@latest"};
      break;
    case BunUse::kRemove:
      out = {"uninstall", "-g"};
      break;
    case BunUse::kListGlobal:
      out = {"pm", "ls", "-g"};
      break;
    case BunUse::kRunScript:
      out = args;
      out.push_back("--version");
      return out;
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::chrono::milliseconds bunLimit(BunUse use) {
  switch (use) {
    case BunUse::kVersion:
      return std::chrono::seconds(20);
    case BunUse::kListGlobal:
      return std::chrono::seconds(5);
    case BunUse::kRunScript:
      return std::chrono::seconds(3);
    default:
      return std::chrono::seconds(300);
  }
}

bool bunUsesManagedEnv(BunUse use) { return use == BunUse::kInstall || use == BunUse::kAddOpenClaw; }

BunRun runBun(const Context& ctx, const std::string& bun, BunUse use, const std::vector<std::string>& args) {
  return runProgram(ctx, bun, bunArgs(use, args), bunLimit(use), bunUsesManagedEnv(use));
}

RunCmdFn runCmd = [](const Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) -> Result<std::string> {
  auto r = runProgram(ctx, program, args, std::chrono::milliseconds(0), true);
  if (r.err) return Fail(Errorf("%w（输出: %s）", *r.err, r.output));
  return r.output;
};

std::function<std::string(const Context&, const std::string&)> versionOf = [](const Context& ctx,
                                                                             const std::string& exe) {
  auto r = runProgram(ctx, exe, {"--version"}, std::chrono::seconds(10), false);
  if (r.err) return std::string();
  std::string v = extractVersion(r.output);
  return v == "unknown" ? std::string() : v;
};

std::function<Result<std::string>(std::string_view)> lookPath = [](std::string_view name) {
  return process::LookPath(name);
};

std::function<Result<std::string>()> userHomeDir = [] { return HomeDir(); };

std::string extractVersion(std::string_view output) {
  static const std::regex re("[0-9]+\\.[0-9]+\\.[0-9]+");
  std::string text(TrimSpace(output));
  std::smatch m;
  if (std::regex_search(text, m, re)) return m.str();
  return "unknown";
}

std::string ClassifyOrigin(std::string_view path) {
  if (path.empty()) return "unknown";
  std::string text = ToLowerASCII(ReplaceAll(path, "\\", "/"));
  if (auto real = ResolveLinks(path)) text += "|" + ToLowerASCII(ReplaceAll(*real, "\\", "/"));
  if (has(text, "/.bun/bin/") || has(text, "/.bun/install/global/")) return "bun";
  if (has(text, "/appdata/roaming/npm/") || has(text, "/node_modules/") || has(text, "/kavra-deck/runtime/node")) {
    return "npm";
  }
  if (has(text, "/.local/bin/claude") || has(text, "/.local/share/claude/")) return "native";
  if (isNpmShim(path)) return "npm";
  return "unknown";
}

}  // namespace deck::installer
