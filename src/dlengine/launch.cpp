#include "dlengine/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "dlengine/errors.h"
#include "process/job.h"

extern char** environ;

namespace deck::dlengine {

namespace proc = platform::process;

namespace {

// Binds a loopback listener on port (0: any) and returns the bound port.
Result<int> listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("dlengine: socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError(Sprintf("dlengine: listen tcp 127.0.0.1:%d", port), e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

Result<int> pickFreePort() { return listenLoopback(0); }

bool probeBindFree(int port) { return port > 0 && port < 65536 && listenLoopback(port).has_value(); }

Result<ResolvedPort> resolvePort(int previous) {
  if (previous > 0 && probeBindFree(previous)) return ResolvedPort{previous, false};
  auto port = pickFreePort();
  if (!port) return Fail(port.error());
  return ResolvedPort{*port, previous > 0 && previous != *port};
}

Result<std::string> randomBase62(int n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(static_cast<size_t>(std::max(n, 0)));
  while (static_cast<int>(out.size()) < n) {
    auto bytes = RandomBytes(static_cast<size_t>(n) * 2);
    if (!bytes) return Fail(bytes.error());
    // Only bytes below 248 (4 * 62) keep the draw uniform.
    for (unsigned char b : *bytes) {
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (static_cast<int>(out.size()) == n) break;
    }
  }
  return out;
}

Result<std::string> generateAccessKey() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto key = randomBase62(40);
    if (!key) return Fail(key.error());
    bool letter = false, digit = false;
    for (char c : *key) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else {
        letter = true;
      }
    }
    if (letter && digit) return *key;
  }
  return Fail(deck::Error("dlengine: failed to generate a letter+digit access key after 8 attempts"));
}

StringMap mapProxySettings(const netproxy::Settings& s) {
  StringMap m{{"proxy_mode", "none"},     {"proxy_type", ""},     {"proxy_host", ""},
              {"proxy_port", ""},         {"proxy_username", ""}, {"proxy_password", ""},
              {"proxy_no_list", s.noProxy}};
  std::string_view raw = TrimSpace(s.url);
  if (!s.enabled || raw.empty()) return m;
  auto u = ParseURL(raw);
  if (!u || u->host.empty()) return m;
  std::string scheme = ToLowerASCII(u->scheme);
  std::string type;
  if (scheme == "http" || scheme == "https" || scheme == "socks5") {
    type = scheme;
  } else if (scheme == "socks5h") {
    type = "socks5";
  } else {
    return m;
  }
  m["proxy_mode"] = "manual";
  m["proxy_type"] = type;
  m["proxy_host"] = u->Hostname();
  m["proxy_port"] = u->Port();
  if (u->hasUser) {
    m["proxy_username"] = u->username;
    if (u->hasPassword) m["proxy_password"] = u->password;
  }
  return m;
}

StringMap fixedSeed() {
  return {{"bt_enabled", "false"},
          {"bt_enable_dht", "true"},
          {"bt_enable_upnp", "false"},
          {"bt_tracker_sub_enabled", "false"},
          {"ed2k_server_sub_enabled", "false"},
          {"ed2k_enable_upnp", "false"},
          {"ed2k_enable_kad", "false"},
          {"analytics_enabled", "false"},
          {"auto_check_update", "false"},
          {"auto_startup", "false"},
          {"cdn_multi_enabled", "0"},
          {"multi_nic_enabled", "0"},
          {"auto_resume_on_start", "true"}};
}

StringMap buildSeed(const netproxy::Settings& s) {
  StringMap seed = fixedSeed();
  for (auto& [k, v] : mapProxySettings(s)) {
    // Credentials reach the engine only through a live configuration patch.
    if (k == "proxy_username" || k == "proxy_password") continue;
    seed[k] = v;
  }
  return seed;
}

Result<void> writeSeed(const std::string& path, const StringMap& seed) {
  nlohmann::json j = nlohmann::json::object();  // std::map keeps the keys in byte order
  for (const auto& [k, v] : seed) j[k] = v;
  return atomicfile::WriteFile(path, j.dump(2), 0600);
}

