// Two watchers of the team: a member whose key spent a lot in one patrol pass
// against the quota (an alert with a suggested lower quota, stronger at
// night, kept a while for the console), and the join funnel counted over a
// fixed seven-day window.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "team/service.h"

namespace deck::team {

namespace {

using namespace std::chrono_literals;

constexpr double kSpikeFactor = 0.4;
constexpr double kSpikeMinUSD = 1.0;
constexpr auto kCoolDown = 6h;
constexpr auto kRecentAge = 48h;
constexpr size_t kRecentKept = 5;
constexpr auto kFunnelWindow = std::chrono::hours(24 * 7);

const char* spikeTitle(bool night) { return night ? "深夜队员用量突增" : "队员用量突增"; }

std::string spikeName(const std::string& nickname, int64_t tokenID) {
  return nickname.empty() ? Sprintf("队员#%d", tokenID) : nickname;
}

bool nightAt(const Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_hour < 6;
}

std::optional<int64_t> decimalID(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

}  // namespace

void to_json(Json& j, const SpikeAlert& v) {
  j = Json{{"memberId", v.MemberID},
           {"nickname", v.Nickname},
           {"deltaUsd", v.DeltaUSD},
           {"quotaUsd", v.QuotaUSD},
           {"suggestedQuotaUsd", v.SuggestedQuotaUSD},
           {"night", v.Night},
           {"at", FormatRFC3339Nano(v.At)},
           {"message", v.Message}};
}

void to_json(Json& j, const FunnelStats& v) {
  j = Json{{"since", FormatRFC3339Nano(v.Since)}, {"joinViews", v.JoinViews}, {"downloads", v.Downloads},
           {"imports", v.Imports},               {"joins", v.Joins},         {"captainCreates", v.CaptainCreates}};
}

double suggestedSpikeQuota(double quota, double delta) {
  if (quota <= 0) return 0;
  double s = std::max(quota - delta, 0.0);
  if (s >= quota) s = quota / 2;
  return std::round(s * 100) / 100;  // std::round takes halves away from zero
}

std::string spikeNoticeText(const std::string& name, double delta, double quota, bool night, double suggested) {
  return Sprintf("%s:「%s」本轮约用 $%.2f(额度 $%.2f)。下一步:可一键降至 $%.2f,或暂停分享/移出队伍", spikeTitle(night), name, delta,
                 quota, suggested);
}

std::vector<spikeRec> pruneSpikeRecent(std::vector<spikeRec> list, const Time& now) {
  std::erase_if(list, [&](const spikeRec& r) { return r.At.IsZero() || now - r.At > kRecentAge; });
  std::stable_sort(list.begin(), list.end(), [](const spikeRec& a, const spikeRec& b) { return a.At > b.At; });
  if (list.size() > kRecentKept) list.resize(kRecentKept);
  return list;
}

void Service::hydrateSpikeState(const std::optional<teamRow>& row) {
  std::map<int64_t, Time> alerted;
  if (row) {
    const Time at = now();
    for (const auto& [key, t] : row->SpikeState.Alerted) {
      auto id = decimalID(key);
      if (!id || t.IsZero() || at - t >= kCoolDown) continue;
      alerted[*id] = t;
    }
  }
  std::lock_guard lock(mu_);
  spikeAlerted_ = std::move(alerted);
}

std::optional<std::map<int64_t, int64_t>> Service::activeMemberIDByToken() const {
  auto rows = store_.listMembers();
  if (!rows) return std::nullopt;
  std::map<int64_t, int64_t> out;
  for (const auto& m : *rows) {
    if (m.Status != "kicked") out.emplace(m.TokenID, m.ID);
  }
  return out;
}

void Service::maybeCheckUsageSpike(const Context& ctx) {
  if (!Sharing() || !d_.Engine->Ready()) return;
  auto tokens = d_.Engine->ListTokens(ctx);
  if (!tokens) {
    if (ctx.Done()) return;
    applog::Printf("team: 读取用量做突增检测失败: %v", tokens.error());
    return;
  }
  auto rows = store_.listMembers();
  if (!rows) {
    applog::Printf("team: 读取队员做突增检测失败: %v", rows.error());
    return;
  }
  std::map<int64_t, const memberRow*> byToken;
  for (const auto& m : *rows) {
    if (m.Status != "kicked") byToken.emplace(m.TokenID, &m);
  }
  const Time at = now();
  const bool night = nightAt(at);
  std::vector<spikeAlert> alerts;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : *tokens) {
      auto prev = usageSnap_.find(t.ID);
      const std::optional<int64_t> before = prev == usageSnap_.end() ? std::nullopt : std::optional<int64_t>(prev->second);
      usageSnap_[t.ID] = t.UsedQuota;
      if (!before || t.UsedQuota <= *before) continue;
      auto member = byToken.find(t.ID);
      if (member == byToken.end()) continue;
      const memberRow& m = *member->second;
      const double delta = teamapi::UnitsToUSD(t.UsedQuota - *before);
      const double limit = m.QuotaUSD > 0 ? std::max(kSpikeFactor * m.QuotaUSD, kSpikeMinUSD) : kSpikeMinUSD;
      if (delta < limit) continue;
      if (auto last = spikeAlerted_.find(t.ID); last != spikeAlerted_.end() && at - last->second < kCoolDown) continue;
      spikeAlerted_[t.ID] = at;
      alerts.push_back({m.ID, m.Nickname, t.ID, delta, m.QuotaUSD, night, at});
    }
  }
  if (alerts.empty()) return;
  if (auto r = persistSpikeAlerts(alerts); !r) applog::Printf("team: 保存突增记录失败: %v", r.error());
  for (const auto& a : alerts) {
    const std::string name = spikeName(a.nickname, a.tokenID);
    const double suggested = suggestedSpikeQuota(a.quota, a.delta);
    notify(spikeTitle(a.night), Sprintf("「%s」本轮约用 $%.2f(额度 $%.2f)。下一步:在小队长控制台可一键降至 $%.2f,或暂停分享/移出队伍",
                                        name, a.delta, a.quota, suggested));
    auditOn("team.usage.spike", Sprintf("%d", a.tokenID), Json(),
            Json{{"nickname", name},
                 {"deltaUsd", a.delta},
                 {"quotaUsd", a.quota},
                 {"suggestedQuotaUsd", suggested},
                 {"memberId", a.memberID},
                 {"night", a.night}},
            std::nullopt);
  }
}

