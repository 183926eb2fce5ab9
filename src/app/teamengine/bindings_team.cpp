// The captain's team from the front-end: the one team service, built on the
// first team call over the program's database and engine Manager, and the
// methods that save the team, its pack source and its pause and read its
// overview. Every method asks the captain lock first.
#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/balance/balance.h"
#include "app/notify/wiring.h"
#include "app/remote/register.h"
#include "app/services.h"
#include "app/sysprofile/osaware.h"
#include "app/team/teamlock.h"
#include "app/teamengine/register.h"
#include "app/teamengine/team_close.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "base/strings.h"
#include "base/url.h"
#include "gateway/routes.h"
#include "notify/bus.h"
#include "promoter/promoter.h"
#include "provbalance/balance.h"
#include "relay/store.h"
#include "provider/custom.h"
#include "relay/teamchannels.h"
#include "team/door/door.h"

namespace deck::teamapi {

// The front-end sends the pack source as the record's JSON form.
void from_json(const Json& j, PackSource& v) {
  auto p = PackSourceFromJSON(j);
  if (!p) throw std::runtime_error(p.error().message());
  v = *p;
}

}  // namespace deck::teamapi

namespace deck::team {

void from_json(const Json& j, TeamSettings& v) {
  auto s = TeamSettingsFromJSON(j);
  if (!s) throw std::runtime_error(s.error().message());
  v = std::move(*s);
}

void from_json(const Json& j, LinkInput& v) {
  auto in = LinkInputFromJSON(j);
  if (!in) throw std::runtime_error(in.error().message());
  v = std::move(*in);
}

}  // namespace deck::team

