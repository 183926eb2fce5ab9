// The local ports that common proxy clients listen on, shared by the proxy
// detection, the connectivity diagnostic and the proxy-client manager.
#pragma once

#include <array>
#include <string_view>

namespace deck::proxyports {

struct Port {
  int Port;
  std::string_view Kind;      // client family; empty for generic rows
  std::string_view Label;     // shown to the user
  std::string_view Protocol;  // "mixed", "socks5" or "http"
};

inline constexpr std::array<Port, 10> WellKnown = {{
    {7890, "clash", "Clash (mixed)", "mixed"},
    {7891, "clash", "Clash (SOCKS5)", "socks5"},
    {7897, "clashverge", "Clash Verge (mixed)", "mixed"},
    {10808, "v2rayn", "v2rayN (SOCKS5)", "socks5"},
    {10809, "v2rayn", "v2rayN (HTTP)", "http"},
    {1080, "", "SOCKS5", "socks5"},
    {1087, "v2ray", "V2Ray (HTTP)", "http"},
    {2080, "singbox", "sing-box (mixed)", "mixed"},
    {8118, "", "HTTP proxy (Privoxy)", "http"},
    {8080, "", "HTTP proxy", "http"},
}};

}  // namespace deck::proxyports
