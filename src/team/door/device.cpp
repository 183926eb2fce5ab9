// Devices without a browser on the door: enrolment with a one-time token and
// the device's fingerprint, and heartbeats with the device's id and secret.
// The handlers only turn HTTP into the team service's two device operations
// and its refusals back into status codes.
#include "base/json.h"
#include "base/strings.h"
#include "team/door/door.h"

namespace deck::team::door {

using namespace std::chrono_literals;

namespace {

constexpr size_t kDeviceBodyLimit = 8192;
constexpr size_t kFingerprintRunes = 256;
constexpr auto kDeviceTimeout = 20s;

// The first bytes of the body, at most the limit; a longer body is cut, not
// refused, so a JSON value that runs past the limit fails to decode.
Result<std::string> readPrefix(http::Request& r, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = r.Read(out.data() + got, limit - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// One JSON value from the start of the text; whatever follows it is ignored.
// Invalid UTF-8 inside the value makes it undecodable.
Result<Json> decodeFirst(std::string_view text) {
  auto j = json::Unmarshal(text);
  std::string_view used = text;
  if (!j) {
    const auto* se = j.error().As<json::SyntaxError>();
    if (!se || !se->msg.ends_with("after top-level value")) return Fail(j.error());
    used = text.substr(0, se->offset);
    j = json::Unmarshal(used);
    if (!j) return Fail(j.error());
  }
  if (!ValidUTF8(used)) return Fail(Error("invalid UTF-8"));
  return j;
}

// The named text members of a JSON object, as a typed decoder fills a
// record: names matched as that decoder does, absent or null ones empty,
// members of another kind refused. A null body leaves every member empty.
Result<std::vector<std::string>> textMembers(std::string_view body, std::initializer_list<std::string_view> names) {
  auto j = decodeFirst(body);
  if (!j) return Fail(j.error());
  std::vector<std::string> out(names.size());
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail(Error("not an object"));
  size_t i = 0;
  for (auto name : names) {
    const Json* v = json::MemberValue(*j, name);
    if (v) {
      if (!v->is_string()) return Fail(Error("not a string"));
      out[i] = v->get<std::string>();
    }
    ++i;
  }
  return out;
}

}  // namespace

void writeDeviceError(http::ResponseWriter& w, const Error& err) {
  struct row {
    const Error& sentinel;
    int status;
    const char* type;
    const char* code;
    const char* message;
  };
  static const row rows[] = {
      {teamapi::ErrEnrollExpired(), 410, "invalid_request_error", "enroll_expired",
       "报名码已过期。下一步:请队长在「小队终端」重新签发"},
      {teamapi::ErrEnrollCodeInvalid(), 400, "invalid_request_error", "enroll_bad", "报名码无效或已用过。下一步:请队长重新签发"},
      {teamapi::ErrDeviceNotFound(), 404, "invalid_request_error", "device_not_found", "找不到这台终端。下一步:重新报名"},
      {teamapi::ErrDeviceRevoked(), 403, "permission_error", "device_revoked", "终端已被队长吊销。下一步:联系队长"},
      {teamapi::ErrDeviceAuth(), 401, "authentication_error", "device_auth",
       "终端凭证不正确。下一步:检查 deviceSecret 或重新报名"},
  };
  for (const auto& r : rows) {
    if (err.Is(r.sentinel)) return writeAPIError(w, r.status, r.type, r.code, r.message);
  }
  // An enrolment joins a member through its token's invite link, so the
  // join's refusals come back here with their English text.
  static const Error* const joinErrors[] = {&teamapi::ErrLinkNotFound(), &teamapi::ErrLinkExpired(), &teamapi::ErrKicked(),
                                            &teamapi::ErrLinkFull(),     &teamapi::ErrTeamPaused(),  &teamapi::ErrTooFrequent(),
                                            &teamapi::ErrEngineNotReady()};
  for (const Error* e : joinErrors) {
    if (err.Is(*e)) return writeMapped(w, err);
  }
  writeAPIError(w, 502, "server_error", "device_failed", "终端操作失败。下一步:稍后重试;仍失败请队长查看 Deck 日志");
}

void Server::serveDevice(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view rest) {
  if (rest == "enroll") return serveDeviceEnroll(w, r, ip);
  if (rest == "heartbeat") return serveDeviceHeartbeat(w, r, ip);
  notFound(w);
}

void Server::serveDeviceEnroll(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  if (r.method != "POST") {
    return writeAPIError(w, 405, "invalid_request_error", "method_not_allowed",
                         "请用 POST 报名。下一步:在 agent 里 POST JSON 到 /device/enroll");
  }
  // Enrolments and invite claims share one allowance per address, taken
  // before the body is read so that refused attempts count as well.
  if (auto [ok, wait] = joins_.take(ip, now_(), limits_.JoinPerIPPerHour); !ok) {
    w.header().Set("Retry-After", retryAfter(wait));
    return writeMapped(w, teamapi::ErrTooFrequent());
  }
  auto raw = readPrefix(r, kDeviceBodyLimit);
  auto body = raw ? textMembers(*raw, {"token", "class", "fingerprint", "nickname"})
                  : Result<std::vector<std::string>>(Fail(raw.error()));
  if (!body) {
    return writeAPIError(w, 400, "invalid_request_error", "bad_request",
                         "请求内容无法识别。下一步:检查 JSON 字段 token / fingerprint / class");
  }
  const std::string fingerprint(TrimSpace((*body)[2]));
  if (fingerprint.empty() || RuneCount(fingerprint) > kFingerprintRunes) {
    return writeAPIError(w, 400, "invalid_request_error", "fingerprint_required",
                         "缺少设备指纹。下一步:agent 生成稳定 fingerprint 后再报名");
  }
  auto base = baseURL(r);
  if (!base) return writeAPIError(w, 400, "invalid_request_error", "bad_host", "访问地址无效。下一步:使用队长给出的根地址");
  teamapi::DeviceEnrollRequest req;
  req.Token = (*body)[0];
  req.Class = (*body)[1];
  req.Fingerprint = fingerprint;
  req.Nickname = (*body)[3];
  req.IP = ip;
  req.BaseURL = *base;
  auto res = backend_->EnrollDevice(Context(r.StopToken()).WithTimeout(kDeviceTimeout), req);
  if (!res) return writeDeviceError(w, res.error());
  writeJSON(w, 200, Json(*res));
}

void Server::serveDeviceHeartbeat(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  if (r.method != "POST") {
    return writeAPIError(w, 405, "invalid_request_error", "method_not_allowed", "请用 POST 心跳。下一步:POST JSON 到 /device/heartbeat");
  }
  auto raw = readPrefix(r, kDeviceBodyLimit);
  auto body = raw ? textMembers(*raw, {"deviceId", "deviceSecret"}) : Result<std::vector<std::string>>(Fail(raw.error()));
  if (!body) {
    return writeAPIError(w, 400, "invalid_request_error", "bad_request", "请求内容无法识别。下一步:检查 deviceId / deviceSecret");
  }
  teamapi::DeviceHeartbeatRequest req;
  req.DeviceID = (*body)[0];
  req.Secret = (*body)[1];
  req.IP = ip;
  auto res = backend_->HeartbeatDevice(Context(r.StopToken()).WithTimeout(kDeviceTimeout), req);
  if (!res) return writeDeviceError(w, res.error());
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace deck::team::door