namespace deck::bind {

namespace {
constexpr std::string_view kPackDecl = "export interface TeamPackSource {\n  kind: string\n  locator: string\n  ref?: string\n  pubKey?: string\n}\n";
}

template <>
struct TsRecord<teamapi::PackSource> {
  static constexpr std::string_view kName = "TeamPackSource";
  static std::string Declaration() { return std::string(kPackDecl); }
};

template <>
struct TsRecord<deck::team::TeamSettings> {
  static constexpr std::string_view kName = "TeamSettings";
  static std::string Declaration() {
    return "export interface TeamSettings {\n  name: string\n  message: string\n  reach: string\n  publicUrl: string\n"
           "  budgetUsd: number\n  defaultMemberQuotaUsd: number\n  defaultModels: string[]\n  minBalanceCny: number\n"
           "  minBalanceUsd: number\n  keepAwake: boolean\n  pack?: TeamPackSource\n  clearPack?: boolean\n}\n";
  }
};

template <>
struct TsRecord<teamapi::Team> {
  static constexpr std::string_view kName = "Team";
  static std::string Declaration() {
    return "export interface Team {\n  name: string\n  message: string\n  reach: 'lan' | 'byo' | 'tailscale' | 'kavra' | string\n"
           "  publicUrl: string\n  paused: boolean\n  pauseReason: string\n  budgetUsd: number\n"
           "  defaultMemberQuotaUsd: number\n  defaultModels: string[]\n  minBalanceCny: number\n  minBalanceUsd: number\n"
           "  keepAwake: boolean\n  pack?: TeamPackSource\n  publicRiskAckAt: string\n  createdAt: string\n  updatedAt: string\n}\n";
  }
};

template <>
struct TsRecord<teamapi::SharedChannel> {
  static constexpr std::string_view kName = "TeamSharedChannel";
  static std::string Declaration() {
    return "export interface TeamBalance {\n  supported: boolean\n  ok: boolean\n  amount: number\n  currency: string\n  err?: string\n"
           "  checkedAt: string\n}\n\n"
           "export interface TeamChannelGate {\n  testOk: boolean\n  testErr?: string\n  latencyMs: number\n  balance: TeamBalance\n"
           "  needsAck: boolean\n  belowThreshold: boolean\n  pass: boolean\n  reason?: string\n  topUpUrl?: string\n"
           "  checkedAt: string\n}\n\n"
           "export interface TeamSharedChannel {\n  id: number\n  sourceId: string\n  name: string\n  presetId: string\n"
           "  baseUrl: string\n  engineChannelId: number\n  models: string[]\n  balanceAcked: boolean\n  gate: TeamChannelGate\n}\n";
  }
};

template <>
struct TsRecord<teamapi::GateReport> {
  static constexpr std::string_view kName = "TeamGateReport";
  static std::string Declaration() {
    return "export interface TeamGateReport {\n  pass: boolean\n  reason?: string\n  channels: TeamSharedChannel[]\n  checkedAt: string\n}\n";
  }
};

template <>
struct TsRecord<teamapi::Link> {
  static constexpr std::string_view kName = "TeamLink";
  static std::string Declaration() {
    return "export interface TeamLink {\n  code: string\n  maxJoins: number\n  joins: number\n  perMemberQuotaUsd: number\n"
           "  expiresAt: string\n  models: string[]\n  createdAt: string\n  revoked: boolean\n}\n";
  }
};

// TeamGateReport, TeamLink and TeamSharedChannel come with the methods that answer them.
template <>
struct TsRecord<deck::team::Overview> {
  static constexpr std::string_view kName = "TeamOverview";
  static std::string Declaration() {
    return "export interface TeamSpikeAlert {\n  memberId: number\n  nickname: string\n  deltaUsd: number\n  quotaUsd: number\n"
           "  suggestedQuotaUsd: number\n  night: boolean\n  at: string\n  message: string\n}\n\n"
           "export interface TeamFunnel {\n  since: string\n  joinViews: number\n  downloads: number\n  imports: number\n"
           "  joins: number\n  captainCreates: number\n}\n\n"
           "export interface TeamOverview {\n  team: Team | null\n  engine: TeamEngineStatus\n  sharing: boolean\n"
           "  door: { running: boolean; addr: string; port: number; urls: string[]; lastError?: string }\n"
           "  budget: { grantedUsd: number; remainingUsd: number }\n  gate: TeamGateReport | null\n  members: number\n"
           "  links: TeamLink[]\n  channels: TeamSharedChannel[]\n  notices: string[] | null\n  spikeAlerts: TeamSpikeAlert[]\n"
           "  funnel: TeamFunnel\n}\n";
  }
};

template <>
struct TsRecord<deck::team::ShareCandidate> {
  static constexpr std::string_view kName = "TeamShareCandidate";
  static std::string Declaration() {
    return "export interface TeamShareCandidate {\n  sourceId: string\n  name: string\n  baseUrl: string\n  presetId: string\n"
           "  shareable: boolean\n  blockReason: string\n  balanceSupported: boolean\n  shared: boolean\n}\n";
  }
};

template <>
struct TsRecord<deck::team::LinkInput> {
  static constexpr std::string_view kName = "TeamLinkInput";
  static std::string Declaration() {
    return "export interface TeamLinkInput {\n  maxJoins: number\n  perMemberQuotaUsd: number\n  expiresInHours: number\n"
           "  models: string[]\n}\n";
  }
};

template <>
struct TsRecord<deck::team::Member> {
  static constexpr std::string_view kName = "TeamMember";
  static std::string Declaration() {
    return "export interface TeamMember {\n  id: number\n  tokenId: number\n  nickname: string\n  linkCode: string\n  firstIp: string\n"
           "  joinedAt: string\n  lastSeenAt: string\n  status: 'active' | 'kicked' | string\n  usedUsd: number\n  remainUsd: number\n"
           "  quotaUsd: number\n  usageUnknown: boolean\n}\n";
  }
};

template <>
struct TsRecord<deck::team::Device> {
  static constexpr std::string_view kName = "TeamDevice";
  static std::string Declaration() {
    return "export interface TeamDevice {\n  id: string\n  memberId: number\n  class: 'phone' | 'pad' | 'esp32' | 'other' | string\n"
           "  label: string\n  status: 'active' | 'revoked' | string\n  enrolledAt: string\n  lastHeartbeatAt: string\n"
           "  online: boolean\n}\n";
  }
};

template <>
struct TsRecord<deck::team::DeviceEnrollTicket> {
  static constexpr std::string_view kName = "TeamDeviceEnrollTicket";
  static std::string Declaration() {
    return "export interface TeamDeviceEnrollTicket {\n  token: string\n  linkCode: string\n  expiresAt: string\n"
           "  enrollPath: string\n}\n";
  }
};

template <>
struct TsRecord<deck::team::RosterExport> {
  static constexpr std::string_view kName = "TeamRosterExport";
  static std::string Declaration() {
    return "export interface TeamRosterExport {\n  teamName: string\n  activeCount: number\n"
           "  members: Array<{ nickname: string; status: string; quotaUsd: number; usedUsd: number; usageUnknown: boolean; "
           "joinedAt: string; linkCode: string }>\n  text: string\n  note: string\n}\n";
  }
};

template <>
struct TsRecord<deck::team::DigestPreview> {
  static constexpr std::string_view kName = "TeamDigestPreview";
  static std::string Declaration() { return "export interface TeamDigestPreview {\n  title: string\n  body: string\n}\n"; }
};

template <>
struct TsRecord<deck::team::BundleExport> {
  static constexpr std::string_view kName = "TeamBundleExport";
  static std::string Declaration() {
    return "export interface TeamBundleChannel {\n  name: string\n  presetId?: string\n  models?: string[]\n}\n\n"
           "export interface TeamBundle {\n  v: number\n  name?: string\n  message?: string\n  budgetUsd: number\n"
           "  defaultMemberQuotaUsd: number\n  defaultModels?: string[]\n  minBalanceCny: number\n  minBalanceUsd: number\n"
           "  keepAwake: boolean\n  pack?: TeamPackSource\n  channels?: TeamBundleChannel[]\n}\n\n"
           "export interface TeamBundleExport {\n  bundle: TeamBundle\n  text: string\n}\n";
  }
};

template <>
struct TsRecord<deck::team::BundleApplyResult> {
  static constexpr std::string_view kName = "TeamBundleApplyResult";
  static std::string Declaration() {
    return "export interface TeamBundleApplyResult {\n  createdTeam: boolean\n  matchedChannels: string[] | null\n"
           "  unmatched: string[]\n  note?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using namespace std::chrono_literals;
using Json = teamapi::Json;

constexpr std::string_view kAwakeReason = "team-sharing";

// A single value for tests: KAVRA_TEAM_DOOR_PORT moves the door (and the
// port of the member URLs), KAVRA_TEAM_PATROL_SECONDS the patrol's beat.
int envInt(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < lo || n > hi) return fallback;
  return static_cast<int>(n);
}

int doorPort() { return envInt("KAVRA_TEAM_DOOR_PORT", deck::team::door::kDefaultPort, 1, 65535); }

// The process-wide team host state, all under teamMu: the service, the front
// door and the address it was started on, and the last door failure.
std::mutex teamMu;
std::unique_ptr<deck::team::Service> teamSvc;
App* teamSvcOwner = nullptr;
std::unique_ptr<deck::team::door::Server> teamDoor;
std::string teamDoorBoundAddr;
std::string teamDoorLastErr;

// The captain's promoter code for the download links of invites.
std::mutex promoterCodeMu;
std::string teamPromoterCodeCache;
std::atomic<bool> teamPromoterBusy{false};
std::atomic<int64_t> teamPromoterLastRefresh{0};

std::string teamPromoterCode() {
  std::lock_guard lock(promoterCodeMu);
  return teamPromoterCodeCache;
}

void refreshTeamPromoterCode(App* app) {
  if (!app || !app->hasServices() || !app->services().promoterSvc) return;
  const int64_t now = deck::Now().Unix();
  const int64_t last = teamPromoterLastRefresh.load();
  if (last != 0 && now - last < 1800 && !teamPromoterCode().empty()) return;
  bool expected = false;
  if (!teamPromoterBusy.compare_exchange_strong(expected, true)) return;
  teamPromoterLastRefresh.store(now);
  std::shared_ptr<promoter::Service> svc = app->services().promoterSvc;
  std::thread([svc] {
    App::SafeGo("team-promoter-code", [&] {
      auto info = svc->GetInfo(Context().WithTimeout(15s));
      if (info) {
        std::string code(TrimSpace(info->AffCode));
        if (!code.empty()) {
          std::lock_guard lock(promoterCodeMu);
          teamPromoterCodeCache = std::move(code);
        }
      }
    });
    teamPromoterBusy.store(false);
  }).detach();
}

teamapi::DoorStatus teamDoorStatusLocked() {
  teamapi::DoorStatus s;
  s.Port = doorPort();
  s.LastError = teamDoorLastErr;
  if (teamDoor) {
    s.Running = teamDoor->Running();
    s.Addr = teamDoor->Addr();
    if (auto hp = SplitHostPort(s.Addr); hp && !hp->second.empty() &&
                                         hp->second.find_first_not_of("0123456789") == std::string::npos) {
      s.Port = std::stoi(hp->second);
    }
  }
  return s;
}

teamapi::DoorStatus teamDoorStatus() {
  std::lock_guard lock(teamMu);
  return teamDoorStatusLocked();
}

}  // namespace

// The host of a public URL without its port (an IPv6 host without brackets).
std::string hostFromPublicURL(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  auto u = ParseURL(t);
  if (!u) return "";
  return u->Hostname();
}

// Where the door listens for the team's reach: every interface on the LAN,
// loopback behind the captain's own tunnel, the tailnet address for Tailscale.
std::string teamDoorAddr(const std::optional<teamapi::Team>& team) {
  std::string host = "0.0.0.0";
  if (team && team->Reach == teamapi::kReachBYO) {
    host = "127.0.0.1";
  } else if (team && team->Reach == teamapi::kReachTailscale) {
    host = hostFromPublicURL(team->PublicURL);
    if (host.empty()) host = "127.0.0.1";
  }
  return JoinHostPort(host, std::to_string(doorPort()));
}

namespace {

// The team service as the door sees it.
class teamDoorBackend final : public teamapi::DoorBackend {
 public:
  explicit teamDoorBackend(deck::team::Service* svc) : svc_(svc) {}
  std::string EngineURL() const override { return svc_->EngineURL(); }
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context& ctx, const teamapi::DeviceEnrollRequest& req) override {
    return svc_->EnrollDevice(ctx, req);
  }
  std::pair<bool, std::string> Gate() const override { return svc_->Gate(); }
  Result<void> HeartbeatDevice(const Context& ctx, const teamapi::DeviceHeartbeatRequest& req) override {
    return svc_->HeartbeatDevice(ctx, req);
  }
  Result<teamapi::JoinResult> Join(const Context& ctx, const teamapi::JoinRequest& req) override { return svc_->Join(ctx, req); }
  Result<teamapi::PublicInfo> LinkInfo(std::string_view code) override { return svc_->LinkInfo(code); }
  std::optional<int64_t> LookupKey(std::string_view key) const override { return svc_->LookupKey(key); }
  teamapi::PublicInfo PublicInfo() const override { return svc_->PublicInfo(); }
  void Touch(int64_t tokenID, const Time& at) override { svc_->Touch(tokenID, at); }