std::string defaultSaveDir() {
  auto home = HomeDir();
  if (!home || home->empty()) return "";
  std::string config = Getenv("XDG_CONFIG_HOME").value_or("");
  if (config.empty() || config[0] != '/') config = JoinPath(*home, ".config");
  if (auto dirs = ReadFile(JoinPath(config, "user-dirs.dirs"))) {
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!HasPrefix(line, "XDG_DOWNLOAD_DIR=")) continue;
      std::string_view v = line.substr(17);
      if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
      v = v.substr(1, v.size() - 2);
      std::string dir;
      if (HasPrefix(v, "$HOME")) {
        dir = *home + std::string(v.substr(5));
      } else if (HasPrefix(v, "/")) {
        dir = std::string(v);
      } else {
        continue;
      }
      // "$HOME/" alone means the download folder is switched off.
      if (CleanPath(dir) != CleanPath(*home)) return CleanPath(dir);
    }
  }
  return JoinPath(*home, "Downloads");
}

bool ValidNmhPipe(std::string_view name) {
  static constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (!HasPrefix(name, kPrefix) || name.size() > 200) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty()) return false;
  for (unsigned char c : rest) {
    if (c == '\\' || c == '/' || c < 32 || c == 127) return false;
  }
  return true;
}

std::vector<std::string> buildAgentEnvFrom(const std::vector<std::string>& base, const Paths& paths, int agentPort,
                                           int daemonPort, const std::string& accessKey, const std::string& seedPath,
                                           const std::string& daemonBin, const std::string& lang,
                                           const std::string& pipe) {
  std::vector<std::string> env;
  for (const auto& e : base) {
    std::string_view name = nameOf(e);
    if (HasPrefix(name, "RAVOZIZU_") || HasPrefix(name, "FLUXCLOUD_")) continue;
    env.push_back(e);
  }
  auto add = [&](std::string_view name, const std::string& value) { env.push_back(std::string(name) + "=" + value); };
  add("RAVOZIZU_EMBEDDED_HOST", "kavra-deck");
  add("RAVOZIZU_BIND", Sprintf("127.0.0.1:%d", agentPort));
  add("RAVOZIZU_TOKEN", accessKey);
  add("RAVOZIZU_TOKEN_FORCE", "1");
  add("RAVOZIZU_AGENT_DATA_DIR", paths.AgentDataDir);
  add("RAVOZIZU_DATA_DIR", paths.EngineDataDir);
  add("RAVOZIZU_DAEMON_URL", Sprintf("ws://127.0.0.1:%d/rpc", daemonPort));
  if (!daemonBin.empty()) add("RAVOZIZU_DAEMON_BIN", daemonBin);
  if (std::string save = defaultSaveDir(); !save.empty()) add("RAVOZIZU_SAVE_DIR", save);
  if (!seedPath.empty()) add("RAVOZIZU_CONFIG_SEED", seedPath);
  add("RAVOZIZU_ANALYTICS", "off");
  // Update checks and the cloud service go nowhere: the host updates the engine.
  add("RAVOZIZU_UPDATE_BASE_URL", "http://127.0.0.1:9/");
  add("FLUXCLOUD_BASE_URL", "http://127.0.0.1:9/");
  add("RAVOZIZU_LANG", lang == "zh" || lang == "en" ? lang : "en");
  if (ValidNmhPipe(pipe)) add("RAVOZIZU_NMH_PIPE", pipe);
  add("RUST_LOG", "info");
  return env;
}

std::vector<std::string> buildAgentEnv(const Paths& paths, int agentPort, int daemonPort, const std::string& accessKey,
                                       const std::string& seedPath, const std::string& daemonBin,
                                       const std::string& lang, const std::string& pipe) {
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  return buildAgentEnvFrom(base, paths, agentPort, daemonPort, accessKey, seedPath, daemonBin, lang, pipe);
}

Result<void> assertLoopbackEnv(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(e).substr(0, eq);
    std::string_view value = std::string_view(e).substr(eq + 1);
    if (name == "RAVOZIZU_BIND" && !HasPrefix(value, "127.0.0.1:")) {
      return Fail(Errorf("dlengine: RAVOZIZU_BIND %q is not loopback-only", value));
    }
    if (name == "RAVOZIZU_DAEMON_URL" && !Contains(value, "127.0.0.1:")) {
      return Fail(Errorf("dlengine: RAVOZIZU_DAEMON_URL %q is not loopback-only", value));
    }
  }
  return {};
}

Result<proc::ExitStatus> spawnedProcess::Wait() {
  if (!child_) return Fail(deck::Error("dlengine: no process"));
  std::call_once(waitOnce_, [this] { waitErr_ = child_->Wait(); });
  return *waitErr_;
}

std::optional<proc::ExitStatus> spawnedProcess::TryWait() { return child_ ? child_->TryWait() : std::nullopt; }

Result<void> spawnedProcess::Kill() {
  if (!child_ || child_->pid() <= 0) return {};
  return child_->Signal(SIGKILL);
}

