// What the Windows system calls return, turned into the profile's records.
// Kept as functions over plain inputs so they are the same wherever they run.
#include <arpa/inet.h>

#include "base/strings.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile {

std::string adapterKind(uint32_t ifType, std::string_view description) {
  const std::string d = ToLowerASCII(description);
  for (const char* w : {"tap-windows", "wintun", "wireguard", "tailscale", "zerotier", "openvpn", "clash", "meta tunnel",
                        "sing-tun", "v2ray"}) {
    if (Contains(d, w)) return "tunnel";
  }
  for (const char* w : {"hyper-v", "vmware", "virtualbox", "wsl", "vethernet", "docker", "virtual"}) {
    if (Contains(d, w)) return "virtual";
  }
  switch (ifType) {
    case 6:
      return "ethernet";
    case 24:
      return "loopback";
    case 53:
      return "virtual";
    case 71:
      return "wifi";
    case 131:
      return "tunnel";
    default:
      return "other";
  }
}

namespace {
uint32_t Le32(std::string_view b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
}  // namespace

int countCoreRecords(std::string_view buffer) {
  int count = 0;
  std::size_t off = 0;
  while (off + 8 <= buffer.size()) {
    const uint32_t size = Le32(buffer, off + 4);
    if (size == 0) break;
    ++count;
    off += size;
  }
  return count;
}

std::vector<Display> displaysFromDevices(const std::vector<WinDisplayDevice>& devices) {
  std::vector<Display> out;
  for (const auto& d : devices) {
    if (!(d.StateFlags & 1)) continue;  // not attached to the desktop
    Display x;
    x.Name = d.DeviceName;
    x.Adapter = d.DeviceString;
    x.Primary = (d.StateFlags & 4) != 0;
    if (d.HasSettings) {
      x.Width = d.Width;
      x.Height = d.Height;
      x.RefreshHz = d.Frequency;
    }
    out.push_back(std::move(x));
  }
  return out;
}

namespace {

constexpr uint16_t kWinAFInet = 2;
constexpr uint16_t kWinAFInet6 = 23;

struct SockAddr {
  bool v4 = false;
  std::string bytes;  // 4 or 16
};

// A SOCKADDR as bytes; nullopt when too short or of another family.
std::optional<SockAddr> ParseSockAddr(std::string_view b) {
  if (b.size() < 16) return std::nullopt;
  const uint16_t family = static_cast<uint16_t>(static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8));
  if (family == kWinAFInet) return SockAddr{true, std::string(b.substr(4, 4))};
  if (family != kWinAFInet6 || b.size() < 28) return std::nullopt;
  std::string a(b.substr(8, 16));
  bool mapped = a[10] == '\xFF' && a[11] == '\xFF';
  for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
  if (mapped) return SockAddr{true, a.substr(12, 4)};
  return SockAddr{false, a};
}

std::string Text(const SockAddr& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(s.v4 ? AF_INET : AF_INET6, s.bytes.data(), buf, sizeof buf);
  return buf;
}

// Windows shows fec0:0:0:ffff::1-3 when no IPv6 DNS server is configured.
bool isSiteLocalDNSPlaceholder(const SockAddr& s) {
  return !s.v4 && s.bytes.size() == 16 && static_cast<unsigned char>(s.bytes[0]) == 0xFE &&
         static_cast<unsigned char>(s.bytes[1]) == 0xC0;
}

}  // namespace

std::vector<Adapter> adaptersFromRecords(const std::vector<WinAdapterRecord>& chain) {
  std::vector<Adapter> out;
  for (const auto& r : chain) {
    Adapter a;
    a.Name = r.FriendlyName;
    a.Description = r.Description;
    a.DNSSuffix = r.DNSSuffix;
    a.Up = r.OperStatus == 1;
    a.HasGateway = r.Gateways > 0;
    a.Kind = adapterKind(r.IfType, r.Description);
    for (const auto& u : r.Unicast) {
      auto s = ParseSockAddr(u);
      if (!s) continue;
      if (s->v4) {
        a.IPv4 = true;
      } else if (isGlobalV6(s->bytes)) {
        a.IPv6Global = true;
      }
    }
    for (const auto& d : r.DNSServers) {
      auto s = ParseSockAddr(d);
      if (!s || isSiteLocalDNSPlaceholder(*s)) continue;
      a.DNSServers.push_back(Text(*s));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace deck::sysprofile
