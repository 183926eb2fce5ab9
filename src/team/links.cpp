// Invite links: created after the public-link risk notice was acknowledged,
// listed, revoked, judged usable, and shown on the join page; and the
// addresses under which members reach the front door (the captain's private
// LAN addresses, real adapters before virtual ones, or the one public URL of
// a tunnel or Tailscale reach).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"
#include "team/service.h"

namespace deck::team {

namespace {

constexpr int64_t kMaxExpiryHours = 8760;
constexpr double kFallbackQuotaUSD = 0.5;

// The adapters that are not a real network card, by the words their names
// carry on Windows and on Linux.
constexpr std::array<std::string_view, 21> kVirtualMarkers = {
    "vethernet", "vmware", "virtualbox", "vbox", "wsl",   "hyper-v", "loopback",
    "docker",    "tap",    "tun",        "zerotier", "tailscale", "npcap", "bluetooth",
    "veth",      "virbr",  "br-",        "lxc",  "lxd",  "vboxnet", "vmnet",
};

// The four bytes of an IPv4 address or of an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> v4Of(std::string_view ip) {
  const std::string s(TrimSpace(ip));
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    const uint8_t* b = a6.s6_addr;
    for (int i = 0; i < 10; ++i) {
      if (b[i] != 0) return std::nullopt;
    }
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

bool isLoopbackIP(std::string_view ip) {
  if (auto v4 = v4Of(ip)) return (*v4)[0] == 127;
  const std::string s(TrimSpace(ip));
  in6_addr a6{};
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

// Standard base32, lower case, without padding.
std::string base32Lower(std::string_view data) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string normCode(std::string_view code) { return ToLowerASCII(TrimSpace(code)); }

std::optional<Error> linkUsable(const std::optional<teamapi::Link>& link, const Time& now) {
  if (!link || link->Revoked) return teamapi::ErrLinkNotFound();
  if (!link->ExpiresAt.IsZero() && !now.Before(link->ExpiresAt)) return teamapi::ErrLinkExpired();
  if (link->MaxJoins > 0 && link->Joins >= link->MaxJoins) return teamapi::ErrLinkFull();
  return std::nullopt;
}

bool isVirtualIface(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  return std::any_of(kVirtualMarkers.begin(), kVirtualMarkers.end(), [&](std::string_view m) { return Contains(lower, m); });
}

bool isPrivateV4(std::string_view ip) {
  auto v4 = v4Of(ip);
  if (!v4) return false;
  const auto& b = *v4;
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::vector<std::string> lanIPs(const std::vector<teamapi::NetIface>& ifaces) {
  struct cand {
    std::string ip;
    bool virt = false;
    size_t order = 0;
  };
  std::vector<cand> cands;
  for (size_t p = 0; p < ifaces.size(); ++p) {
    const auto& ifc = ifaces[p];
    if (!ifc.Up || ifc.Loopback) continue;
    const bool virt = isVirtualIface(ifc.Name);
    for (const auto& ip : ifc.IPs) {
      if (isLoopbackIP(ip) || !isPrivateV4(ip)) continue;
      const auto b = *v4Of(ip);
      const std::string text = Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      if (std::any_of(cands.begin(), cands.end(), [&](const cand& c) { return c.ip == text; })) continue;
      cands.push_back({text, virt, p});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.virt != b.virt) return !a.virt;
    return a.order < b.order;
  });
  std::vector<std::string> out;
  for (auto& c : cands) out.push_back(std::move(c.ip));
  return out;
}

Result<std::vector<teamapi::NetIface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("列出网卡失败:%s", std::string(std::strerror(errno))));
  std::vector<teamapi::NetIface> out;
  auto find = [&](const char* name) -> teamapi::NetIface& {
    for (auto& i : out) {
      if (i.Name == name) return i;
    }
    out.push_back(teamapi::NetIface{name, false, false, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto& ifc = find(a->ifa_name);
    ifc.Up = (a->ifa_flags & IFF_UP) != 0;
    ifc.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) ifc.IPs.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text)) ifc.IPs.emplace_back(text);
    }
  }
  freeifaddrs(list);
  return out;
}

Result<LinkInput> LinkInputFromJSON(const Json& j) {
  LinkInput in;
  if (j.is_null()) return in;
  if (!j.is_object()) return Fail(Error("json: cannot unmarshal into the link input"));
  auto integer = [&](const char* k, int64_t& out) -> Result<void> {
    if (!j.contains(k) || j[k].is_null()) return {};
    if (!j[k].is_number_integer()) {
      if (j[k].is_number_float()) {
        const double v = j[k].get<double>();
        if (std::floor(v) == v && std::abs(v) < 9e15) {
          out = static_cast<int64_t>(v);
          return {};
        }
      }
      return Fail(Errorf("json: cannot unmarshal %s into Go struct field LinkInput.%s of type int", std::string(j[k].type_name()), k));
    }
    out = j[k].get<int64_t>();
    return {};
  };
  if (auto r = integer("maxJoins", in.MaxJoins); !r) return Fail(r.error());
  if (auto r = integer("expiresInHours", in.ExpiresInHours); !r) return Fail(r.error());
  if (j.contains("perMemberQuotaUsd") && !j["perMemberQuotaUsd"].is_null()) {
    if (!j["perMemberQuotaUsd"].is_number()) {
      return Fail(Error("json: cannot unmarshal perMemberQuotaUsd into Go struct field LinkInput.perMemberQuotaUsd of type float64"));
    }
    in.PerMemberQuotaUSD = j["perMemberQuotaUsd"].get<double>();
  }
  if (j.contains("models") && !j["models"].is_null()) {
    if (!j["models"].is_array()) return Fail(Error("json: cannot unmarshal models into a list of texts"));
    for (const auto& m : j["models"]) {
      if (!m.is_string()) return Fail(Error("json: cannot unmarshal models into a list of texts"));
      in.Models.push_back(m.get<std::string>());
    }
  }
  return in;
}

