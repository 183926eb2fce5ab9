#include "teamapi/teamapi.h"

#include "base/fmt.h"
#include "base/url.h"

#include <cmath>
#include <cstdint>

namespace deck::teamapi {

int64_t USDToUnits(double usd) {
  if (!(usd > 0) || !std::isfinite(usd)) return 0;
  const double units = std::floor(usd * static_cast<double>(kQuotaUnitsPerUSD));
  // Beyond what the engine can count: the most it can.
  if (units >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(units);
}

double UnitsToUSD(int64_t units) { return static_cast<double>(units) / static_cast<double>(kQuotaUnitsPerUSD); }

namespace {

Json list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

void to_json(Json& j, const TokenSpec& v) {
  j = Json{{"name", v.Name}, {"quotaUsd", v.QuotaUSD}, {"expiresAt", FormatRFC3339Nano(v.ExpiresAt)},
           {"models", list(v.Models)}};
}

void to_json(Json& j, const MemberToken& v) {
  j = Json{{"id", v.ID},
           {"name", v.Name},
           {"status", v.Status},
           {"usedQuota", v.UsedQuota},
           {"remainQuota", v.RemainQuota},
           {"unlimited", v.Unlimited},
           {"expiredTime", v.ExpiredTime},
           {"accessedTime", v.AccessedTime},
           {"createdTime", v.CreatedTime},
           {"models", list(v.Models)}};
}

void to_json(Json& j, const ChannelSpec& v) {
  j = Json{{"name", v.Name}, {"type", v.Type}, {"baseUrl", v.BaseURL}, {"models", list(v.Models)}};
}

void to_json(Json& j, const ChannelInfo& v) {
  j = Json{{"id", v.ID},         {"name", v.Name},     {"type", v.Type},
           {"baseUrl", v.BaseURL}, {"models", list(v.Models)}, {"status", v.Status},
           {"responseTimeMs", v.ResponseTimeMs}};
}

void to_json(Json& j, const ModelPrice& v) {
  j = Json{{"inputPerMTokUsd", v.InputPerMTokUSD}, {"outputPerMTokUsd", v.OutputPerMTokUSD}};
}

void to_json(Json& j, const EngineStatus& v) {
  j = Json{{"phase", v.Phase},
           {"installed", v.Installed},
           {"version", v.Version},
           {"running", v.Running},
           {"port", v.Port},
           {"downloadDone", v.DownloadDone},
           {"downloadTotal", v.DownloadTotal}};
  if (!v.LastError.empty()) j["lastError"] = v.LastError;
  if (!v.LastErrorHint.empty()) j["lastErrorHint"] = v.LastErrorHint;
  j["logPath"] = v.LogPath;
}

void from_json(const Json& j, EngineStatus& v) {
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto num = [&](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : int64_t{0}; };
  auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  v.Phase = str("phase");
  v.Installed = flag("installed");
  v.Version = str("version");
  v.Running = flag("running");
  v.Port = static_cast<int>(num("port"));
  v.DownloadDone = num("downloadDone");
  v.DownloadTotal = num("downloadTotal");
  v.LastError = str("lastError");
  v.LastErrorHint = str("lastErrorHint");
  v.LogPath = str("logPath");
}

const Error& ErrEngineNotReady() {
  static const Error* err = new Error("队伍引擎还没准备好");
  return *err;
}

}  // namespace deck::teamapi

namespace deck::teamapi {

namespace {

const Error& sentinel(const char* text) {
  // Each caller keeps its own static; the value lives for the process.
  return *new Error(text);
}

std::string timeText(const Time& t) { return FormatRFC3339Nano(t); }

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool anyOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool hasSpace(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  // Unicode blanks (U+0085, U+00A0 and the U+2000 block) count as well.
  return s.find("\xc2\x85") != std::string_view::npos || s.find("\xc2\xa0") != std::string_view::npos ||
         s.find("\xe2\x80") != std::string_view::npos || s.find("\xe3\x80\x80") != std::string_view::npos;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isLoopbackName(std::string_view host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0, value = -1, first = -1;
  for (size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first = value;
      ++parts;
      value = -1;
    } else if (h[i] >= '0' && h[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

Json strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

std::string str(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}
bool flag(const Json& j, const char* k) { return j.is_object() && j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); }
double num(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_number() ? j[k].get<double>() : 0.0;
}
int64_t integer(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : int64_t{0};
}
std::vector<std::string> list(const Json& j, const char* k) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains(k) || !j[k].is_array()) return out;
  for (const auto& e : j[k]) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Time timeFromJSON(const Json& j) {
  if (!j.is_string()) return Time();
  auto t = ParseRFC3339(j.get<std::string>());
  return t ? *t : Time();
}

#define TEAM_SENTINEL(name, text)    \
  const Error& name() {              \
    static const Error& e = sentinel(text); \
    return e;                        \
  }
TEAM_SENTINEL(ErrLinkNotFound, "链接不存在或已作废")
TEAM_SENTINEL(ErrLinkExpired, "链接已过期")
TEAM_SENTINEL(ErrLinkFull, "链接名额已满")
TEAM_SENTINEL(ErrTeamPaused, "队伍暂停中")
TEAM_SENTINEL(ErrTooFrequent, "领取太频繁")
TEAM_SENTINEL(ErrKicked, "你已被队长移出队伍")
TEAM_SENTINEL(ErrEnrollCodeInvalid, "报名码无效或已用过")
TEAM_SENTINEL(ErrEnrollExpired, "报名码已过期")
TEAM_SENTINEL(ErrDeviceNotFound, "找不到这台终端")
TEAM_SENTINEL(ErrDeviceRevoked, "终端已被队长吊销")
TEAM_SENTINEL(ErrDeviceAuth, "终端凭证不正确")
#undef TEAM_SENTINEL

Result<void> validPackRef(std::string_view ref) {
  if (ref.empty()) return {};
  bool ok = ref.size() <= 200 && alnum(ref[0]);
  for (size_t i = 1; ok && i < ref.size(); ++i) ok = alnum(ref[i]) || anyOf(ref[i], "._/@+-");
  auto ends = [&](std::string_view s) { return ref.size() >= s.size() && ref.substr(ref.size() - s.size()) == s; };
  if (!ok || ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos || ends("/") ||
      ends(".lock") || ends(".") || ref.find("@{") != std::string_view::npos) {
    return Fail(Error("git ref 不合法。下一步:填写分支名、标签或提交号,不要以 - 开头、不含空白"));
  }
  return {};
}

Result<void> validPackRepo(std::string_view loc) {
  if (loc.empty() || hasSpace(loc)) {
    return Fail(Error("git 仓库地址为空或带空白。下一步:填写形如 https://host/org/repo.git 的地址"));
  }
  if (loc.starts_with("https://")) {
    auto u = ParseURL(loc);
    if (!u || u->Hostname().empty() || u->Hostname()[0] == '-') {
      return Fail(Error("git 仓库地址不合法。下一步:检查主机名后重填"));
    }
    if (u->hasUser) return Fail(Error("git 仓库地址不要内嵌账号密码。下一步:去掉账号密码,改用 git 凭据管理器"));
    return {};
  }
  // user@host:path
  const Error refused("git 仓库只支持 https:// 或 git@host:path。下一步:改用这两种写法之一");
  const size_t at = loc.find('@');
  if (at == std::string_view::npos || at == 0) return Fail(refused);
  const std::string_view user = loc.substr(0, at), rest = loc.substr(at + 1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(refused);
  const std::string_view host = rest.substr(0, colon), path = rest.substr(colon + 1);
  bool ok = alnum(user[0]) && alnum(host[0]) && !path.empty() && (alnum(path[0]) || anyOf(path[0], "._~"));
  for (size_t i = 1; ok && i < user.size(); ++i) ok = alnum(user[i]) || anyOf(user[i], "._-");
  for (size_t i = 1; ok && i < host.size(); ++i) ok = alnum(host[i]) || anyOf(host[i], ".-");
  for (size_t i = 1; ok && i < path.size(); ++i) ok = alnum(path[i]) || anyOf(path[i], "._~/-");
  if (!ok) return Fail(refused);
  return {};
}

Result<void> validPackHTTPURL(std::string_view loc) {
  if (loc.empty() || hasSpace(loc) || hasControl(loc)) {
    return Fail(Error("快照地址为空或含空白。下一步:填写形如 https://host/teampack.tar.gz 的地址"));
  }
  auto u = ParseURL(loc);
  if (!u || u->Hostname().empty()) return Fail(Error("快照地址不合法。下一步:检查后重填"));
  if (u->hasUser) return Fail(Error("快照地址不要内嵌账号密码。下一步:去掉账号密码"));
  std::string scheme;
  for (char c : u->scheme) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return {};
  if (scheme == "http" && isLoopbackName(u->Hostname())) return {};
  return Fail(Error("快照地址必须是 https://。下一步:改用 https 地址(仅本机环回允许 http)"));
}

Result<void> validPackPubKey(std::string_view key) {
  if (key.size() != 64) {
    return Fail(Error("http 快照必须带 64 位十六进制公钥(用于验签)。下一步:向资料包发布者索取公钥后填写"));
  }
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return Fail(Error("公钥必须是 64 位十六进制字符。下一步:检查公钥是否复制完整"));
    }
  }
  return {};
}

Result<void> PackSource::Validate() const {
  if (Locator.size() > 2048) return Fail(Error(Sprintf("资料包来源地址过长(上限 %d 个字符)。下一步:换一个更短的地址", 2048)));
  if (Ref.size() > 200) return Fail(Error(Sprintf("资料包来源的 ref 过长(上限 %d 个字符)。下一步:改用较短的分支名或标签", 200)));
  if (auto r = validPackRef(Ref); !r) return r;
  if (Kind == "git") return validPackRepo(Locator);
  if (Kind == "http") {
    if (auto r = validPackHTTPURL(Locator); !r) return r;
    return validPackPubKey(PubKey);
  }
  return Fail(Error("资料包来源类型不认识。下一步:选 git 仓库或 https 快照"));
}

void to_json(Json& j, const DoorStatus& v) {
  j = Json{{"running", v.Running}, {"addr", v.Addr}, {"port", v.Port}, {"urls", strings(v.URLs)}};
  if (!v.LastError.empty()) j["lastError"] = v.LastError;
}

void to_json(Json& j, const PublicInfo& v) {
  j = Json{{"teamName", v.TeamName}, {"message", v.Message}, {"online", v.Online}, {"paused", v.Paused},
           {"models", strings(v.Models)}};
}

void to_json(Json& j, const PackSource& v) {
  j = Json{{"kind", v.Kind}, {"locator", v.Locator}};
  if (!v.Ref.empty()) j["ref"] = v.Ref;
  if (!v.PubKey.empty()) j["pubKey"] = v.PubKey;
}

Result<PackSource> PackSourceFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("pack source is not a JSON object"));
  for (const char* k : {"kind", "locator", "ref", "pubKey"}) {
    if (j.contains(k) && !j[k].is_string() && !j[k].is_null()) return Fail(Errorf("pack source %s is not a text", k));
  }
  return PackSource{str(j, "kind"), str(j, "locator"), str(j, "ref"), str(j, "pubKey")};
}

void to_json(Json& j, const ClientSnippet& v) { j = Json{{"client", v.Client}, {"body", v.Body}}; }

void to_json(Json& j, const JoinResult& v) {
  Json snippets = Json::array();
  for (const auto& s : v.Snippets) snippets.push_back(Json(s));
  j = Json{{"teamName", v.TeamName}, {"message", v.Message}, {"baseUrl", v.BaseURL}, {"key", v.Key},
           {"models", strings(v.Models)}, {"quotaUsd", v.QuotaUSD}, {"snippets", std::move(snippets)},
           {"importUrl", v.ImportURL}, {"downloadUrl", v.DownloadURL}};
  if (v.Pack) j["pack"] = Json(*v.Pack);
  j["reclaimed"] = v.Reclaimed;
}

void to_json(Json& j, const DeviceEnrollResult& v) {
  j = Json{{"deviceId", v.DeviceID}, {"deviceSecret", v.DeviceSecret}, {"teamName", v.TeamName},
           {"message", v.Message},   {"baseUrl", v.BaseURL},           {"key", v.Key},
           {"models", strings(v.Models)}, {"quotaUsd", v.QuotaUSD},    {"reclaimed", v.Reclaimed}};
}

void to_json(Json& j, const Team& v) {
  j = Json{{"name", v.Name},
           {"message", v.Message},
           {"reach", v.Reach},
           {"publicUrl", v.PublicURL},
           {"paused", v.Paused},
           {"pauseReason", v.PauseReason},
           {"budgetUsd", v.BudgetUSD},
           {"defaultMemberQuotaUsd", v.DefaultMemberQuotaUSD},
           {"defaultModels", strings(v.DefaultModels)},
           {"minBalanceCny", v.MinBalanceCNY},
           {"minBalanceUsd", v.MinBalanceUSD},
           {"keepAwake", v.KeepAwake}};
  if (v.Pack) j["pack"] = Json(*v.Pack);
  j["publicRiskAckAt"] = timeText(v.PublicRiskAckAt);
  j["createdAt"] = timeText(v.CreatedAt);
  j["updatedAt"] = timeText(v.UpdatedAt);
}

void to_json(Json& j, const Link& v) {
  j = Json{{"code", v.Code},       {"maxJoins", v.MaxJoins},           {"joins", v.Joins},
           {"perMemberQuotaUsd", v.PerMemberQuotaUSD}, {"expiresAt", timeText(v.ExpiresAt)},
           {"models", strings(v.Models)}, {"createdAt", timeText(v.CreatedAt)}, {"revoked", v.Revoked}};
}

void to_json(Json& j, const Balance& v) {
  j = Json{{"supported", v.Supported}, {"ok", v.OK}, {"amount", v.Amount}, {"currency", v.Currency}};
  if (!v.Err.empty()) j["err"] = v.Err;
  j["checkedAt"] = timeText(v.CheckedAt);
}

void to_json(Json& j, const ChannelGate& v) {
  j = Json{{"testOk", v.TestOK}};
  if (!v.TestErr.empty()) j["testErr"] = v.TestErr;
  j["latencyMs"] = v.LatencyMs;
  j["balance"] = Json(v.Balance);
  j["needsAck"] = v.NeedsAck;
  j["belowThreshold"] = v.BelowThreshold;
  j["pass"] = v.Pass;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.TopUpURL.empty()) j["topUpUrl"] = v.TopUpURL;
  j["checkedAt"] = timeText(v.CheckedAt);
}

void to_json(Json& j, const SharedChannel& v) {
  j = Json{{"id", v.ID},           {"sourceId", v.SourceID},         {"name", v.Name},
           {"presetId", v.PresetID}, {"baseUrl", v.BaseURL},         {"engineChannelId", v.EngineChannelID},
           {"models", strings(v.Models)}, {"balanceAcked", v.BalanceAcked}, {"gate", Json(v.Gate)}};
}

void to_json(Json& j, const GateReport& v) {
  Json channels = Json::array();
  for (const auto& c : v.Channels) channels.push_back(Json(c));
  j = Json{{"pass", v.Pass}};
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  j["channels"] = std::move(channels);
  j["checkedAt"] = timeText(v.CheckedAt);
}

ChannelGate ChannelGateFromJSON(const Json& j) {
  ChannelGate g;
  if (!j.is_object()) return g;
  g.TestOK = flag(j, "testOk");
  g.TestErr = str(j, "testErr");
  g.LatencyMs = integer(j, "latencyMs");
  if (j.contains("balance") && j["balance"].is_object()) {
    const Json& b = j["balance"];
    g.Balance = Balance{flag(b, "supported"), flag(b, "ok"), num(b, "amount"), str(b, "currency"), str(b, "err"),
                        b.contains("checkedAt") ? timeFromJSON(b["checkedAt"]) : Time()};
  }
  g.NeedsAck = flag(j, "needsAck");
  g.BelowThreshold = flag(j, "belowThreshold");
  g.Pass = flag(j, "pass");
  g.Reason = str(j, "reason");
  g.TopUpURL = str(j, "topUpUrl");
  if (j.contains("checkedAt")) g.CheckedAt = timeFromJSON(j["checkedAt"]);
  return g;
}

Result<GateReport> GateReportFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("gate report is not a JSON object"));
  GateReport r;
  r.Pass = flag(j, "pass");
  r.Reason = str(j, "reason");
  if (j.contains("channels") && j["channels"].is_array()) {
    for (const auto& c : j["channels"]) {
      SharedChannel ch;
      ch.ID = integer(c, "id");
      ch.SourceID = str(c, "sourceId");
      ch.Name = str(c, "name");
      ch.PresetID = str(c, "presetId");
      ch.BaseURL = str(c, "baseUrl");
      ch.EngineChannelID = integer(c, "engineChannelId");
      ch.Models = list(c, "models");
      ch.BalanceAcked = flag(c, "balanceAcked");
      if (c.is_object() && c.contains("gate")) ch.Gate = ChannelGateFromJSON(c["gate"]);
      r.Channels.push_back(std::move(ch));
    }
  }
  if (j.contains("checkedAt")) r.CheckedAt = timeFromJSON(j["checkedAt"]);
  return r;
}

}  // namespace deck::teamapi
