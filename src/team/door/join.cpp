// Invite links on the door: the join page, the claim with its cookie, and
// the page's funnel beacons. The claim itself is the team service's.
#include <arpa/inet.h>
#include <utf8proc.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "team/door/door.h"

namespace deck::team::door {

using namespace std::chrono_literals;

namespace {

constexpr size_t kJoinBodyLimit = 4096;
constexpr size_t kFunnelBodyLimit = 1024;
constexpr size_t kNicknameRunes = 32;
constexpr auto kJoinTimeout = 30s;
constexpr std::string_view kClaimCookie = "team_claim";

bool charsIn(std::string_view s, size_t min, size_t max, std::string_view extra) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool hostLabel(std::string_view l) {
  return charsIn(l, 1, 63, "-") && l.front() != '-' && l.back() != '-';
}

bool isIP(std::string_view s) {
  const std::string t(s);
  unsigned char b[16];
  return inet_pton(AF_INET, t.c_str(), b) == 1 || inet_pton(AF_INET6, t.c_str(), b) == 1;
}

bool isFormatChar(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF; }

// Whether the header names the media type, parameters allowed.
bool isJSONType(std::string_view contentType) {
  std::string_view t = contentType;
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return ToLowerASCII(TrimSpace(t)) == "application/json";
}

// The value of the first cookie of that name among the request's Cookie headers.
std::string firstCookie(const http::Request& r, std::string_view name) {
  for (const auto& line : r.header.Values("Cookie")) {
    for (const auto& part : Split(line, ";")) {
      std::string_view p = TrimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos || TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}


// A body member that must be a string when present; null reads as empty.
Result<std::string> stringMember(std::string_view body, const char* name) {
  auto j = json::Unmarshal(body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return std::string();
  if (!j->is_object()) return Fail(Error("not an object"));
  auto it = j->find(name);
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error("not a string"));
  return it->get<std::string>();
}

}  // namespace

void writeJoinError(http::ResponseWriter& w, int status, std::string_view code, std::string_view zh, std::string_view en) {
  writeJSON(w, status,
            Json{{"error", Json{{"message", std::string(zh)}, {"type", "invalid_request_error"}, {"code", std::string(code)}}},
                 {"en", std::string(en)}});
}

void writeMapped(http::ResponseWriter& w, const Error& err) {
  const JoinErrorText m = mapJoinError(err);
  writeJoinError(w, m.status, m.code, m.zh, m.en);
}

bool validLinkCode(std::string_view code) { return charsIn(code, 1, 64, "_-"); }
bool validClaimToken(std::string_view token) { return charsIn(token, 1, 256, "._~-"); }

JoinErrorText mapJoinError(const Error& err) {
  struct row {
    const Error& sentinel;
    JoinErrorText text;
  };
  static const row rows[] = {
      {teamapi::ErrLinkNotFound(),
       {404, "link_not_found", "这个加入链接不存在或已被队长作废。下一步:向队长要一个新链接",
        "This invite link does not exist or was revoked. Ask the team leader for a new one."}},
      {teamapi::ErrLinkExpired(),
       {410, "link_expired", "这个加入链接已过期。下一步:向队长要一个新链接", "This invite link has expired. Ask the team leader for a new one."}},
      {teamapi::ErrKicked(),
       {403, "member_kicked", "你已被队长移出队伍。下一步:如有疑问请直接联系队长",
        "You have been removed from this team. Contact the team leader if you have questions."}},
      {teamapi::ErrLinkFull(),
       {409, "link_full", "这个加入链接的名额已经领完了。下一步:请队长增加名额或发一个新链接",
        "All seats on this invite link are taken. Ask the team leader for more seats or a new link."}},
      {teamapi::ErrTeamPaused(),
       {503, "team_paused", "队伍暂停分享中。下一步:等队长恢复分享后再来领取,或直接联系队长",
        "The team is paused. Try again after the team leader resumes sharing."}},
      {teamapi::ErrTooFrequent(),
       {429, "join_throttled", "领取太频繁。下一步:一小时后再试,或直接联系队长",
        "Too many attempts. Try again in an hour or contact the team leader."}},
      {teamapi::ErrEngineNotReady(),
       {503, "engine_not_ready", "队长电脑上的队伍引擎还没准备好。下一步:稍后再试,或提醒队长打开 Deck",
        "The team leader's engine is not ready yet. Try again later."}},
  };
  for (const auto& r : rows) {
    if (err.Is(r.sentinel)) return r.text;
  }
  return {500, "join_failed", "领取失败。下一步:稍后重试;持续失败请把这条提示截图发给队长",
          "Something went wrong. Try again later, or send a screenshot to the team leader."};
}

std::string cleanNickname(std::string_view text) {
  std::string valid;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (d.rune == kRuneError && d.size <= 1) {
      ++i;
      continue;
    }
    valid.append(text.substr(i, d.size));
    i += d.size;
  }
  const std::string_view s = TrimSpace(valid);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += d.size;
    const char32_t r = d.rune;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || isFormatChar(r)) continue;
    if (kept == kNicknameRunes) break;
    AppendRune(out, r);
    ++kept;
  }
  return std::string(TrimSpace(out));
}

