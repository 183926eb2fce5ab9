#include "proxydetect/proxydetect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "proxyports/proxyports.h"

namespace deck::proxydetect {

namespace {

struct commonPort {
  int port;
  std::string source;
  std::string typ;
};

const std::vector<commonPort>& CommonPorts() {
  static const std::vector<commonPort> ports = [] {
    std::vector<commonPort> out;
    for (const auto& row : proxyports::WellKnown) {
      out.push_back({row.Port, std::string(row.Kind.empty() ? row.Label : row.Kind),
                     row.Protocol == "socks5" ? "socks5" : "http"});
    }
    return out;
  }();
  return ports;
}

struct indexedResult {
  size_t idx;
  std::optional<DetectedProxy> proxy;
};

}  // namespace

bool CanConnect(const std::string& hostport, int timeout_ms) {
  auto split = SplitHostPort(hostport);
  if (!split) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(split->first.c_str(), split->second.c_str(), &hints, &res) != 0 || !res) return false;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

void to_json(nlohmann::ordered_json& j, const DetectedProxy& p) {
  j = nlohmann::ordered_json{{"source", p.Source}, {"host", p.Host}, {"port", p.Port}, {"type", p.Type}, {"url", p.URL}};
}

std::optional<DetectedProxy> parseProxyURL(std::string_view raw, std::string_view source) {
  std::string text(TrimSpace(raw));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u) return std::nullopt;
  std::string host = u->Hostname(), port_text = u->Port();
  if (host.empty() || port_text.empty()) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 || port > 65535) return std::nullopt;
  std::string scheme = ToLowerASCII(u->scheme);
  std::string type = (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") ? "socks5" : "http";
  std::string prefix = type;
  if (type == "http" && (scheme == "http" || scheme == "https")) prefix = scheme;
  DetectedProxy out;
  out.Source = std::string(source);
  out.Host = host;
  out.Port = port;
  out.Type = type;
  out.URL = prefix + "://" + JoinHostPort(host, std::to_string(port));
  return out;
}

std::vector<DetectedProxy> parseWindowsProxyServer(std::string_view value) {
  std::vector<DetectedProxy> out;
  std::string_view v = TrimSpace(value);
  if (v.empty()) return out;
  if (v.find('=') == std::string_view::npos) {
    if (auto p = parseProxyURL("http://" + std::string(v), "system")) out.push_back(*p);
    return out;
  }
  std::set<std::string> seen;
  for (const auto& raw : Split(v, ";")) {
    std::string_view part = TrimSpace(raw);
    size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string key = ToLowerASCII(TrimSpace(part.substr(0, eq)));
    std::string addr(TrimSpace(part.substr(eq + 1)));
    std::string scheme = (key == "socks" || key == "socks5") ? "socks5" : "http";
    auto p = parseProxyURL(Sprintf("%s://%s", scheme, addr), "system");
    if (p && seen.insert(p->URL).second) out.push_back(*p);
  }
  return out;
}

std::vector<DetectedProxy> detectEnvVars() {
  std::vector<DetectedProxy> out;
  std::set<std::string> seen;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    std::string value = Getenv(name).value_or("");
    if (value.empty()) continue;
    auto p = parseProxyURL(value, "env");
    if (p && seen.insert(p->URL).second) out.push_back(*p);
  }
  return out;
}

std::vector<DetectedProxy> detectCommonPorts(const std::function<std::string(int)>& dialAddress) {
  const auto& ports = CommonPorts();
  // One probe per row; the collector owns the slots, the probes share only the queue.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<indexedResult> queue;
  std::vector<std::thread> probes;
  probes.reserve(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    probes.emplace_back([&, i] {
      const commonPort& row = ports[i];
      std::string addr = dialAddress ? dialAddress(row.port) : Sprintf("127.0.0.1:%d", row.port);
      indexedResult r{i, std::nullopt};
      if (CanConnect(addr, 1000)) {
        DetectedProxy p;
        p.Source = row.source;
        p.Host = "127.0.0.1";
        p.Port = row.port;
        p.Type = row.typ;
        p.URL = Sprintf("%s://127.0.0.1:%d", row.typ == "socks5" ? "socks5h" : "http", row.port);
        r.proxy = std::move(p);
      }
      std::lock_guard lock(mu);
      queue.push_back(std::move(r));
      cv.notify_one();
    });
  }
  std::vector<std::optional<DetectedProxy>> slots(ports.size());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() == ports.size(); });
    for (auto& r : queue) slots[r.idx] = std::move(r.proxy);
  }
  for (auto& t : probes) t.join();
  std::vector<DetectedProxy> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<DetectedProxy> DetectAll(const Sources& sources) {
  std::vector<DetectedProxy> out;
  std::set<std::string> seen;
  auto add = [&](std::vector<DetectedProxy> found) {
    for (auto& p : found) {
      if (seen.insert(p.URL).second) out.push_back(std::move(p));
    }
  };
  add(detectEnvVars());
  std::optional<std::string> system = sources.systemProxy ? sources.systemProxy() : readGnomeProxy();
  if (system) add(parseWindowsProxyServer(*system));
  add(detectCommonPorts(sources.dialAddress));
  return out;
}

}  // namespace deck::proxydetect
