#include "dlengine/engine/common.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::engine {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool TestMode() { return Env("KAVRA_DL_ENGINE_TEST") == "1"; }

Result<HostPort> ParseLoopbackAddr(std::string_view addr) {
  std::string host;
  std::string_view port;
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return Fail(Errorf("address %q has no port", addr));
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address %q has no port", addr));
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  bool loopback = false;
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) return Fail(Errorf("address %q is not a loopback address", addr));
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return Fail(Errorf("address %q has a bad port", addr));
    p = p * 10 + (c - '0');
  }
  if (port.empty() || p <= 0 || p > 65535) return Fail(Errorf("address %q has a bad port", addr));
  return HostPort{host, p};
}

Result<HostPort> ParseLoopbackWsURL(std::string_view url) {
  if (!url.starts_with("ws://")) return Fail(Errorf("address %q is not a ws:// address", url));
  std::string_view rest = url.substr(5);
  return ParseLoopbackAddr(rest.substr(0, rest.find('/')));
}

Result<std::optional<int>> LockFolder(const std::string& dir, const std::string& name) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  std::string path = JoinPath(dir, name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<int>();
    return Fail(ErrnoError("lock " + path, e));
  }
  return std::optional<int>(fd);
}

bool BearerOK(const platform::http::Request& req, std::string_view token) {
  if (token.empty()) return false;
  std::string auth = req.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!auth.starts_with(kPrefix)) return false;
  return ConstantTimeEqual(std::string_view(auth).substr(kPrefix.size()), token);
}

std::string LinkForLog(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  auto cut = rest.find_first_of("?#");
  out.append(rest.substr(0, cut));
  if (cut != std::string_view::npos) out.append("?\u2026");
  return out;
}

void Logf(std::string_view program, std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s [%.*s] %.*s\n", stamp, static_cast<int>(program.size()), program.data(),
               static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

void ServeRpc(platform::http::Request& req, platform::http::ResponseWriter& w, std::string_view token,
              const MethodTable& table, const std::function<void(const std::shared_ptr<Peer>&)>& on_peer,
              std::function<void(std::string_view)> on_frame) {
  if (!BearerOK(req, token)) return platform::http::WriteError(w, "unauthorized", 401);
  auto ws = platform::http::Upgrade(req, w);
  if (!ws) return;
  auto peer = Peer::Start(std::move(*ws), &table, {}, std::move(on_frame));
  if (on_peer) on_peer(peer);
  // The connection lives as long as this handler: a server shutdown ends both.
  while (!peer->WaitDone(std::chrono::seconds(1))) {
  }
}

void FrameLog::Add(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (frames_.size() >= 1000) frames_.erase(frames_.begin());
  frames_.emplace_back(frame);
}

Json FrameLog::List() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& f : frames_) out.push_back(f);
  return out;
}

std::string StrParam(const Json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Json> AnswerHello(const Json& params, std::string_view role, std::string_view service_name,
                         std::string_view instance_id, Json capabilities) {
  int min = kProtocolVersion, max = kProtocolVersion;
  if (params.is_object()) {
    if (auto it = params.find("minProtocolVersion"); it != params.end() && it->is_number_integer())
      min = it->get<int>();
    if (auto it = params.find("maxProtocolVersion"); it != params.end() && it->is_number_integer())
      max = it->get<int>();
  }
  if (min > kProtocolVersion || max < kProtocolVersion) {
    return Fail(NewRpcError(kServerError,
                            Sprintf("protocol %d-%d is not supported; this engine speaks %d", min, max, kProtocolVersion),
                            "protocolIncompatible"));
  }
  return Json{{"role", role},
              {"serviceName", service_name},
              {"serviceVersion", EngineVersion()},
              {"protocolVersion", kProtocolVersion},
              {"instanceId", instance_id},
              {"capabilities", std::move(capabilities)}};
}

std::string_view EngineVersion() {
#ifdef DECK_DL_ENGINE_VERSION
  return DECK_DL_ENGINE_VERSION;
#else
  return "dev";
#endif
}

void ExitNow(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void HandleStopSignals(std::function<void()> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(on_signal)] {
    int sig = 0;
    ::sigwait(&set, &sig);
    fn();
  }).detach();
}

}  // namespace deck::dlengine::engine