bool validHostPort(std::string_view h) {
  if (h.empty() || h.size() > 260) return false;
  std::string host;
  if (auto hp = SplitHostPort(h)) {
    const std::string& port = hp->second;
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    int v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    if (hp->first.find(':') != std::string::npos) return isIP(hp->first);
    host = hp->first;
  } else if (h.front() == '[' && h.back() == ']') {
    return isIP(h.substr(1, h.size() - 2));
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  } else {
    host = std::string(h);
  }
  if (isIP(host)) return true;
  if (host.size() > 253) return false;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  for (const auto& label : Split(name, ".")) {
    if (!hostLabel(label)) return false;
  }
  return true;
}

std::optional<std::string> Server::baseURL(const http::Request& r) const {
  if (opts_.PublicURL) {
    const std::string pub(TrimRight(TrimSpace(opts_.PublicURL()), "/"));
    if (!pub.empty()) {
      auto u = ParseURL(pub);
      if (u) {
        const std::string scheme = ToLowerASCII(u->scheme);
        if ((scheme == "http" || scheme == "https") && !u->host.empty()) return pub;
      }
    }
  }
  const std::string host = r.host.empty() ? r.header.Get("Host") : r.host;
  if (!validHostPort(host)) return std::nullopt;
  return (isHTTPS(r) ? "https://" : "http://") + host;
}

void Server::recordFunnel(std::string_view event, std::string_view code) const {
  if (!opts_.Funnel || event.empty() || code.empty()) return;
  if (event != "join_view" && event != "download_click" && event != "import_click") return;
  opts_.Funnel(event, code);
}

void Server::serveJoin(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code) {
  if (code.empty() || code.find('/') != std::string_view::npos) return notFound(w);
  if (r.method == "GET" || r.method == "HEAD") return serveJoinPage(w, r, ip, code);
  if (r.method == "POST") return serveJoinPost(w, r, ip, code);
  methodNotAllowed(w, "GET, HEAD, POST");
}

void Server::serveJoinPage(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code) {
  std::optional<Error> err;
  std::optional<teamapi::PublicInfo> info;
  if (validLinkCode(code)) {
    auto got = backend_->LinkInfo(code);
    if (got) {
      info = *got;
    } else {
      err = got.error();
    }
  } else {
    err = teamapi::ErrLinkNotFound();
  }
  Json data{{"OK", false}, {"ErrMsg", ""}, {"ErrEN", ""}, {"TeamName", ""}, {"Message", ""}, {"Paused", false}, {"Models", Json::array()}};
  int status = 200;
  if (err) {
    if (err->Is(teamapi::ErrLinkNotFound())) (void)badKeys_.strike(ip, now_(), limits_.BadKeyThreshold, limits_.BanDuration);
    const JoinErrorText m = mapJoinError(*err);
    status = m.status;
    data["ErrMsg"] = m.zh;
    data["ErrEN"] = m.en;
  } else {
    data["OK"] = true;
    data["TeamName"] = info->TeamName;
    data["Message"] = info->Message;
    data["Paused"] = info->Paused;
    for (const auto& m : info->Models) data["Models"].push_back(m);
    // A view counts only while the address has beacon allowance left, so a
    // flood of page views cannot keep writing the team row.
    if (r.method == "GET" && funnels_.take(ip, now_(), limits_.FunnelPerIPPerHour).first) recordFunnel("join_view", code);
  }
  renderPage(w, r, status, "join", std::move(data));
}