Result<std::unique_ptr<engineJob>> newEngineJob() {
  // The same kernel features the program's own job needs.
  if (auto made = process::createKillOnCloseJob(); !made) return Fail(made.error());
  return std::make_unique<engineJob>();
}

bool engineJob::closed() const {
  std::lock_guard l(mu_);
  return !open_;
}

Result<void> engineJob::Assign(const std::shared_ptr<proc::Child>& child) {
  if (!child) return {};
  std::lock_guard l(mu_);
  if (open_) members_.push_back(child);
  return {};
}

Result<void> engineJob::Terminate() {
  std::vector<std::shared_ptr<proc::Child>> live;
  {
    std::lock_guard l(mu_);
    for (auto& w : members_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  // Each member was started as the one program of its own kill-on-close
  // group: killing the tree takes its daemon and the daemon's children too.
  for (auto& c : live) c->KillTree();
  return {};
}

Result<void> engineJob::Close() {
  if (auto r = Terminate(); !r) return r;
  std::lock_guard l(mu_);
  open_ = false;
  members_.clear();
  return {};
}

namespace {

// Copies one output pipe of the agent into its sink until every writer is gone.
void pump(int fd, std::shared_ptr<rotatingFile> sink) {
  std::thread([fd, sink = std::move(sink)] {
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) (void)sink->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  }).detach();
}

}  // namespace

Result<std::unique_ptr<spawnedProcess>> platformStartAgent(const std::string& program,
                                                           const std::vector<std::string>& env,
                                                           const std::string& dir, engineJob* job,
                                                           std::shared_ptr<rotatingFile> out,
                                                           std::shared_ptr<rotatingFile> err) {
  proc::Command cmd;
  cmd.path = program;
  cmd.args = {"--server"};
  cmd.dir = dir;
  // Every repeated name would reach the child, and its getenv finds the
  // first: keep only the last entry of each name.
  std::vector<std::string> unique;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(nameOf(*it)).second) unique.push_back(*it);
  }
  cmd.env = std::vector<std::string>(unique.rbegin(), unique.rend());
  cmd.new_session = true;  // no controlling terminal; stdin is /dev/null
  proc::StartOptions so;
  so.stdout_to = out ? proc::Stdio::Pipe() : proc::Stdio::Null();
  so.stderr_to = err == out ? (out ? proc::Stdio::Stdout() : proc::Stdio::Null())
                            : (err ? proc::Stdio::Pipe() : proc::Stdio::Null());
  so.job = job != nullptr && !job->closed();
  auto started = proc::Child::Start(cmd, so);
  if (!started) return Fail(MakeError(kKindSpawn, "无法启动下载引擎进程", started.error()));
  std::shared_ptr<proc::Child> child = std::move(*started);
  if (out && child->stdout_fd() >= 0) pump(::dup(child->stdout_fd()), out);
  if (err && err != out && child->stderr_fd() >= 0) pump(::dup(child->stderr_fd()), err);
  if (job != nullptr) {
    Result<void> assigned = so.job ? job->Assign(child) : Result<void>(Fail(deck::Error("dlengine: job is closed")));
    if (!assigned && err) {
      (void)err->Write(Sprintf("[manager] warning: assigning agent pid %d to job object failed: %v\n", child->pid(),
                               assigned.error()));
    }
  }
  return std::make_unique<spawnedProcess>(std::move(child));
}

Result<std::unique_ptr<spawnedProcess>> startAgent(const std::string& program, const std::vector<std::string>& env,
                                                   const std::string& dir, engineJob* job,
                                                   std::shared_ptr<rotatingFile> out,
                                                   std::shared_ptr<rotatingFile> err) {
  if (auto ok = assertLoopbackEnv(env); !ok) {
    return Fail(MakeError(kKindEngineConfig, "引擎环境变量未通过回环校验", ok.error()));
  }
  return platformStartAgent(program, env, dir, job, std::move(out), std::move(err));
}

Result<void> writePidFile(const std::string& path, int pid) {
  auto f = OpenAppend(path, 0644);
  if (!f) return Fail(f.error());
  std::string text = std::to_string(pid);
  bool ok = ::ftruncate(f->fd, 0) == 0 && ::write(f->fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = errno;
  ::close(f->fd);
  if (!ok) return Fail(ErrnoError("dlengine: write " + path, e));
  return {};
}

std::optional<int> readPidFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  std::string_view s = TrimSpace(*data);
  int pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> processImagePath(int pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlink(Sprintf("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  if (HasSuffix(path, " (deleted)")) path.resize(path.size() - 10);
  return path;
}

}  // namespace deck::dlengine
