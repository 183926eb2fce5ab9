// Devices without a browser (phone and tablet apps, small boards, agent
// programs): the captain mints a one-time enrolment token for an invite link,
// the device trades it at the door for a member key and a device id and
// secret of its own, and proves with those that it is alive. Tokens,
// fingerprints and secrets are kept only as digests.
//
// A device that enrols again with the fingerprint of an active device takes
// that device back (same id and member, a new secret), but only with a token
// of the link its member joined by, and the token is used up like any other
// enrolment: otherwise one unexpired token and a guessed fingerprint (often a
// MAC address or a serial number) would take over another device's key as
// often as wanted.
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "team/service.h"

namespace deck::team {

namespace {

using namespace std::chrono_literals;

constexpr auto kEnrollTTL = 15min;
constexpr auto kOnlineWithin = 120s;
constexpr std::string_view kEnrollPath = "/device/enroll";
// The three digests differ by prefix; stored rows depend on these texts.
constexpr std::string_view kEnrollHashPrefix = "enroll:";
constexpr std::string_view kFingerprintHashPrefix = "fp:";
constexpr std::string_view kSecretHashPrefix = "auth:";

std::string prefixedHash(std::string_view prefix, std::string_view text) {
  return Sha256Hex(std::string(prefix) + std::string(TrimSpace(text)));
}

// Digests of equal length compared without an early exit.
bool sameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Json timeJSON(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace

std::string hashEnrollToken(std::string_view token) { return prefixedHash(kEnrollHashPrefix, token); }
std::string hashFingerprint(std::string_view fingerprint) { return prefixedHash(kFingerprintHashPrefix, fingerprint); }
std::string hashDeviceSecret(std::string_view secret) { return prefixedHash(kSecretHashPrefix, secret); }

std::string normDeviceClass(std::string_view word) {
  const std::string w = ToLowerASCII(TrimSpace(word));
  if (w == "phone" || w == "mobile" || w == "android" || w == "ios") return "phone";
  if (w == "pad" || w == "ipad" || w == "tablet") return "pad";
  if (w == "esp32" || w == "esp" || w == "esp8266") return "esp32";
  return "other";
}

Device deviceAPI(const Time& now, const deviceRow& row) {
  Device d;
  d.ID = row.ID;
  d.MemberID = row.MemberID;
  d.Class = row.Class;
  d.Label = row.Label;
  d.Status = row.Status;
  d.EnrolledAt = row.EnrolledAt;
  d.LastHeartbeatAt = row.LastHeartbeatAt;
  // A heartbeat stamped ahead of this clock still counts as recent.
  d.Online = row.Status == "active" && !row.LastHeartbeatAt.IsZero() && now - row.LastHeartbeatAt <= kOnlineWithin;
  return d;
}

void to_json(Json& j, const Device& v) {
  j = Json{{"id", v.ID},
           {"memberId", v.MemberID},
           {"class", v.Class},
           {"label", v.Label},
           {"status", v.Status},
           {"enrolledAt", timeJSON(v.EnrolledAt)},
           {"lastHeartbeatAt", timeJSON(v.LastHeartbeatAt)},
           {"online", v.Online}};
}

void to_json(Json& j, const DeviceEnrollTicket& v) {
  j = Json{{"token", v.Token}, {"linkCode", v.LinkCode}, {"expiresAt", timeJSON(v.ExpiresAt)}, {"enrollPath", v.EnrollPath}};
}

Result<DeviceEnrollTicket> Service::MintDeviceEnroll(std::string_view code) {
  const std::string c = normCode(code);
  auto link = store_.getLink(c);
  if (!link) return Fail(link.error());
  if (auto bad = linkUsable(*link, now())) return Fail(*bad);
  auto raw = randBytes(24);
  if (!raw) return Fail(raw.error());
  DeviceEnrollTicket t;
  t.Token = RawURLEncoding.Encode(*raw);
  t.LinkCode = c;
  const Time created = now();
  t.ExpiresAt = created + kEnrollTTL;
  t.EnrollPath = std::string(kEnrollPath);
  if (auto r = store_.insertEnrollToken(hashEnrollToken(t.Token), c, t.ExpiresAt, created); !r) return Fail(r.error());
  auditOn("team.device.mint", c, Json(), Json{{"expiresAt", timeJSON(t.ExpiresAt)}}, std::nullopt);
  return t;
}

Result<teamapi::DeviceEnrollResult> Service::EnrollDevice(const Context& ctx, const teamapi::DeviceEnrollRequest& req) {
  const std::string token(TrimSpace(req.Token));
  const std::string fingerprint(TrimSpace(req.Fingerprint));
  if (token.empty() || fingerprint.empty()) return Fail(teamapi::ErrEnrollCodeInvalid());
  auto ticket = store_.getEnrollToken(hashEnrollToken(token));
  if (!ticket) return Fail(ticket.error());
  if (!*ticket || !(*ticket)->UsedAt.IsZero()) return Fail(teamapi::ErrEnrollCodeInvalid());
  const Time at = now();
  if (!(*ticket)->ExpiresAt.IsZero() && at.After((*ticket)->ExpiresAt)) return Fail(teamapi::ErrEnrollExpired());

  const std::string cls = normDeviceClass(req.Class);
  std::string nick(TrimSpace(req.Nickname));
  if (nick.empty()) nick = cls + "-device";
  const std::string fpHash = hashFingerprint(fingerprint);
  auto found = store_.findActiveDeviceByFingerprint(fpHash);
  if (!found) return Fail(found.error());
  if (*found) {
    auto m = store_.getMember((*found)->MemberID);
    if (!m) return Fail(m.error());
    if (!*m) return Fail(teamapi::ErrDeviceRevoked());
    // Only a token of the member's own link takes the device back; a token
    // of another link enrols the gadget anew, as does a member whose engine
    // token went with an engine that was set up anew (it has no key to give).
    if ((*m)->LinkCode == (*ticket)->LinkCode) {
      if ((*m)->Status != "active") return Fail(teamapi::ErrDeviceRevoked());
      if ((*m)->TokenID != 0) return reclaimDevice(ctx, **found, **m, **ticket, req, at);
    }
  }
  return enrollNewDevice(ctx, **ticket, cls, nick, fpHash, req, at);
}

Result<teamapi::DeviceEnrollResult> Service::reclaimDevice(const Context& ctx, const deviceRow& dev, const memberRow& m,
                                                           const enrollRow& ticket, const teamapi::DeviceEnrollRequest& req,
                                                           const Time& at) {
  auto used = store_.consumeEnrollToken(ticket.TokenHash, at);
  if (!used) return Fail(used.error());
  if (!*used) return Fail(teamapi::ErrEnrollCodeInvalid());
  auto key = d_.Engine->TokenKey(ctx, m.TokenID);
  if (!key) return Fail(Errorf("取回终端 key 失败:%w", key.error()));
  auto raw = randBytes(24);
  if (!raw) return Fail(raw.error());
  const std::string secret = RawURLEncoding.Encode(*raw);
  if (auto r = store_.rotateDeviceSecret(dev.ID, hashDeviceSecret(secret)); !r) return Fail(r.error());
  (void)store_.touchDeviceHeartbeat(dev.ID, at);

  teamapi::DeviceEnrollResult out;
  out.DeviceID = dev.ID;
  out.DeviceSecret = secret;
  out.BaseURL = std::string(TrimRight(TrimSpace(req.BaseURL), "/"));
  out.Key = *key;
  out.QuotaUSD = m.QuotaUSD;
  out.Reclaimed = true;
  if (auto row = teamSnapshot()) {
    out.TeamName = row->Team.Name;
    out.Message = row->Team.Message;
    auto link = store_.getLink(ticket.LinkCode);
    if (link && *link && !(*link)->Models.empty()) {
      out.Models = (*link)->Models;
    } else {
      out.Models = teamModels(*row);
    }
  }
  return out;
}

Result<teamapi::DeviceEnrollResult> Service::enrollNewDevice(const Context& ctx, const enrollRow& ticket,
                                                             const std::string& deviceClass, const std::string& nick,
                                                             const std::string& fingerprintHash,
                                                             const teamapi::DeviceEnrollRequest& req, const Time& at) {
  auto used = store_.consumeEnrollToken(ticket.TokenHash, at);
  if (!used) return Fail(used.error());
  if (!*used) return Fail(teamapi::ErrEnrollCodeInvalid());
  teamapi::JoinRequest jr;
  jr.Code = ticket.LinkCode;
  jr.Nickname = nick;
  jr.IP = req.IP;
  jr.BaseURL = req.BaseURL;
  auto joined = Join(ctx, jr);
  if (!joined) return Fail(joined.error());
  auto memberID = memberIDByKeyHash(hashKey(joined->Key));
  if (!memberID) return Fail(memberID.error());
  auto idBytes = randBytes(12);
  if (!idBytes) return Fail(idBytes.error());
  auto secretBytes = randBytes(24);
  if (!secretBytes) return Fail(secretBytes.error());
  const std::string secret = RawURLEncoding.Encode(*secretBytes);

  deviceRow d;
  d.ID = HexEncode(*idBytes);
  d.MemberID = *memberID;
  d.Class = deviceClass;
  d.Label = displayNick(nick);
  d.FingerprintHash = fingerprintHash;
  d.SecretHash = hashDeviceSecret(secret);
  d.Status = "active";
  d.EnrolledAt = at;
  d.LastHeartbeatAt = at;
  if (auto r = store_.insertDevice(d); !r) return Fail(r.error());
  auditOn("team.device.enroll", d.ID, Json(), Json{{"class", deviceClass}, {"memberId", *memberID}}, std::nullopt);

  teamapi::DeviceEnrollResult out;
  out.DeviceID = d.ID;
  out.DeviceSecret = secret;
  out.TeamName = joined->TeamName;
  out.Message = joined->Message;
  out.BaseURL = joined->BaseURL;
  out.Key = joined->Key;
  out.Models = joined->Models;
  out.QuotaUSD = joined->QuotaUSD;
  out.Reclaimed = false;
  return out;
}

Result<int64_t> Service::memberIDByKeyHash(std::string_view keyHash) const {
  auto list = store_.listMembers();
  if (!list) return Fail(list.error());
  for (const auto& m : *list) {
    if (m.KeyHash == keyHash && m.Status == "active") return m.ID;
  }
  return Fail(Error("报名后找不到对应队员。下一步:重试报名或检查引擎"));
}

Result<void> Service::HeartbeatDevice(const Context&, const teamapi::DeviceHeartbeatRequest& req) {
  const std::string id(TrimSpace(req.DeviceID));
  const std::string secret(TrimSpace(req.Secret));
  if (id.empty() || secret.empty()) return Fail(teamapi::ErrDeviceAuth());
  auto dev = store_.getDevice(id);
  if (!dev) return Fail(dev.error());
  if (!*dev) return Fail(teamapi::ErrDeviceNotFound());
  if ((*dev)->Status != "active") return Fail(teamapi::ErrDeviceRevoked());
  if (!sameDigest(hashDeviceSecret(secret), (*dev)->SecretHash)) return Fail(teamapi::ErrDeviceAuth());
  // A device whose member was removed from the team directly has no working
  // key left, so it must not keep showing as online either.
  auto m = store_.getMember((*dev)->MemberID);
  if (!m) return Fail(m.error());
  if (!*m || (*m)->Status != "active") return Fail(teamapi::ErrDeviceRevoked());
  const Time at = now();
  if (auto r = store_.touchDeviceHeartbeat(id, at); !r) return Fail(r.error());
  // Token id 0 is a retired engine token: there is no key use to record.
  if ((*m)->TokenID > 0) Touch((*m)->TokenID, at);
  return {};
}

Result<std::vector<Device>> Service::ListDevices() const {
  auto rows = store_.listDevices();
  if (!rows) return Fail(rows.error());
  const Time at = now();
  std::vector<Device> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(deviceAPI(at, r));
  return out;
}

Result<void> Service::RevokeDevice(const Context& ctx, std::string_view id) {
  const std::string devID(TrimSpace(id));
  auto dev = store_.getDevice(devID);
  if (!dev) return Fail(dev.error());
  if (!*dev) return Fail(teamapi::ErrDeviceNotFound());
  if ((*dev)->Status == "revoked") return {};
  if (auto r = KickMember(ctx, (*dev)->MemberID); !r && !r.error().Is(ErrMemberNotFound())) return Fail(r.error());
  if (auto r = store_.setDeviceStatus(devID, "revoked"); !r) return Fail(r.error());
  auditOn("team.device.revoke", devID, Json((*dev)->Status), Json("revoked"), std::nullopt);
  return {};
}

}  // namespace deck::team
