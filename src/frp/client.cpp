#include "frp/client.h"

#include <poll.h>
#include <re2/re2.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <span>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "frp/manager.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::frp {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the output copier may go on once the client has ended (something
// it started may hold the pipe).
constexpr auto kDrainLimit = std::chrono::seconds(2);

// The default Process: the child in its own group, its one output pipe
// copied into the launch request's writer by one copier thread.
class groupProc final : public Process {
 public:
  groupProc(std::unique_ptr<platform::process::Child> child, OutputFunc out)
      : child_(std::move(child)), out_(std::move(out)) {
    copier_ = std::thread([this] { copy(); });
  }
  ~groupProc() override {
    if (!waited_.load()) child_->KillTree();
    Release();
  }

  Result<void> Interrupt() override {
    if (waited_.load()) return {};
    child_->SignalTree(SIGTERM);
    return {};
  }
  Result<void> Kill() override {
    if (!waited_.load()) child_->KillTree();
    return {};
  }
  int PID() const override { return child_->pid(); }

  ExitResult Wait() override {
    std::call_once(once_, [this] {
      auto st = child_->Wait();
      {
        std::lock_guard lock(mu_);
        drainUntil_ = SteadyClock::now() + kDrainLimit;
      }
      if (copier_.joinable()) copier_.join();
      if (!st) {
        result_.code = -1;
        result_.err = st.error();
      } else {
        result_.code = st->exit_code;
      }
      waited_.store(true);
    });
    return result_;
  }

  void Release() override {
    std::lock_guard lock(releaseMu_);
    if (copier_.joinable()) {
      {
        std::lock_guard l(mu_);
        if (!drainUntil_) drainUntil_ = SteadyClock::now();
      }
      copier_.join();
    }
  }

 private:
  void copy() {
    const int fd = child_->stdout_fd();
    if (fd < 0) return;
    char buf[16384];
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (drainUntil_ && SteadyClock::now() >= *drainUntil_) return;
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      auto n = child_->ReadStdout(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return;
      if (out_) out_(std::string_view(buf, *n));
    }
  }

  std::unique_ptr<platform::process::Child> child_;
  OutputFunc out_;
  std::thread copier_;
  std::once_flag once_;
  std::atomic<bool> waited_{false};
  ExitResult result_;
  std::mutex mu_;
  std::mutex releaseMu_;
  std::optional<SteadyClock::time_point> drainUntil_;
};

std::string envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

const RE2& pemBeginRE() {
  static const RE2 re("-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----");
  return re;
}
const RE2& pemEndRE() {
  static const RE2 re("-----END [A-Z0-9 ]*PRIVATE KEY-----");
  return re;
}
const RE2& assignmentRE() {
  static const RE2 re("(?i)(token|password|passwd|secret)(\\s*[=:]\\s*)(\"[^\"]*\"|'[^']*'|\\S+)");
  return re;
}

// The first match of re in s at or after pos: (start, end).
std::optional<std::pair<size_t, size_t>> findIn(std::string_view s, size_t pos, const RE2& re) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const size_t start = static_cast<size_t>(m.data() - s.data());
  return std::pair{start, start + m.size()};
}

}  // namespace

Result<std::shared_ptr<Process>> platformLaunch(const LaunchSpec& spec) {
  platform::process::Command cmd;
  cmd.path = spec.Exe;
  cmd.args = spec.Args;
  cmd.env = spec.Env;
  cmd.dir = spec.Dir;
  platform::process::StartOptions so;
  so.stdout_to = platform::process::Stdio::Pipe();
  so.stderr_to = platform::process::Stdio::Stdout();
  auto child = platform::process::Child::Start(cmd, so);
  if (!child) return Fail(child.error());
  return std::shared_ptr<Process>(std::make_shared<groupProc>(std::move(*child), spec.Out));
}

std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name, bool foldCase) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view key(entry.data(), eq);
    if (key == name || (foldCase && EqualFoldASCII(key, name))) found = entry.substr(eq + 1);
  }
  return found;
}