void Server::serveJoinPost(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code) {
  if (auto [ok, wait] = joins_.take(ip, now_(), limits_.JoinPerIPPerHour); !ok) {
    w.header().Set("Retry-After", retryAfter(wait));
    return writeMapped(w, teamapi::ErrTooFrequent());
  }
  if (!isJSONType(r.header.Get("Content-Type"))) {
    return writeAPIError(w, 415, "invalid_request_error", "unsupported_media_type",
                         "请求格式不对。下一步:请直接在浏览器里打开队长发来的链接,在页面上点「领取」");
  }
  auto raw = r.ReadBody(kJoinBodyLimit);
  Result<std::string> nick = raw ? stringMember(*raw, "nickname") : Result<std::string>(Fail(raw.error()));
  if (!nick) {
    return writeAPIError(w, 400, "invalid_request_error", "bad_request", "请求内容无法识别。下一步:刷新页面后重新填写昵称再领取");
  }
  const std::string nickname = cleanNickname(*nick);
  if (nickname.empty()) {
    return writeAPIError(w, 400, "invalid_request_error", "nickname_required",
                         "请先填一个昵称,方便队长认出你。下一步:填写昵称后再点「领取」");
  }
  if (!validLinkCode(code)) {
    (void)badKeys_.strike(ip, now_(), limits_.BadKeyThreshold, limits_.BanDuration);
    return writeMapped(w, teamapi::ErrLinkNotFound());
  }
  auto base = baseURL(r);
  if (!base) {
    return writeAPIError(w, 400, "invalid_request_error", "bad_host", "访问地址无效。下一步:请直接打开队长发来的完整链接,不要手动改地址");
  }
  teamapi::JoinRequest req;
  req.Code = std::string(code);
  req.Nickname = nickname;
  req.IP = ip;
  if (std::string claim = firstCookie(r, kClaimCookie); validClaimToken(claim)) req.ClaimToken = std::move(claim);
  req.BaseURL = *base;
  auto res = backend_->Join(Context(r.StopToken()).WithTimeout(kJoinTimeout), req);
  if (!res) {
    const Error& err = res.error();
    if (err.Is(teamapi::ErrLinkNotFound())) (void)badKeys_.strike(ip, now_(), limits_.BadKeyThreshold, limits_.BanDuration);
    JoinErrorText m = mapJoinError(err);
    if (err.Is(teamapi::ErrTeamPaused())) {
      auto [closed, reason] = backend_->Gate();
      if (closed && !TrimSpace(reason).empty()) m.zh = reason;
    }
    return writeJoinError(w, m.status, m.code, m.zh, m.en);
  }
  if (!res->ClaimToken.empty() && validClaimToken(res->ClaimToken)) {
    std::string cookie = std::string(kClaimCookie) + "=" + res->ClaimToken + "; Path=/join; Max-Age=2592000; HttpOnly";
    if (isHTTPS(r)) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    w.header().Add("Set-Cookie", cookie);
  }
  writeJSON(w, 200, Json(*res));
}

void Server::serveFunnel(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code) {
  if (code.empty() || code.find('/') != std::string_view::npos || !validLinkCode(code)) return notFound(w);
  if (r.method != "POST") return methodNotAllowed(w, "POST");
  if (auto [ok, wait] = funnels_.take(ip, now_(), limits_.FunnelPerIPPerHour); !ok) {
    w.header().Set("Retry-After", retryAfter(wait));
    return writeAPIError(w, 429, "invalid_request_error", "funnel_throttled", "操作太频繁。下一步:稍后再试");
  }
  if (!isJSONType(r.header.Get("Content-Type"))) {
    return writeAPIError(w, 415, "invalid_request_error", "unsupported_media_type", "请求格式不对。下一步:刷新加入页后重试");
  }
  auto raw = r.ReadBody(kFunnelBodyLimit);
  Result<std::string> event = raw ? stringMember(*raw, "event") : Result<std::string>(Fail(raw.error()));
  if (!event) return writeAPIError(w, 400, "invalid_request_error", "bad_request", "请求内容无法识别。下一步:刷新加入页后重试");
  const std::string name(TrimSpace(*event));
  if (name != "download_click" && name != "import_click") {
    return writeAPIError(w, 400, "invalid_request_error", "bad_event", "未知事件。下一步:刷新加入页后重试");
  }
  if (auto info = backend_->LinkInfo(code); !info) {
    if (info.error().Is(teamapi::ErrLinkNotFound())) (void)badKeys_.strike(ip, now_(), limits_.BadKeyThreshold, limits_.BanDuration);
    return notFound(w);
  }
  recordFunnel(name, code);
  w.WriteHeader(204);
}

}  // namespace deck::team::door
