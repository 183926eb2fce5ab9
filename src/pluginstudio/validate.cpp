// The agent's own check of a generated folder (`plugin validate --json`),
// condensed to one line, and the commands a user types after a generation.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace proc = platform::process;

namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are read after the agent ended, for what its own
// children still write; they are killed with its group after that.
constexpr auto kDrainAfterExit = std::chrono::seconds(3);

// One stream of the child: what it sent, kept up to the cap in each buffer.
struct stream {
  int fd = -1;
  bool isStdout = false;
  size_t toStdout = 0;
  size_t toCombined = 0;
};

void take(std::string& buf, size_t& taken, std::string_view data) {
  if (taken >= kValidateOutputCap) return;
  std::string_view part = data.substr(0, kValidateOutputCap - taken);
  buf.append(part);
  taken += part.size();
}

// Reads what is there now; false once the stream ended.
bool drain(stream& s, ValidateRun& r) {
  char buf[1 << 15];
  for (;;) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view data(buf, static_cast<size_t>(n));
      if (s.isStdout) take(r.Stdout, s.toStdout, data);
      take(r.Combined, s.toCombined, data);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The agent's report, as far as the summary reads it; nullopt when the
// output is not such a report.
struct finding {
  std::string path;
  std::string message;
};

bool readFindings(const Json* list, std::vector<finding>& out) {
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const auto& f : *list) {
    if (f.is_null()) {
      out.push_back({});
      continue;
    }
    if (!f.is_object()) return false;
    finding x;
    for (auto [key, field] : {std::pair{"path", &x.path}, std::pair{"message", &x.message}}) {
      const Json* v = json::MemberValue(f, key);
      if (v == nullptr) continue;
      if (!v->is_string()) return false;
      *field = v->get<std::string>();
    }
    out.push_back(std::move(x));
  }
  return true;
}

bool readSection(const Json* section, std::vector<finding>& out) {
  if (section == nullptr) return true;
  if (!section->is_object()) return false;
  return readFindings(json::MemberValue(*section, "errors"), out) &&
         readFindings(json::MemberValue(*section, "warnings"), out);
}

std::optional<std::vector<finding>> readReport(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return std::nullopt;
  std::vector<finding> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::nullopt;
  if (!readSection(json::MemberValue(*doc, "manifest"), out)) return std::nullopt;
  if (const Json* contents = json::MemberValue(*doc, "contents")) {
    if (!contents->is_array()) return std::nullopt;
    for (const auto& c : *contents) {
      if (!readSection(c.is_null() ? nullptr : &c, out)) return std::nullopt;
    }
  }
  return out;
}

const RE2& tooOld() {
  static const RE2 re("(?i)unknown option|unrecognized option|unknown flag");
  return re;
}

// A folder as one word of a command line: in double quotes when it holds a
// space or a tab.
std::string quoted(const std::string& dir) {
  if (dir.find_first_of(" \t") == std::string::npos) return dir;
  return "\"" + dir + "\"";
}

}  // namespace