Result<void> Service::persistSpikeAlerts(const std::vector<spikeAlert>& alerts) {
  auto r = mutate([&](teamRow& row) -> Result<void> {
    const Time at = now();
    for (const auto& a : alerts) {
      row.SpikeState.Alerted[Sprintf("%d", a.tokenID)] = a.at;
      row.SpikeState.Recent.push_back({a.memberID, a.tokenID, a.nickname, a.delta, a.quota, a.night, a.at});
    }
    row.SpikeState.Recent = pruneSpikeRecent(std::move(row.SpikeState.Recent), at);
    return {};
  });
  if (!r) return Fail(r.error());
  return {};
}

std::vector<SpikeAlert> Service::spikeAlerts() {
  auto row = teamSnapshot();
  if (!row) return {};
  const Time at = now();
  std::vector<spikeRec> kept = pruneSpikeRecent(row->SpikeState.Recent, at);
  if (kept.size() != row->SpikeState.Recent.size()) {
    (void)mutate([&](teamRow& r) -> Result<void> {
      r.SpikeState.Recent = pruneSpikeRecent(std::move(r.SpikeState.Recent), at);
      return {};
    });
  }
  const auto ids = activeMemberIDByToken();
  std::vector<SpikeAlert> out;
  for (const auto& rec : kept) {
    SpikeAlert a;
    a.MemberID = rec.MemberID;
    if (a.MemberID == 0 && ids) {
      if (auto it = ids->find(rec.TokenID); it != ids->end()) a.MemberID = it->second;
    }
    a.Nickname = rec.Nickname;
    a.DeltaUSD = rec.DeltaUSD;
    a.QuotaUSD = rec.QuotaUSD;
    a.SuggestedQuotaUSD = suggestedSpikeQuota(rec.QuotaUSD, rec.DeltaUSD);
    a.Night = rec.Night;
    a.At = rec.At;
    a.Message = spikeNoticeText(spikeName(rec.Nickname, rec.TokenID), rec.DeltaUSD, rec.QuotaUSD, rec.Night, a.SuggestedQuotaUSD);
    out.push_back(std::move(a));
  }
  return out;
}

void Service::RecordFunnel(std::string_view event, std::string_view code) {
  if (event != "join_view" && event != "import_click" && event != "download_click") return;
  if (code.empty()) return;
  auditOn("team.funnel." + std::string(event), std::string(code), Json(), Json{{"event", std::string(event)}}, std::nullopt);
  bumpFunnel(event);
}

void Service::noteCaptainCreate() {
  audit("team.funnel.captain_create", Json(), Json{{"event", "captain_create"}}, std::nullopt);
  bumpFunnel("captain_create");
}

void Service::bumpFunnel(std::string_view event) {
  if (!teamSnapshot()) return;
  const Time at = now();
  auto r = mutate([&](teamRow& row) -> Result<void> {
    funnelState f = row.Funnel;
    if (f.Since.IsZero() || at - f.Since >= kFunnelWindow) f = funnelState{at};
    if (event == "join") {
      ++f.Joins;
    } else if (event == "join_view") {
      ++f.JoinViews;
    } else if (event == "import_click") {
      ++f.Imports;
    } else if (event == "captain_create") {
      ++f.CaptainCreates;
    } else if (event == "download_click") {
      ++f.Downloads;
    } else {
      return Fail(errNoChange());
    }
    row.Funnel = f;
    return {};
  });
  if (!r && !r.error().Is(ErrNoTeam()) && !r.error().Is(errNoChange())) applog::Printf("team: 累加漏斗计数失败: %v", r.error());
}

FunnelStats Service::funnelStats() const {
  auto row = teamSnapshot();
  if (!row) return {};
  const auto& f = row->Funnel;
  if (f.Since.IsZero() || now() - f.Since >= kFunnelWindow) return {};
  return f;
}

}  // namespace deck::team