 private:
  deck::team::Service* svc_;
};

Context within(std::chrono::milliseconds d) { return Context().WithTimeout(d); }

// Starts the door on the team's address unless it already runs there; a
// door on another address is shut down first. Caller holds teamMu.
Result<void> teamEnsureDoorLocked(deck::team::Service* svc, const std::optional<teamapi::Team>& team) {
  const std::string addr = teamDoorAddr(team);
  if (teamDoor && teamDoor->Running() && teamDoorBoundAddr == addr) return {};
  if (teamDoor) {
    (void)teamDoor->Shutdown(within(5s));
    teamDoor.reset();
  }
  if (team && team->Reach == teamapi::kReachTailscale && hostFromPublicURL(team->PublicURL).empty()) {
    return Fail(Error("Tailscale 组网缺少本机地址,无法绑定前门。下一步:确认已登录 Tailscale 后重新保存可达方式"));
  }
  deck::team::door::Options o;
  o.Addr = addr;
  o.Backend = std::make_shared<teamDoorBackend>(svc);
  o.PublicURL = [svc] {
    auto t = svc->Team();
    if (t && (t->Reach == teamapi::kReachBYO || t->Reach == teamapi::kReachTailscale)) return t->PublicURL;
    return std::string();
  };
  o.TrustProxyHeaders = team && team->Reach == teamapi::kReachBYO;
  o.DeckSourceURL = gateway::SourceCodeURL();
  o.EngineSourceURL = deck::team::door::EngineSourceArchiveURL();
  if (App* app = ActiveApp()) o.Version = app->Version();
  o.Funnel = [svc](std::string_view event, std::string_view code) { svc->RecordFunnel(event, code); };
  auto made = deck::team::door::Server::New(std::move(o));
  if (!made) {
    teamDoorLastErr = made.error().message();
    return Fail(made.error());
  }
  if (auto r = (*made)->Start(); !r) {
    teamDoorLastErr = r.error().message();
    return Fail(r.error());
  }
  teamDoor = std::move(*made);
  teamDoorBoundAddr = addr;
  teamDoorLastErr.clear();
  return {};
}

// Whether the keeper holds "team-sharing" now; the keeper is the one record,
// so a user's keep-awake "off" (which drops every hold) is seen here.
bool teamAwakeHeld() {
  for (const auto& r : osAware().keeper().Status().Reasons) {
    if (r == kAwakeReason) return true;
  }
  return false;
}

// Caller holds teamMu.
void teamSetAwakeLocked(bool on) {
  if (on == teamAwakeHeld()) return;
  if (on) {
    osAware().keeper().Acquire(kAwakeReason);
  } else {
    osAware().keeper().Release(kAwakeReason);
  }
}

// Sharing off, the door shut down within 5 s, the keep-awake claim let go.
// The engine keeps running. Caller holds teamMu.
Result<void> teamStopLocked(deck::team::Service* svc) {
  if (svc) svc->SetSharing(false);
  Result<void> out;
  if (teamDoor) {
    out = teamDoor->Shutdown(within(5s));
    teamDoor.reset();
    teamDoorBoundAddr.clear();
  }
  teamDoorLastErr.clear();
  teamSetAwakeLocked(false);
  return out;
}

void teamNotify(const std::string& title, const std::string& body) {
  auto bus = currentNotifyBus();
  if (!bus) return;
  const Time now = deck::Now();
  notify::Event e;
  std::string id;
  for (uint64_t n = static_cast<uint64_t>(now.UnixNano()); n > 0; n /= 36) id.insert(id.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
  e.ID = "team-" + (id.empty() ? std::string("0") : id);
  e.time = now;
  e.Kind = "budget_alert";
  e.Severity = "warning";
  e.Title = title;
  e.Body = body;
  e.Project = "小队长";
  (void)bus->Publish(Context().WithTimeout(20s), e);
}

void teamAudit(App* app, const std::string& op, const std::string& target, const Json& before, const Json& after,
               const std::optional<Error>& err) {
  if (!app || !app->hasServices() || !app->services().auditJournal) return;
  (void)app->services().auditJournal->Record(op, target, audit::Value(before), audit::Value(after), err);
}

// The balance history as the team service records into it.
class teamBalanceHist final : public deck::team::BalanceHist {
 public:
  explicit teamBalanceHist(std::shared_ptr<balancehist::Store> s) : s_(std::move(s)) {}
  Result<bool> Record(std::string_view channelID, std::string_view currency, double amount, const Time& at) override {
    auto r = s_->Record(channelID, currency, amount, at);
    if (!r) return Fail(r.error());
    return r->stored;
  }
  std::optional<deck::team::BalanceTrend> Trend(std::string_view channelID) const override {
    auto t = s_->Trend(channelID);
    if (!t) return std::nullopt;
    return deck::team::BalanceTrend{t->Currency, t->RunsOut, t->DaysLeft};
  }

 private:
  std::shared_ptr<balancehist::Store> s_;
};

// The local channels the captain may share: the relay channels (built-in
// first, then the user's) and the custom providers, oldest first.
Result<std::vector<teamapi::Candidate>> teamCandidates(App* app) {
  std::vector<teamapi::Candidate> out;
  if (!app || !app->hasServices()) return out;
  if (const auto& relays = app->services().relayStore) {
    auto list = relays->ListEndpoints();
    if (!list) return Fail(list.error());
    for (const auto& e : *list) {
      const auto keys = e.Keys();
      out.push_back(teamapi::Candidate{"relay:" + e.ID, e.Name, e.URL, keys.empty() ? std::string() : keys.front(), "", {}});
    }
  }
  if (const auto& customs = app->services().customProviderStore) {
    for (const auto& p : customs->List()) {
      out.push_back(teamapi::Candidate{"custom:" + p.ID, p.Name, p.BaseURL, p.APIKey, "", p.DefaultModels});
    }
  }
  return out;
}

Result<deck::team::Service*> teamService(App* app) {
  std::lock_guard lock(teamMu);
  if (teamSvc && teamSvcOwner == app) return teamSvc.get();
  if (!app || !app->hasServices() || !app->services().database) {
    return Fail(Error("本机数据库没有打开,小队长功能暂不可用。下一步:重启 Deck;仍失败请在设置里导出诊断信息反馈"));
  }
  auto balanceClient = std::make_shared<provbalance::HTTPClient>();
  balanceClient->timeout = 20s;
  teamengine::Manager* manager = teamEngineManager();
  deck::team::Deps d;
  d.DB = app->services().database;
  d.Engine = std::shared_ptr<teamapi::Engine>(manager, [](teamapi::Engine*) {});  // lives as long as the process
  d.Balance = [balanceClient](const Context& ctx, std::string_view kind, std::string_view baseURL, std::string_view key) {
    const provbalance::Result r = provbalance::Check(ctx, balanceClient.get(), kind, baseURL, key);
    return deck::team::BalanceResult{std::string(r.kind), r.Supported, r.OK, r.Balance, r.Currency, r.Err, r.CheckedAt};
  };
  d.Candidates = [app](const Context&) { return teamCandidates(app); };
  d.Notify = teamNotify;
  d.Audit = [app](const std::string& op, const std::string& target, const Json& before, const Json& after,
                  const std::optional<Error>& err) { teamAudit(app, op, target, before, after, err); };
  d.PromoterCode = teamPromoterCode;
  d.EngineStatus = [manager] { return manager->Status(); };
  d.DoorStatus = teamDoorStatus;
  d.DoorPort = doorPort();
  d.PatrolInterval = std::chrono::seconds(envInt("KAVRA_TEAM_PATROL_SECONDS", 600, 1, 86400));
  if (auto hist = balanceDeps().history) d.BalanceHist = std::make_shared<teamBalanceHist>(hist);
  d.WasJoinedMember = [app] {
    if (!app->hasServices() || !app->services().relayStore) return false;
    auto list = app->services().relayStore->ListEndpoints();
    if (!list) return false;
    for (const auto& e : *list) {
      if (relay::IsJoinedTeamName(e.Name)) return true;
    }
    return false;
  };
  auto built = deck::team::Service::New(std::move(d));
  if (!built) return Fail(built.error());
  if (teamSvc) {
    // The door answers from the old service: it goes with it.
    if (auto r = teamStopLocked(teamSvc.get()); !r) applog::Printf("team: 关闭前门失败: %v", r.error());
    teamSvc->Close();
  }
  teamSvc = std::move(*built);
  teamSvcOwner = app;
  refreshTeamPromoterCode(app);
  return teamSvc.get();
}

Result<deck::team::Service*> teamSvcOrErr() {
  if (team::teamLocked()) return Fail(teamLockedRefusal());
  return teamService(ActiveApp());
}

// A context of `d` under the application's own, which ends at shutdown.
Context teamCtx(std::chrono::milliseconds d) {
  return ActiveAppContext().WithTimeout(d);
}

// The captain lock, the service, then one operation of it.
template <class F>
auto withTeam(F&& op) -> decltype(op(std::declval<deck::team::Service&>())) {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  return op(**svc);
}

}  // namespace

namespace teammethods {

Result<teamapi::Team> TeamSave(const deck::team::TeamSettings& settings) {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  deck::team::TeamSettings s = settings;
  if (s.Reach == teamapi::kReachTailscale) {
    // The tailnet address is this computer's own; members reach the door there.
    auto ip = remote::TailnetSelfIPv4();
    if (!ip) return Fail(ip.error());
    s.PublicURL = "http://" + JoinHostPort(*ip, std::to_string(doorPort())) + "/";
  }
  auto r = (*svc)->Save(teamCtx(30s), s);
  std::optional<Error> err = r.Err;
  if (r.Team && (*svc)->Sharing()) {
    std::lock_guard lock(teamMu);
    if (auto d = teamEnsureDoorLocked(*svc, r.Team); !d && !err) err = d.error();
    teamSetAwakeLocked(r.Team->KeepAwake);
  }
  if (err) return Fail(*err);
  return *r.Team;
}

Result<void> TeamSetPack(const teamapi::PackSource& pack) {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  std::optional<teamapi::PackSource> p;
  if (!TrimSpace(pack.Kind).empty()) p = pack;
  auto settings = (*svc)->SettingsWithPack(p);
  if (!settings) return Fail(settings.error());
  auto saved = TeamSave(*settings);
  if (!saved) return Fail(saved.error());
  return {};
}

Result<void> TeamSetPaused(bool paused) {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  return (*svc)->SetPaused(paused);
}

Result<deck::team::Overview> TeamOverview() {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  return (*svc)->GetOverview(teamCtx(30s));
}

Result<deck::team::Overview> TeamStartSharing() {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  teamengine::Manager* manager = teamEngineManager();
  if (!manager->Ready()) {
    if (auto r = manager->Start(ActiveAppContext()); !r) return Fail(r.error());
  }
  refreshTeamPromoterCode(ActiveApp());
  const Context ctx = teamCtx(300s);
  if (auto prep = (*svc)->PrepareSharing(ctx); prep.Err) return Fail(*prep.Err);
  const auto team = (*svc)->Team();
  {
    std::lock_guard lock(teamMu);
    if (auto d = teamEnsureDoorLocked(*svc, team); !d) return Fail(d.error());
    (*svc)->SetSharing(true);
    teamSetAwakeLocked(team ? team->KeepAwake : false);
  }
  return (*svc)->GetOverview(ctx);
}

Result<void> TeamStopSharing() {
  auto svc = teamSvcOrErr();
  if (!svc) return Fail(svc.error());
  std::lock_guard lock(teamMu);
  return teamStopLocked(*svc);
}

Result<std::vector<deck::team::ShareCandidate>> TeamShareCandidates() {
  return withTeam([](auto& svc) { return svc.ShareCandidates(teamCtx(30s)); });
}

Result<std::vector<teamapi::SharedChannel>> TeamSetSharedChannels(const std::vector<std::string>& ids) {
  return withTeam([&](auto& svc) { return svc.SetSharedChannels(teamCtx(30s), ids); });
}

Result<void> TeamAckChannelBalance(int64_t id, bool acked) {
  return withTeam([&](auto& svc) { return svc.AckChannelBalance(id, acked); });
}

Result<teamapi::GateReport> TeamRunGate() {
  return withTeam([](auto& svc) { return svc.RunGate(teamCtx(300s)); });
}

Result<void> TeamAckPublicRisk() {
  return withTeam([](auto& svc) { return svc.AckPublicRisk(); });
}

Result<teamapi::Link> TeamCreateLink(const deck::team::LinkInput& in) {
  return withTeam([&](auto& svc) { return svc.CreateLink(in); });
}

Result<void> TeamRevokeLink(const std::string& code) {
  return withTeam([&](auto& svc) { return svc.RevokeLink(code); });
}

Result<std::vector<std::string>> TeamLinkURLs(const std::string& code) {
  return withTeam([&](auto& svc) { return svc.LinkURLs(code); });
}

Result<std::vector<deck::team::Member>> TeamMembers() {
  return withTeam([](auto& svc) { return svc.Members(teamCtx(30s)); });
}

Result<void> TeamKickMember(int64_t id) {
  return withTeam([&](auto& svc) { return svc.KickMember(teamCtx(30s), id); });
}

Result<void> TeamSetMemberQuota(int64_t id, double usd) {
  return withTeam([&](auto& svc) { return svc.SetMemberQuota(teamCtx(30s), id, usd); });
}

Result<deck::team::DeviceEnrollTicket> TeamMintDeviceEnroll(const std::string& code) {
  return withTeam([&](auto& svc) { return svc.MintDeviceEnroll(code); });
}

Result<std::vector<deck::team::Device>> TeamListDevices() {
  return withTeam([](auto& svc) { return svc.ListDevices(); });
}

Result<void> TeamRevokeDevice(const std::string& id) {
  return withTeam([&](auto& svc) { return svc.RevokeDevice(teamCtx(30s), id); });
}

Result<deck::team::RosterExport> TeamExportRoster() {
  return withTeam([](auto& svc) { return svc.ExportRoster(teamCtx(30s)); });
}

Result<deck::team::DigestPreview> TeamPreviewDigest() {
  return withTeam([](auto& svc) { return svc.PreviewDigest(teamCtx(30s)); });
}

Result<deck::team::BundleExport> TeamExportBundle() {
  return withTeam([](auto& svc) { return svc.ExportBundle(); });
}

Result<deck::team::BundleApplyResult> TeamApplyBundle(const std::string& text) {
  return withTeam([&](auto& svc) { return svc.ApplyBundle(teamCtx(30s), text); });
}

}  // namespace teammethods

std::pair<bool, int64_t> teamCloseActive() {
  deck::team::Service* svc = nullptr;
  {
    std::lock_guard lock(teamMu);
    svc = teamSvc.get();
  }
  if (!svc || !svc->Sharing()) return {false, 0};
  return {true, svc->ActiveMemberCount()};
}

Result<void> teamCloseStop() {
  std::lock_guard lock(teamMu);
  return teamStopLocked(teamSvc.get());
}

void teamShutdown() {
  std::lock_guard lock(teamMu);
  // A keep-awake claim exists only after a team method built the service.
  if (!teamSvc && !teamDoor) return;
  if (auto r = teamStopLocked(teamSvc.get()); !r) applog::Printf("team: 关闭前门失败: %v", r.error());
  if (teamSvc) teamSvc->Close();
  teamSvc.reset();
  teamSvcOwner = nullptr;
}

Result<void> RegisterTeamBindings(bind::BindingTable& table) {
  using namespace teammethods;
  // The tunnel's readiness check reads the door from here.
  remote::SetDoorStatusSource([] {
    const teamapi::DoorStatus d = teamDoorStatus();
    remote::DoorStatus out;
    out.Running = d.Running;
    out.Addr = d.Addr;
    out.Port = d.Port;
    out.URLs = d.URLs;
    out.LastError = d.LastError;
    return out;
  });
  if (auto r = table.Register("TeamSave", [](const deck::team::TeamSettings& s) { return TeamSave(s); }, {"settings"}); !r) return r;
  if (auto r = table.Register("TeamSetPack", [](const teamapi::PackSource& p) { return TeamSetPack(p); }, {"pack"}); !r) return r;
  if (auto r = table.Register("TeamSetPaused", [](bool paused) { return TeamSetPaused(paused); }, {"paused"}); !r) return r;
  if (auto r = table.Register("TeamOverview", [] { return TeamOverview(); }); !r) return r;
  if (auto r = table.Register("TeamShareCandidates", [] { return TeamShareCandidates(); }); !r) return r;
  if (auto r = table.Register("TeamSetSharedChannels", [](const std::vector<std::string>& ids) { return TeamSetSharedChannels(ids); },
                              {"sourceIds"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TeamAckChannelBalance", [](int64_t id, bool acked) { return TeamAckChannelBalance(id, acked); },
                              {"id", "acked"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TeamRunGate", [] { return TeamRunGate(); }); !r) return r;
  if (auto r = table.Register("TeamStartSharing", [] { return TeamStartSharing(); }); !r) return r;
  if (auto r = table.Register("TeamStopSharing", [] { return TeamStopSharing(); }); !r) return r;
  if (auto r = table.Register("TeamResolveClose", [](const std::string& choice) { return teamclose::TeamResolveClose(choice); },
                              {"choice"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TeamAckPublicRisk", [] { return TeamAckPublicRisk(); }); !r) return r;
  if (auto r = table.Register("TeamCreateLink", [](const deck::team::LinkInput& in) { return TeamCreateLink(in); }, {"input"}); !r) {
    return r;
  }
  if (auto r = table.Register("TeamRevokeLink", [](const std::string& code) { return TeamRevokeLink(code); }, {"code"}); !r) return r;
  if (auto r = table.Register("TeamLinkURLs", [](const std::string& code) { return TeamLinkURLs(code); }, {"code"}); !r) return r;
  if (auto r = table.Register("TeamMembers", [] { return TeamMembers(); }); !r) return r;
  if (auto r = table.Register("TeamKickMember", [](int64_t id) { return TeamKickMember(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("TeamSetMemberQuota", [](int64_t id, double usd) { return TeamSetMemberQuota(id, usd); }, {"id", "quotaUsd"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TeamMintDeviceEnroll", [](const std::string& code) { return TeamMintDeviceEnroll(code); }, {"code"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TeamListDevices", [] { return TeamListDevices(); }); !r) return r;
  if (auto r = table.Register("TeamRevokeDevice", [](const std::string& id) { return TeamRevokeDevice(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("TeamExportRoster", [] { return TeamExportRoster(); }); !r) return r;
  if (auto r = table.Register("TeamExportBundle", [] { return TeamExportBundle(); }); !r) return r;
  if (auto r = table.Register("TeamApplyBundle", [](const std::string& text) { return TeamApplyBundle(text); }, {"text"}); !r) {
    return r;
  }
  return table.Register("TeamPreviewDigest", [] { return TeamPreviewDigest(); });
}

}  // namespace deck::app