std::vector<std::string> buildEnv(std::string_view goos, const std::vector<std::string>& env, std::string_view token) {
  static const std::vector<std::string_view> windowsNames = {
      "SystemRoot", "SystemDrive", "windir",       "ComSpec",      "PATH", "PATHEXT", "TEMP",
      "TMP",        "USERPROFILE", "LOCALAPPDATA", "APPDATA",      "ProgramData",     "NUMBER_OF_PROCESSORS",
      "PROCESSOR_ARCHITECTURE",    "OS"};
  static const std::vector<std::string_view> otherNames = {"HOME", "PATH", "TMPDIR"};
  const bool windows = goos == "windows";
  std::vector<std::string> out;
  for (std::string_view name : windows ? windowsNames : otherNames) {
    if (auto v = lookupEnv(env, name, windows)) out.push_back(std::string(name) + "=" + *v);
  }
  out.push_back(std::string(kAuthTokenEnv) + "=" + std::string(token));
  std::erase_if(out, [](const std::string& e) {
    const std::string name = envName(e);
    for (std::string_view p : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY"}) {
      if (EqualFoldASCII(name, p)) return true;
    }
    return false;
  });
  return out;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::pair<std::string, bool> redactPEMLine(std::string_view line, bool inBlock) {
  size_t bodyEnd = line.size();
  while (bodyEnd > 0 && (line[bodyEnd - 1] == '\n' || line[bodyEnd - 1] == '\r')) --bodyEnd;
  const std::string_view body = line.substr(0, bodyEnd);
  const std::string_view ending = line.substr(bodyEnd);
  const bool startedInside = inBlock;
  bool leftBlock = false;
  std::string out;
  size_t pos = 0;
  for (;;) {
    if (!inBlock) {
      auto m = findIn(body, pos, pemBeginRE());
      if (!m) {
        out.append(body.substr(pos));
        break;
      }
      out.append(body.substr(pos, m->first - pos));
      out += "<redacted>";
      pos = m->second;
      inBlock = true;
    } else {
      auto m = findIn(body, pos, pemEndRE());
      if (!m) break;
      pos = m->second;
      inBlock = false;
      leftBlock = true;
    }
  }
  // A line wholly inside a block shows nothing at all.
  if (startedInside && !leftBlock) return {"", inBlock};
  out.append(ending);
  return {out, inBlock};
}

std::string redactLine(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out(line);
  for (const auto& s : secrets) {
    if (s.size() >= 6) out = ReplaceAll(out, s, "<redacted>");
  }
  RE2::GlobalReplace(&out, assignmentRE(), "\\1\\2<redacted>");
  return out;
}

redactWriter::redactWriter(std::unique_ptr<logfile::Rotating> dst, std::vector<std::string> secrets,
                           std::function<void(const std::string&)> onLine)
    : dst_(std::move(dst)), secrets_(std::move(secrets)), onLine_(std::move(onLine)) {}

Result<size_t> redactWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("io: read/write on closed pipe"));
  partial_.append(data);
  size_t start = 0;
  for (;;) {
    const size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    auto r = emit(std::string_view(partial_).substr(start, nl + 1 - start));
    start = nl + 1;
    if (!r) {
      partial_.erase(0, start);
      return Fail(r.error());
    }
  }
  partial_.erase(0, start);
  if (partial_.size() > kPartialLineLimit) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (auto r = emit(line); !r) return Fail(r.error());
  }
  return data.size();
}

Result<void> redactWriter::emit(std::string_view line) {
  auto [kept, inside] = redactPEMLine(line, inPEM_);
  inPEM_ = inside;
  if (kept.empty() && !line.empty()) return {};
  std::string masked = redactLine(kept, secrets_);
  std::string bare = masked;
  while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
  if (onLine_) onLine_(bare);
  if (!dst_) return {};
  auto w = dst_->Write(masked);
  if (!w) return Fail(w.error());
  return {};
}

Result<void> redactWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::optional<Error> failure;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (auto r = emit(line); !r) failure = r.error();
  }
  if (dst_) {
    auto c = dst_->Close();
    if (!c && !failure) failure = c.error();
  }
  if (failure) return Fail(*failure);
  return {};
}

std::string cutRunes(std::string_view s, size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos)) + "…";
}

Error frpcFailure(std::string_view text) {
  const std::string low = ToLowerASCII(text);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (Contains(low, w)) return true;
    }
    return false;
  };
  if (any({"x509", "certificate", "tls: "})) {
    return userError("VPS 中继出示的证书没有通过校验,已拒绝连接",
                     "如果你刚重装过 VPS 或证书已过期,点「部署到 VPS」重新部署一次;否则不要继续,可能有人在冒充你的 VPS");
  }
  if (any({"authentication", "authorization", "token"})) {
    return userError("VPS 拒绝了隧道的认证令牌", "点「部署到 VPS」重新部署一次,让两端令牌一致");
  }
  if (any({"already", "conflict", "exist"})) {
    return userError("VPS 上这个域名/地址已经被另一条隧道占用", "关掉另一台电脑上的同名隧道,或换一个域名后重新部署");
  }
  if (any({"refused", "timeout", "dial", "no route", "i/o"})) {
    return userError("连不上 VPS 的中继端口 7000",
                     "确认 VPS 在线、frps 服务在运行,并在云厂商安全组放行 TCP 7000;必要时重新部署");
  }
  return userError("隧道注册失败:" + cutRunes(text, 300), "打开隧道日志查看完整原因;必要时重新部署");
}

std::string logTailSummary(const std::string& logPath) {
  auto lines = logfile::LastLines(logPath, 30, 32 * 1024);
  if (!lines) return "";
  std::vector<std::string> picked;
  for (const auto& l : *lines) {
    const std::string low = ToLowerASCII(l);
    if (Contains(low, "error") || Contains(low, "fail") || Contains(low, "[w]") || Contains(low, "[e]")) {
      picked.emplace_back(TrimSpace(l));
    }
  }
  if (picked.size() > 2) picked.erase(picked.begin(), picked.end() - 2);
  return cutRunes(Join(picked, " | "), 400);
}

}  // namespace deck::frp