ValidateRun ExecValidateRunner(const Context& ctx, const std::string& command, const std::string& dir) {
  ValidateRun r;
  proc::Command cmd;
  cmd.path = command;
  cmd.args = {"plugin", "validate", dir, "--json"};
  // No controlling terminal: the agent cannot stop to ask anything.
  cmd.new_session = true;
  proc::StartOptions io;
  io.stdout_to = proc::Stdio::Pipe();
  io.stderr_to = proc::Stdio::Pipe();
  auto started = proc::Child::Start(cmd, io);
  if (!started) {
    r.Err = started.error();
    return r;
  }
  proc::Child& child = **started;
  stream streams[2] = {{child.stdout_fd(), true}, {child.stderr_fd(), false}};
  for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  bool open[2] = {true, true};
  std::optional<proc::ExitStatus> status;
  Clock::time_point drainUntil{};
  bool killed = false;
  for (;;) {
    if (!status) {
      // The context's end takes the agent and whatever it started.
      if (!killed && ctx.Done()) {
        child.KillTree();
        killed = true;
      }
      status = child.TryWait();
      if (status) drainUntil = Clock::now() + kDrainAfterExit;
    }
    if (status && ((!open[0] && !open[1]) || Clock::now() >= drainUntil)) break;
    pollfd fds[2];
    int idx[2] = {-1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      idx[i] = static_cast<int>(n);
      fds[n++] = {streams[i].fd, POLLIN, 0};
    }
    if (n == 0) {
      if (!status) (void)child.WaitFor(std::chrono::milliseconds(50));
      continue;
    }
    if (::poll(fds, n, 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (idx[i] >= 0 && fds[idx[i]].revents != 0) open[i] = drain(streams[i], r);
    }
  }
  r.ExitCode = status ? status->exit_code : -1;
  if (auto err = ctx.Err()) {
    r.Err = *err;
  } else if (status && !status->success()) {
    r.Err = deck::Error(status->String());
  }
  return r;
}

ValidateRunner& validationRunner() {
  static ValidateRunner runner = ExecValidateRunner;
  return runner;
}

std::chrono::milliseconds& validationTimeout() {
  static std::chrono::milliseconds limit{60000};
  return limit;
}

std::string buildValidateSummary(std::string_view stdoutText) {
  auto findings = readReport(stdoutText);
  if (!findings) return "";
  std::vector<std::string> pieces;
  for (const auto& f : *findings) {
    if (!f.path.empty()) {
      pieces.push_back(f.path + ": " + f.message);
    } else if (!f.message.empty()) {
      pieces.push_back(f.message);
    }
  }
  return Join(pieces, "; ");
}

Result<ValidateResult> Validate(const Context& ctx, const std::string& command, const std::string& dir) {
  ValidateResult out;
  if (command.empty()) {
    out.Skipped = true;
    out.Message = "未安装,跳过校验";
    return out;
  }
  const Context run = ctx.WithTimeout(validationTimeout());
  ValidateRun got = validationRunner()(run, command, dir);
  if (auto err = run.Err(); err && err->Is(ErrContextDeadlineExceeded())) {
    return Fail(newErr(kErrFailed, "校验超时", *err));
  }
  const bool failed = got.Err.has_value() || got.ExitCode != 0;
  out.Output = got.Combined;
  if (failed && RE2::PartialMatch(got.Combined, tooOld())) {
    out.Skipped = true;
    out.Message = "本机这个工具版本过旧,无法做 JSON 格式的校验,已跳过";
    return out;
  }
  if (!failed) {
    out.Passed = true;
    out.Message = "校验通过";
    out.Summary = buildValidateSummary(got.Stdout);
    return out;
  }
  if (got.ExitCode != 2) {
    out.Message = "校验没有通过,详情见输出";
    out.Summary = buildValidateSummary(got.Stdout);
    return out;
  }
  out.ToolError = true;
  out.Message = "校验工具本身出错(不是插件内容的问题),请重试或检查目录权限/路径长度";
  return out;
}

NextSteps BuildNextSteps(std::string_view command, std::string_view pluginName, std::string_view marketplaceName,
                         const GenerateResult& result) {
  const std::string cli = command.empty() ? "<cli>" : std::string(command);
  NextSteps n;
  if (!result.MarketplaceDir.empty()) {
    n.LocalAddMarketplace = Sprintf("%s plugin marketplace add %s", cli, quoted(result.MarketplaceDir));
    n.LocalInstall = Sprintf("%s plugin install %s@%s", cli, pluginName, marketplaceName);
    n.TeamAddMarketplace = Sprintf("%s plugin marketplace add <owner>/<repo>", cli);
    n.ResellerNote =
        "推送到团队的 Git 仓库后,把上面「团队安装」那条命令换成你仓库的 owner/repo "
        "发给客户或成员;经销商白标场景下,可以把这份说明和安装包一起分发。";
  } else {
    n.LocalInstall = Sprintf("%s --plugin-dir %s", cli, quoted(result.PluginDir));
    n.ResellerNote = "这是一个没有市场的单体插件目录,适合先自己试用;要分发给团队或客户,回到第 4 步打开「生成本地市场」。";
  }
  const std::string docs = "https://code.claude.com";
  for (const char* path : {"/docs/en/plugins/manifest-reference", "/docs/en/plugins/marketplace-reference",
                           "/docs/en/hooks", "/docs/en/plugins/loading", "/docs/en/plugins/cli-reference"}) {
    n.SourceURLs.push_back(docs + path);
  }
  return n;
}

}  // namespace deck::pluginstudio