Result<void> Service::AckPublicRisk() {
  const auto before = Team();
  auto r = mutate([&](teamRow& row) -> Result<void> {
    const Time at = now();
    row.Team.PublicRiskAckAt = at;
    row.Team.UpdatedAt = at;
    return {};
  });
  const Json was = FormatRFC3339Nano(before ? before->PublicRiskAckAt : Time());
  audit("team.link.public.ack", was, FormatRFC3339Nano(now()), r ? std::nullopt : std::optional<Error>(r.error()));
  if (!r) return Fail(r.error());
  return {};
}

Result<teamapi::Link> Service::CreateLink(const LinkInput& in) {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  if (row->Team.PublicRiskAckAt.IsZero()) return Fail(ErrPublicRiskUnacked());
  if (in.MaxJoins < 0) return Fail(Error("人数上限不能是负数。下一步:填 0 表示不限,或填一个正整数"));
  if (in.ExpiresInHours < 0 || in.ExpiresInHours > kMaxExpiryHours) {
    return Fail(Errorf("有效期需在 0~%d 小时之间。下一步:调整有效期(0 = 不过期)", kMaxExpiryHours));
  }
  if (!std::isfinite(in.PerMemberQuotaUSD) || in.PerMemberQuotaUSD < 0) {
    return Fail(Error("每人额度必须是不小于 0 的数字。下一步:重新填写每人额度"));
  }
  teamapi::Link link;
  link.MaxJoins = in.MaxJoins;
  link.PerMemberQuotaUSD = in.PerMemberQuotaUSD > 0             ? in.PerMemberQuotaUSD
                           : row->Team.DefaultMemberQuotaUSD > 0 ? row->Team.DefaultMemberQuotaUSD
                                                                 : kFallbackQuotaUSD;
  link.Models = normModels(in.Models);
  if (link.Models.empty()) link.Models = row->Team.DefaultModels;
  auto bytes = randBytes(8);
  if (!bytes) return Fail(bytes.error());
  link.Code = base32Lower(*bytes);
  link.CreatedAt = now();
  if (in.ExpiresInHours > 0) link.ExpiresAt = link.CreatedAt + std::chrono::hours(in.ExpiresInHours);
  Result<void> inserted;
  {
    std::lock_guard op(opMu_);
    inserted = store_.insertLink(link);
  }
  auditOn("team.link.create", link.Code, Json(), Json(link), inserted ? std::nullopt : std::optional<Error>(inserted.error()));
  if (!inserted) return Fail(inserted.error());
  return link;
}

Result<void> Service::RevokeLink(std::string_view code) {
  const std::string c = normCode(code);
  Result<void> result;
  {
    std::lock_guard op(opMu_);
    auto changed = store_.revokeLink(c);
    if (!changed) {
      result = Fail(changed.error());
    } else if (!*changed) {
      result = Fail(Error("找不到这条链接。下一步:刷新页面后重试"));
    }
  }
  auditOn("team.link.revoke", c, Json(), Json(), result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

Result<std::vector<teamapi::Link>> Service::Links() const { return store_.listLinks(); }

Result<teamapi::PublicInfo> Service::LinkInfo(std::string_view code) {
  if (!teamSnapshot()) return Fail(teamapi::ErrLinkNotFound());
  auto link = store_.getLink(normCode(code));
  if (!link) return Fail(link.error());
  if (auto bad = linkUsable(*link, now())) return Fail(*bad);
  teamapi::PublicInfo info = PublicInfo();
  if (!(*link)->Models.empty()) info.Models = (*link)->Models;
  return info;
}

std::vector<std::string> Service::URLs() const {
  auto row = teamSnapshot();
  if (!row) return {};
  const auto& t = row->Team;
  if (t.Reach == teamapi::kReachBYO || t.Reach == teamapi::kReachTailscale) {
    if (t.PublicURL.empty()) return {};
    return {t.PublicURL};
  }
  auto ifaces = d_.Interfaces();
  if (!ifaces) return {};
  std::vector<std::string> out;
  for (const auto& ip : lanIPs(*ifaces)) out.push_back(Sprintf("http://%s:%d", ip, d_.DoorPort));
  return out;
}

Result<std::vector<std::string>> Service::LinkURLs(std::string_view code) const {
  auto link = store_.getLink(normCode(code));
  if (!link) return Fail(link.error());
  if (!*link) return Fail(teamapi::ErrLinkNotFound());
  std::vector<std::string> out;
  for (const auto& base : URLs()) out.push_back(std::string(TrimRight(base, "/")) + "/join/" + (*link)->Code);
  return out;
}

}  // namespace deck::team
