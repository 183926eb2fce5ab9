#include "team/service.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "provbalance/balance.h"

namespace deck::team {

namespace {

constexpr int kDefaultDoorPort = 19290;
constexpr auto kDefaultPatrol = std::chrono::seconds(600);

const Error& sentinel(const char* text) { return *new Error(text); }

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool validAmount(double v) { return std::isfinite(v) && v >= 0; }

Json teamJSON(const std::optional<teamapi::Team>& t) { return t ? Json(*t) : Json(); }

Result<std::string> systemRand(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %s", std::string(std::strerror(errno))));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// The pause notices of the automatic reasons.
std::string pauseBody(std::string_view reason) {
  if (reason == teamapi::kPauseLowBalance) {
    return "上游余额低于分享阈值,队伍已自动暂停。下一步:充值后会在下一轮巡检自动恢复,也可在控制台点「重新检查」。";
  }
  if (reason == teamapi::kPauseBudgetExhausted) return "全队预算已用完,队伍已自动暂停。下一步:在队伍设置里追加预算。";
  return "余额门检查未通过,队伍已自动暂停。下一步:打开队长控制台查看原因并处理。";
}

bool automaticReason(std::string_view r) {
  return r == teamapi::kPauseGateFailed || r == teamapi::kPauseLowBalance || r == teamapi::kPauseBudgetExhausted;
}

}  // namespace

const Error& ErrNoTeam() {
  static const Error& e = sentinel("还没建队。下一步:先在「队伍设置」里填写队名并保存");
  return e;
}
const Error& ErrMemberNotFound() {
  static const Error& e = sentinel("找不到这个队员。下一步:刷新队员列表后重试");
  return e;
}
const Error& ErrPublicRiskUnacked() {
  static const Error& e = sentinel("还没确认公开链接的风险告知。下一步:阅读并确认风险告知后再生成链接");
  return e;
}
const Error& errNoChange() {
  static const Error& e = sentinel("no change");
  return e;
}

std::vector<std::string> normModels(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) {
    std::string t(TrimSpace(m));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

void to_json(Json& j, const TeamSettings& v) {
  Json models = Json::array();
  for (const auto& m : v.DefaultModels) models.push_back(m);
  j = Json{{"name", v.Name},
           {"message", v.Message},
           {"reach", v.Reach},
           {"publicUrl", v.PublicURL},
           {"budgetUsd", v.BudgetUSD},
           {"defaultMemberQuotaUsd", v.DefaultMemberQuotaUSD},
           {"defaultModels", std::move(models)},
           {"minBalanceCny", v.MinBalanceCNY},
           {"minBalanceUsd", v.MinBalanceUSD},
           {"keepAwake", v.KeepAwake}};
  if (v.Pack) j["pack"] = Json(*v.Pack);
  if (v.ClearPack) j["clearPack"] = true;
}

Result<TeamSettings> TeamSettingsFromJSON(const Json& j) {
  if (j.is_null()) return TeamSettings{};
  if (!j.is_object()) return Fail(Error("json: cannot unmarshal into the team settings"));
  TeamSettings s;
  auto text = [&](const char* k, std::string& out) -> Result<void> {
    if (!j.contains(k) || j[k].is_null()) return {};
    if (!j[k].is_string()) return Fail(Errorf("json: cannot unmarshal %s into Go struct field TeamSettings.%s of type string",
                                              std::string(j[k].type_name()), k));
    out = j[k].get<std::string>();
    return {};
  };
  auto number = [&](const char* k, double& out) -> Result<void> {
    if (!j.contains(k) || j[k].is_null()) return {};
    if (!j[k].is_number()) return Fail(Errorf("json: cannot unmarshal %s into Go struct field TeamSettings.%s of type float64",
                                              std::string(j[k].type_name()), k));
    out = j[k].get<double>();
    return {};
  };
  auto boolean = [&](const char* k, bool& out) -> Result<void> {
    if (!j.contains(k) || j[k].is_null()) return {};
    if (!j[k].is_boolean()) return Fail(Errorf("json: cannot unmarshal %s into Go struct field TeamSettings.%s of type bool",
                                               std::string(j[k].type_name()), k));
    out = j[k].get<bool>();
    return {};
  };
  for (auto r : {text("name", s.Name), text("message", s.Message), text("reach", s.Reach), text("publicUrl", s.PublicURL),
                 number("budgetUsd", s.BudgetUSD), number("defaultMemberQuotaUsd", s.DefaultMemberQuotaUSD),
                 number("minBalanceCny", s.MinBalanceCNY), number("minBalanceUsd", s.MinBalanceUSD),
                 boolean("keepAwake", s.KeepAwake), boolean("clearPack", s.ClearPack)}) {
    if (!r) return Fail(r.error());
  }
  if (j.contains("defaultModels") && !j["defaultModels"].is_null()) {
    if (!j["defaultModels"].is_array()) return Fail(Error("json: cannot unmarshal defaultModels into a list of texts"));
    for (const auto& m : j["defaultModels"]) {
      if (!m.is_string()) return Fail(Error("json: cannot unmarshal defaultModels into a list of texts"));
      s.DefaultModels.push_back(m.get<std::string>());
    }
  }
  if (j.contains("pack") && !j["pack"].is_null()) {
    auto p = teamapi::PackSourceFromJSON(j["pack"]);
    if (!p) return Fail(p.error());
    s.Pack = *p;
  }
  return s;
}

void to_json(Json& j, const Overview& v) {
  Json links = Json::array(), channels = Json::array();
  for (const auto& l : v.Links) links.push_back(Json(l));
  for (const auto& c : v.Channels) channels.push_back(Json(c));
  j = Json{{"team", v.Team ? Json(*v.Team) : Json()},
           {"engine", Json(v.Engine)},
           {"sharing", v.Sharing},
           {"door", Json(v.Door)},
           {"budget", Json{{"grantedUsd", v.Budget.GrantedUSD}, {"remainingUsd", v.Budget.RemainingUSD}}},
           {"gate", v.Gate ? Json(*v.Gate) : Json()},
           {"members", v.Members},
           {"links", std::move(links)},
           {"channels", std::move(channels)}};
  if (v.Notices.empty()) {
    j["notices"] = nullptr;
  } else {
    Json n = Json::array();
    for (const auto& s : v.Notices) n.push_back(s);
    j["notices"] = std::move(n);
  }
  Json spikes = Json::array();
  for (const auto& a : v.SpikeAlerts) spikes.push_back(Json(a));
  j["spikeAlerts"] = std::move(spikes);
  j["funnel"] = Json(v.Funnel);
}

Service::Service(Deps deps) : d_(std::move(deps)), store_(d_.DB) {}

Service::~Service() { Close(); }

Result<std::unique_ptr<Service>> Service::New(Deps d) {
  if (!d.DB || !d.Engine || !d.Candidates) return Fail(Error("team: DB、Engine、Candidates 为必填依赖"));
  if (!d.Balance) {
    d.Balance = [](const Context&, std::string_view kind, std::string_view, std::string_view) {
      BalanceResult r;
      r.Kind = std::string(kind);
      return r;
    };
  }
  if (!d.KindFor) d.KindFor = [](std::string_view presetID, std::string_view baseURL) { return provbalance::KindFor(presetID, baseURL); };
  if (!d.Interfaces) d.Interfaces = systemInterfaces;
  if (!d.Prices) d.Prices = DefaultPriceSource;
  if (d.DoorPort <= 0) d.DoorPort = kDefaultDoorPort;
  if (!d.Now) d.Now = [] { return deck::Now(); };
  if (!d.Rand) d.Rand = systemRand;
  if (TrimSpace(d.DownloadPageURL).empty()) d.DownloadPageURL = DECK_DOWNLOAD_PAGE_URL;
  if (d.PatrolInterval.count() <= 0) d.PatrolInterval = kDefaultPatrol;

  std::unique_ptr<Service> s(new Service(std::move(d)));
  auto row = s->store_.loadTeam();
  if (!row) return Fail(row.error());
  if (*row) s->team_ = std::make_shared<const teamRow>(**row);
  s->hydrateSpikeState(*row);
  auto members = s->store_.listMembers();
  if (!members) return Fail(members.error());
  for (const auto& m : *members) {
    if (m.Status == "active" && !m.KeyHash.empty()) s->keys_[m.KeyHash] = m.TokenID;
  }
  s->lastFlush_ = s->now();
  return s;
}

void Service::Close() {
  SetSharing(false);
  {
    std::lock_guard lock(mu_);
    sharing_ = false;
  }
  flushTouches(true);
}

bool Service::Sharing() const {
  std::lock_guard lock(mu_);
  return sharing_;
}

size_t Service::memberKeys() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void Service::audit(const std::string& action, const Json& before, const Json& after, const std::optional<Error>& err) const {
  auditOn(action, "team", before, after, err);
}

void Service::auditOn(const std::string& action, const std::string& target, const Json& before, const Json& after,
                      const std::optional<Error>& err) const {
  if (d_.Audit) d_.Audit(action, target, before, after, err);
}

void Service::setSharingFlag(bool on) {
  std::lock_guard lock(mu_);
  sharing_ = on;
}

void Service::notify(const std::string& title, const std::string& body) const {
  if (d_.Notify) d_.Notify(title, body);
}

std::optional<teamRow> Service::teamSnapshot() const {
  std::lock_guard lock(mu_);
  if (!team_) return std::nullopt;
  return *team_;  // a copy: lists and maps are the copy's own; the gate report is shared and never changed
}

std::optional<teamapi::Team> Service::Team() const {
  auto row = teamSnapshot();
  if (!row) return std::nullopt;
  return row->Team;
}

Result<teamRow> Service::mutateLocked(const Step& step) {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  if (auto r = step(*row); !r) return Fail(r.error());
  if (auto r = store_.saveTeam(*row); !r) return Fail(r.error());
  {
    std::lock_guard lock(mu_);
    team_ = std::make_shared<const teamRow>(*row);
  }
  return *row;
}

Result<teamRow> Service::mutate(const Step& step) {
  std::lock_guard op(opMu_);
  return mutateLocked(step);
}

Result<std::string> Service::randBytes(size_t n) const {
  auto b = d_.Rand(n);
  if (!b || b->size() != n) return Fail(Errorf("生成随机数失败:%w", b ? Error("short read") : b.error()));
  return b;
}

Error Service::engineNotReadyErr(std::string_view action) const {
  return Errorf("%w。下一步:先在「队伍引擎」里安装并启动引擎,再%s", teamapi::ErrEngineNotReady(), std::string(action));
}

std::vector<std::string> Service::teamModels(const teamRow& row) const {
  if (!row.Team.DefaultModels.empty()) return row.Team.DefaultModels;
  auto channels = store_.listChannels();
  if (!channels) return {};
  std::vector<std::string> all;
  for (const auto& c : *channels) all.insert(all.end(), c.Models.begin(), c.Models.end());
  return normModels(all);
}

Service::SaveResult Service::Save(const Context& ctx, TeamSettings s) {
  s.Name = std::string(TrimSpace(s.Name));
  s.Message = std::string(TrimSpace(s.Message));
  s.PublicURL = std::string(TrimRight(TrimSpace(s.PublicURL), "/"));
  auto refuse = [](std::string text) { return SaveResult{std::nullopt, Error(std::move(text))}; };
  if (s.Name.empty()) return refuse("队名不能为空。下一步:给队伍起个名字再保存");
  if (codePoints(s.Name) > 32) return refuse(Sprintf("队名最多 %d 个字。下一步:缩短队名后再保存", 32));
  if (codePoints(s.Message) > 500) return refuse(Sprintf("队长留言最多 %d 个字。下一步:精简留言后再保存", 500));
  for (double v : {s.BudgetUSD, s.DefaultMemberQuotaUSD, s.MinBalanceCNY, s.MinBalanceUSD}) {
    if (!validAmount(v)) return refuse("金额必须是不小于 0 的数字。下一步:检查预算、每人额度与余额阈值");
  }
  std::optional<teamapi::PackSource> pack;
  if (s.Pack) {
    teamapi::PackSource p = *s.Pack;
    p.Kind = std::string(TrimSpace(p.Kind));
    p.Locator = std::string(TrimSpace(p.Locator));
    p.Ref = std::string(TrimSpace(p.Ref));
    p.PubKey = ToLowerASCII(TrimSpace(p.PubKey));
    if (auto r = p.Validate(); !r) return SaveResult{std::nullopt, Errorf("团队资料包来源无效:%w", r.error())};
    pack = std::move(p);
  }
  if (s.Reach.empty()) s.Reach = std::string(teamapi::kReachLAN);
  const bool webURL = HasPrefix(s.PublicURL, "http://") || HasPrefix(s.PublicURL, "https://");
  if (s.Reach == teamapi::kReachBYO) {
    if (!webURL) return refuse("自备隧道模式需要填写队员访问的公网地址(以 http:// 或 https:// 开头)。下一步:填好隧道地址再保存");
  } else if (s.Reach == teamapi::kReachTailscale) {
    if (!webURL) return refuse("Tailscale 组网需要本机 Tailscale 地址(以 http:// 开头)。下一步:确认已登录 Tailscale 后再保存");
  } else if (s.Reach == teamapi::kReachKavra) {
    return refuse("官方中转(Kavra)还没开放。下一步:先选「局域网」「自备隧道」或「Tailscale 组网」");
  } else if (s.Reach != teamapi::kReachLAN) {
    return refuse("不认识的可达方式。下一步:选「局域网」「自备隧道」或「Tailscale 组网」");
  } else {
    s.PublicURL.clear();
  }

  std::optional<teamapi::Team> before;
  std::optional<Error> saveErr;
  teamRow row;
  {
    std::lock_guard op(opMu_);
    before = Team();
    const Time at = now();
    if (auto snap = teamSnapshot()) {
      row = std::move(*snap);
    } else {
      row.Team.CreatedAt = at;
    }
    auto& t = row.Team;
    t.Name = s.Name;
    t.Message = s.Message;
    t.Reach = s.Reach;
    t.PublicURL = s.PublicURL;
    t.BudgetUSD = s.BudgetUSD;
    t.DefaultMemberQuotaUSD = s.DefaultMemberQuotaUSD;
    t.DefaultModels = normModels(s.DefaultModels);
    t.MinBalanceCNY = s.MinBalanceCNY > 0 ? s.MinBalanceCNY : 5;
    t.MinBalanceUSD = s.MinBalanceUSD > 0 ? s.MinBalanceUSD : 1;
    t.KeepAwake = s.KeepAwake;
    if (pack) {
      t.Pack = pack;
    } else if (s.ClearPack) {
      t.Pack.reset();
    }
    t.UpdatedAt = at;
    if (auto r = store_.saveTeam(row); !r) {
      saveErr = r.error();
    } else {
      std::lock_guard lock(mu_);
      team_ = std::make_shared<const teamRow>(row);
    }
  }
  audit("team.save", teamJSON(before), saveErr ? teamJSON(before) : Json(row.Team), saveErr);
  if (saveErr) return SaveResult{std::nullopt, *saveErr};

  // A member of another team who now leads one of his own.
  if (!before && d_.WasJoinedMember && d_.WasJoinedMember()) noteCaptainCreate();

  if (auto r = syncBudget(ctx); !r && !r.error().Is(teamapi::ErrEngineNotReady())) {
    return SaveResult{Team(), Errorf("设置已保存,但预算同步到队伍引擎失败:%v。下一步:确认引擎在运行后再保存一次;开始分享时也会自动重试",
                                     r.error())};
  }
  liftBudgetPauseIfFunded(ctx);
  return SaveResult{Team(), std::nullopt};
}

Result<TeamSettings> Service::SettingsWithPack(const std::optional<teamapi::PackSource>& pack) const {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  if (pack) {
    if (auto r = pack->Validate(); !r) return Fail(Errorf("团队资料包来源无效:%w", r.error()));
  }
  const auto& t = row->Team;
  TeamSettings s{t.Name,          t.Message,       t.Reach,         t.PublicURL, t.BudgetUSD, t.DefaultMemberQuotaUSD,
                 t.DefaultModels, t.MinBalanceCNY, t.MinBalanceUSD, t.KeepAwake, pack,        !pack.has_value()};
  return s;
}

Result<void> Service::syncBudget(const Context& ctx) {
  std::lock_guard op(opMu_);
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  if (!d_.Engine->Ready()) return Fail(teamapi::ErrEngineNotReady());
  auto id = d_.Engine->InstanceID();
  if (!id) return Fail(Errorf("读取引擎代际失败:%w", id.error()));
  const bool reinstalled = !row->BudgetEngineID.empty() && row->BudgetEngineID != *id;
  const bool synced = !row->BudgetSyncedAt.IsZero();
  if (!reinstalled && synced && row->Team.BudgetUSD == row->BudgetSyncedUSD) {
    if (row->BudgetEngineID.empty() && !id->empty()) {
      auto r = mutateLocked([&](teamRow& t) -> Result<void> {
        t.BudgetEngineID = *id;
        return {};
      });
      if (!r) return Fail(r.error());
    }
    return {};
  }

  if (reinstalled) {
    // The new engine numbers its tokens and channels from 1 again: the old
    // ids would name other members' tokens and other channels there.
    auto members = store_.clearMemberTokenIDs();
    if (!members) return Fail(members.error());
    auto channels = store_.clearChannelEngineIDs();
    if (!channels) return Fail(channels.error());
    {
      std::lock_guard lock(mu_);
      std::erase_if(keys_, [](const auto& kv) { return kv.second != 0; });
      seen_.clear();
    }
    audit("team.engine.reset", Json{{"engineId", row->BudgetEngineID}},
          Json{{"engineId", *id}, {"membersReset", *members}, {"channelsReset", *channels}}, std::nullopt);
  }

  double remaining = 0;
  double amount = row->Team.BudgetUSD;
  if (synced && !reinstalled) {
    auto left = d_.Engine->BudgetRemainingUSD(ctx);
    if (!left) return Fail(left.error());
    remaining = *left;
    amount = row->Team.BudgetUSD - row->BudgetSyncedUSD + remaining;
  }
  if (amount < 0) amount = 0;
  auto set = d_.Engine->SetBudgetUSD(ctx, amount);
  Json after{{"grantedUsd", row->Team.BudgetUSD}, {"remainingUsd", amount}, {"engineId", *id}};
  if (reinstalled) after["engineReinstalled"] = true;
  audit("team.budget.sync",
        Json{{"grantedUsd", row->BudgetSyncedUSD}, {"remainingUsd", remaining}, {"engineId", row->BudgetEngineID}}, after,
        set ? std::nullopt : std::optional<Error>(set.error()));
  if (!set) return Fail(set.error());
  const double granted = row->Team.BudgetUSD;
  auto stored = mutateLocked([&](teamRow& t) -> Result<void> {
    t.BudgetSyncedUSD = granted;
    t.BudgetSyncedAt = now();
    t.BudgetEngineID = *id;
    return {};
  });
  if (!stored) return Fail(stored.error());
  return {};
}

void Service::liftBudgetPauseIfFunded(const Context& ctx) {
  auto row = teamSnapshot();
  if (!row || !row->Team.Paused || row->Team.PauseReason != teamapi::kPauseBudgetExhausted || !d_.Engine->Ready()) return;
  auto left = d_.Engine->BudgetRemainingUSD(ctx);
  if (!left || *left <= 0) return;
  std::optional<teamapi::Team> before;
  auto r = mutate([&](teamRow& t) -> Result<void> {
    if (!t.Team.Paused || t.Team.PauseReason != teamapi::kPauseBudgetExhausted) return Fail(errNoChange());
    before = t.Team;
    t.Team.Paused = false;
    t.Team.PauseReason.clear();
    t.Team.UpdatedAt = now();
    return {};
  });
  if (!r) {
    if (r.error().Is(errNoChange()) || r.error().Is(ErrNoTeam())) return;
    audit("team.resume.auto", teamJSON(before), teamJSON(before), r.error());
    applog::Printf("team: 追加预算后解除暂停失败: %v", r.error());
    return;
  }
  audit("team.resume.auto", teamJSON(before), Json(r->Team), std::nullopt);
  notify("「" + r->Team.Name + "」已恢复分享", "预算已追加,队员可以继续使用了。");
}

Result<void> Service::SetPaused(bool paused) {
  std::optional<teamapi::Team> before;
  auto r = mutate([&](teamRow& t) -> Result<void> {
    before = t.Team;
    t.Team.Paused = paused;
    t.Team.PauseReason = paused ? std::string(teamapi::kPauseManual) : std::string();
    t.Team.UpdatedAt = now();
    return {};
  });
  audit("team.pause.manual", teamJSON(before), r ? Json(r->Team) : teamJSON(before),
        r ? std::nullopt : std::optional<Error>(r.error()));
  if (!r) return Fail(r.error());
  return {};
}

void Service::applyAutoPause(std::string_view reason, std::string_view detail) {
  std::optional<teamapi::Team> before;
  std::string action;
  bool sendPause = false, sendResume = false;
  auto r = mutate([&](teamRow& t) -> Result<void> {
    const auto& cur = t.Team;
    if (cur.Paused && cur.PauseReason == teamapi::kPauseManual) return Fail(errNoChange());
    before = cur;
    if (!reason.empty()) {
      if (!cur.Paused) {
        sendPause = true;
      } else if (cur.PauseReason == reason) {
        return Fail(errNoChange());
      }
      t.Team.Paused = true;
      t.Team.PauseReason = std::string(reason);
      action = "team.pause.auto";
    } else {
      if (!cur.Paused || !automaticReason(cur.PauseReason)) return Fail(errNoChange());
      t.Team.Paused = false;
      t.Team.PauseReason.clear();
      action = "team.resume.auto";
      sendResume = true;
    }
    t.Team.UpdatedAt = now();
    return {};
  });
  if (!r) {
    if (r.error().Is(errNoChange()) || r.error().Is(ErrNoTeam())) return;
    audit(action, teamJSON(before), teamJSON(before), r.error());
    applog::Printf("team: 自动暂停状态写入失败: %v", r.error());
    return;
  }
  audit(action, teamJSON(before), Json(r->Team), std::nullopt);
  if (sendPause) {
    std::string body = pauseBody(reason);
    if (!detail.empty()) body += "\n" + std::string(detail);
    notify("「" + r->Team.Name + "」已自动暂停分享", body);
  }
  if (sendResume) notify("「" + r->Team.Name + "」已恢复分享", "余额门重新通过,队员可以继续使用了。");
}

std::string Service::EngineURL() const { return d_.Engine->BaseURL(); }

std::pair<bool, std::string> Service::Gate() const {
  std::lock_guard lock(mu_);
  if (!team_) return {true, "队伍还没建好,请联系队长。"};
  const auto& t = team_->Team;
  if (!t.Paused) return {false, ""};
  if (t.PauseReason == teamapi::kPauseManual) return {true, "队长暂停了分享,请稍后再试或联系队长。"};
  if (t.PauseReason == teamapi::kPauseGateFailed) return {true, "上游渠道暂时不可用,已自动暂停;恢复后会自动开放,请稍后再试。"};
  if (t.PauseReason == teamapi::kPauseLowBalance) return {true, "队长的上游账号余额不足,已自动暂停;队长充值后会自动恢复。"};
  if (t.PauseReason == teamapi::kPauseBudgetExhausted) return {true, "本队预算已经用完,请联系队长追加预算。"};
  return {true, "队伍暂停中,请稍后再试或联系队长。"};
}

teamapi::PublicInfo Service::PublicInfo() const {
  auto row = teamSnapshot();
  teamapi::PublicInfo info;
  if (!row) return info;
  info.TeamName = row->Team.Name;
  info.Message = row->Team.Message;
  info.Paused = row->Team.Paused;
  info.Online = Sharing() && !row->Team.Paused && d_.Engine->Ready();
  info.Models = teamModels(*row);
  return info;
}

teamapi::EngineStatus Service::engineStatus() const {
  if (d_.EngineStatus) return d_.EngineStatus();
  teamapi::EngineStatus s;
  if (d_.Engine->Ready()) {
    s.Phase = std::string(teamapi::kPhaseReady);
    s.Installed = true;
    s.Running = true;
  } else {
    s.Phase = std::string(teamapi::kPhaseStopped);
  }
  return s;
}

Result<Overview> Service::GetOverview(const Context& ctx) {
  Overview o;
  o.Engine = engineStatus();
  o.Sharing = Sharing();
  if (d_.DoorStatus) {
    o.Door = d_.DoorStatus();
    if (o.Door.Port == 0) o.Door.Port = d_.DoorPort;
  }
  o.Door.URLs = URLs();
  auto row = teamSnapshot();
  if (!row) return o;
  o.Team = row->Team;
  o.Gate = row->LastGate;
  if (auto note = PricingNotice(); !note.empty()) o.Notices.push_back(note);
  if (auto unpriced = unpricedSharedModels(); !unpriced) {
    applog::Printf("team: 枚举未收录共享模型失败: %v", unpriced.error());
  } else if (!unpriced->empty()) {
    o.Notices.push_back(unpricedModelsNotice(*unpriced));
  }
  if (auto priced = sharedModelPrices(); !priced) {
    applog::Printf("team: 检查已收录共享模型失败: %v", priced.error());
  } else if (!priced->empty()) {
    o.Notices.push_back(
        "共享模型的缓存读写单价无法写入队伍引擎(引擎无对应倍率表),缓存 token 暂按输入价计费。下一步:关注队员额度消耗;引擎支持缓存倍率后会自动同步");
  }
  for (auto& line : runwayNotices()) o.Notices.push_back(std::move(line));
  o.SpikeAlerts = spikeAlerts();
  o.Funnel = funnelStats();
  o.Members = ActiveMemberCount();
  o.Budget.GrantedUSD = row->Team.BudgetUSD;
  if (d_.Engine->Ready()) {
    if (auto left = d_.Engine->BudgetRemainingUSD(ctx.WithTimeout(std::chrono::seconds(3)))) o.Budget.RemainingUSD = *left;
  }
  auto links = store_.listLinks();
  if (!links) return Fail(links.error());
  o.Links = std::move(*links);
  auto channels = store_.listChannels();
  if (!channels) return Fail(channels.error());
  o.Channels = std::move(*channels);
  return o;
}

}  // namespace deck::team
