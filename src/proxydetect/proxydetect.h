// Finds proxies the machine already offers, as candidates for the upstream
// proxy: the proxy environment variables, the desktop's proxy setting, and
// proxy clients listening on well-known loopback ports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace deck::proxydetect {

struct DetectedProxy {
  std::string Source;  // "env", "system", or the port row's client name
  std::string Host;    // without brackets
  int Port = 0;
  std::string Type;  // "http" or "socks5"
  std::string URL;

  friend bool operator==(const DetectedProxy&, const DetectedProxy&) = default;
};

void to_json(nlohmann::ordered_json& j, const DetectedProxy& p);

// The desktop's proxy setting as a whole.
struct DesktopProxySetting {
  std::string mode;           // "none", "manual" or "auto"
  std::string server;         // manual: the per-protocol list form below ("" when no protocol has a host)
  std::string bypass;         // the hosts that go direct, ";"-separated
  std::string autoConfigURL;  // auto: the configuration script's address, "" to discover one
};

// The desktop's manual proxy setting, in the per-protocol list form
// "http=host:port;https=host:port;socks=host:port"; nullopt when the desktop
// has none or it is not in manual mode.
using SystemProxyReader = std::function<std::optional<std::string>()>;

struct Sources {
  // Empty: the GNOME setting (org.gnome.system.proxy) when readable.
  SystemProxyReader systemProxy;
  // The address a port probe dials for a well-known port; empty: 127.0.0.1.
  // Tests point the well-known ports at listeners of their own.
  std::function<std::string(int port)> dialAddress;
};

// Never fails; candidates in the order env, system, ports, without repeated URLs.
std::vector<DetectedProxy> DetectAll(const Sources& sources = {});

// A TCP connection to a numeric "host:port" opens within the time limit
// (closed again at once).
bool CanConnect(const std::string& hostport, int timeout_ms);

// Internal, exposed for tests.
std::optional<DetectedProxy> parseProxyURL(std::string_view raw, std::string_view source);
std::vector<DetectedProxy> parseWindowsProxyServer(std::string_view value);
std::vector<DetectedProxy> detectEnvVars();
std::vector<DetectedProxy> detectCommonPorts(const std::function<std::string(int port)>& dialAddress);
// The GNOME desktop's setting in the list form above.
std::optional<std::string> readGnomeProxy();
// The whole GNOME setting; nullopt when GSettings has no proxy schema.
std::optional<DesktopProxySetting> readGnomeProxySetting();

}  // namespace deck::proxydetect
