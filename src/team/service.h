// The captain's side of team sharing: the team's settings and state, the
// in-memory tables the front door needs on every request, the team budget
// kept in step with the engine, and pausing by hand or by itself.
//
// Locks, always in this order: joinMu_ or gateMu_ (never both), then opMu_,
// then mu_. A step run by mutate must not take opMu_ again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "provider/preset.h"
#include "team/store.h"
#include "teamapi/teamapi.h"

namespace deck::team {

using Json = teamapi::Json;

// What a balance query gave (the balance service's record as the team reads it).
struct BalanceResult {
  std::string Kind;
  bool Supported = false;
  bool OK = false;
  double Balance = 0;
  std::string Currency;
  std::string Err;
  Time CheckedAt;
};

// What the balance history foresees for one channel.
struct BalanceTrend {
  std::string Currency;
  std::optional<Time> RunsOut;
  std::optional<double> DaysLeft;
};

// The balance history the gate records into and the runway notices read.
class BalanceHist {
 public:
  virtual ~BalanceHist() = default;
  virtual Result<bool> Record(std::string_view channelID, std::string_view currency, double amount, const Time& at) = 0;
  virtual std::optional<BalanceTrend> Trend(std::string_view channelID) const = 0;
};

struct Deps {
  std::shared_ptr<db::DB> DB;           // required
  std::shared_ptr<teamapi::Engine> Engine;  // required
  std::function<BalanceResult(const Context&, std::string_view kind, std::string_view baseURL, std::string_view key)> Balance;
  std::function<Result<std::vector<teamapi::Candidate>>(const Context&)> Candidates;  // required
  std::function<std::string(std::string_view presetID, std::string_view baseURL)> KindFor;
  std::function<void(const std::string& title, const std::string& body)> Notify;
  std::function<void(const std::string& action, const std::string& target, const Json& before, const Json& after,
                     const std::optional<Error>& err)>
      Audit;
  std::function<std::string()> PromoterCode;
  std::function<teamapi::EngineStatus()> EngineStatus;
  std::function<teamapi::DoorStatus()> DoorStatus;
  int DoorPort = 0;  // 19290
  std::function<Result<std::vector<teamapi::NetIface>>()> Interfaces;
  std::function<std::optional<teamapi::ModelPrice>(std::string_view model)> Prices;
  std::shared_ptr<team::BalanceHist> BalanceHist;
  std::function<bool()> WasJoinedMember;
  std::function<Time()> Now;
  std::function<Result<std::string>(size_t n)> Rand;  // n random bytes
  std::string DownloadPageURL;                        // the product's download page; a build setting when blank
  std::chrono::milliseconds PatrolInterval{0};        // 600 s
};

// What the captain saves.
struct TeamSettings {
  std::string Name;
  std::string Message;
  std::string Reach;
  std::string PublicURL;
  double BudgetUSD = 0;
  double DefaultMemberQuotaUSD = 0;
  std::vector<std::string> DefaultModels;
  double MinBalanceCNY = 0;
  double MinBalanceUSD = 0;
  bool KeepAwake = false;
  std::optional<teamapi::PackSource> Pack;  // left out when absent
  bool ClearPack = false;                   // left out when false
};
void to_json(Json& j, const TeamSettings& v);
// Members of the wrong kind are refused as a typed decoder would.
Result<TeamSettings> TeamSettingsFromJSON(const Json& j);

struct Budget {
  double GrantedUSD = 0;
  double RemainingUSD = 0;
};

// A local channel as the captain may share it; its key and models stay home.
struct ShareCandidate {
  std::string SourceID, Name, BaseURL, PresetID;
  bool Shareable = false;
  std::string BlockReason;  // always written, empty when shareable
  bool BalanceSupported = false;
  bool Shared = false;
};
void to_json(Json& j, const ShareCandidate& v);

// A candidate after its URL, preset and models were worked out.
struct resolvedCandidate : teamapi::Candidate {
  bool Shareable = false;
  std::string BlockReason;
};

// One row of the engine channel-type table.
struct channelTypeInfo {
  int64_t Type = 1;
  std::string EngineBaseURL;
  std::vector<std::string> CheapModels;
  std::string TopUpURL;
};

// The captain's request for a new invite link.
struct LinkInput {
  int64_t MaxJoins = 0;
  double PerMemberQuotaUSD = 0;
  int64_t ExpiresInHours = 0;
  std::vector<std::string> Models;
};
Result<LinkInput> LinkInputFromJSON(const Json& j);

// A member as the captain's list shows it, with the engine's usage.
struct Member {
  int64_t ID = 0;
  int64_t TokenID = 0;
  std::string Nickname, LinkCode, FirstIP;
  Time JoinedAt, LastSeenAt;
  std::string Status;
  double UsedUSD = 0, RemainUSD = 0, QuotaUSD = 0;
  bool UsageUnknown = false;
};
void to_json(Json& j, const Member& v);

struct RosterMember {
  std::string Nickname, Status;
  double QuotaUSD = 0, UsedUSD = 0;
  bool UsageUnknown = false;
  Time JoinedAt;
  std::string LinkCode;
};

struct RosterExport {
  std::string TeamName;
  int64_t ActiveCount = 0;
  std::vector<RosterMember> Members;
  std::string Text, Note;
};
void to_json(Json& j, const RosterExport& v);

// One detected spike while it is being reported.
struct spikeAlert {
  int64_t memberID = 0;
  std::string nickname;
  int64_t tokenID = 0;
  double delta = 0, quota = 0;
  bool night = false;
  Time at;
};

// A recent spike as the overview shows it.
struct SpikeAlert {
  int64_t MemberID = 0;
  std::string Nickname;
  double DeltaUSD = 0, QuotaUSD = 0, SuggestedQuotaUSD = 0;
  bool Night = false;
  Time At;
  std::string Message;
};
void to_json(Json& j, const SpikeAlert& v);

// The join funnel of the current week; the same fields as the stored state.
using FunnelStats = funnelState;
void to_json(Json& j, const FunnelStats& v);

struct DigestPreview {
  std::string Title, Body;
};
void to_json(Json& j, const DigestPreview& v);

// A shared account forecast to run dry soon.
struct runwayHit {
  std::string name;
  double daysLeft = 0;
  std::string currency;
};

// The captain's console view.
struct Overview {
  std::optional<teamapi::Team> Team;
  teamapi::EngineStatus Engine;
  bool Sharing = false;
  teamapi::DoorStatus Door;
  team::Budget Budget;
  std::shared_ptr<const teamapi::GateReport> Gate;
  int64_t Members = 0;
  std::vector<teamapi::Link> Links;
  std::vector<teamapi::SharedChannel> Channels;
  std::vector<std::string> Notices;  // null when empty
  std::vector<SpikeAlert> SpikeAlerts;
  FunnelStats Funnel;
};
void to_json(Json& j, const Overview& v);

// The shape of a team as one captain hands it to another: no addresses,
// keys, members or links; channels only as hints matched on import.
struct BundleChannel {
  std::string Name, PresetID;
  std::vector<std::string> Models;
};

struct TeamBundle {
  int64_t V = 0;
  std::string Name, Message;
  double BudgetUSD = 0, DefaultMemberQuotaUSD = 0;
  std::vector<std::string> DefaultModels;
  double MinBalanceCNY = 0, MinBalanceUSD = 0;
  bool KeepAwake = false;
  std::optional<teamapi::PackSource> Pack;
  std::vector<BundleChannel> Channels;
};
void to_json(Json& j, const TeamBundle& v);

struct BundleExport {
  TeamBundle Bundle;
  std::string Text;
};
void to_json(Json& j, const BundleExport& v);

struct BundleApplyResult {
  bool CreatedTeam = false;
  std::optional<std::vector<std::string>> MatchedChannels;  // null when the engine was not ready
  std::vector<std::string> Unmatched;
  std::string Note;
};
void to_json(Json& j, const BundleApplyResult& v);

inline constexpr size_t kBundleMaxBytes = 65536;
Result<std::string> encodeBundle(const TeamBundle& b);
Result<std::string> decodeBundlePayload(std::string_view text);
Result<TeamBundle> parseBundle(std::string_view text);
Result<void> validateBundle(const TeamBundle& b);
std::string displayHint(std::string_view name, std::string_view presetID, const std::vector<std::string>& models);
std::optional<std::string> matchBundleChannel(std::string_view name, std::string_view presetID,
                                              const std::vector<std::string>& models, const std::set<std::string>& taken,
                                              const std::vector<resolvedCandidate>& candidates);
// Go's strings.EqualFold over every script utf8proc knows.
bool equalFoldUnicode(std::string_view a, std::string_view b);

// A device as the captain's list shows it; its fingerprint and secret
// digests stay in the store.
struct Device {
  std::string ID;
  int64_t MemberID = 0;
  std::string Class, Label, Status;
  Time EnrolledAt, LastHeartbeatAt;
  bool Online = false;
};
void to_json(Json& j, const Device& v);

// What minting gives the captain: the token is shown this once.
struct DeviceEnrollTicket {
  std::string Token, LinkCode;
  Time ExpiresAt;
  std::string EnrollPath;
};
void to_json(Json& j, const DeviceEnrollTicket& v);

// Devices: the stored digests (each with a prefix of its own, so equal texts
// never share a digest), the class a device names itself by, and the list row.
std::string hashEnrollToken(std::string_view token);
std::string hashFingerprint(std::string_view fingerprint);
std::string hashDeviceSecret(std::string_view secret);
std::string normDeviceClass(std::string_view word);
Device deviceAPI(const Time& now, const deviceRow& row);

const Error& ErrNoTeam();
const Error& ErrMemberNotFound();
const Error& ErrPublicRiskUnacked();
const Error& errNoChange();

// Trimmed, empty names and later repeats dropped, first order kept.
std::vector<std::string> normModels(const std::vector<std::string>& list);

// Channels and their engine types.
std::string trimV1(std::string_view url);
std::pair<std::string, std::string> hostPort(std::string_view url);  // 127.0.0.1 and ::1 as "localhost"
std::string pathOf(std::string_view url);
const std::map<std::string, channelTypeInfo>& channelTypes();
std::pair<int64_t, std::string> engineChannelFor(std::string_view presetID, std::string_view baseURL);
std::vector<std::string> cheapModelsFor(std::string_view presetID);
std::string topUpURLFor(std::string_view presetID);
// The preset a URL belongs to: the longest matching path on its host, else
// the first preset on the host; empty when none.
std::string presetForURL(std::string_view url);
std::string presetForURLIn(const std::vector<provider::Preset>& presets, std::string_view url);
resolvedCandidate resolve(const teamapi::Candidate& c);
std::string upstreamKeyHash(std::string_view key);

// Prices, the gate's texts and the runway.
std::optional<teamapi::ModelPrice> DefaultPriceSource(std::string_view model);
std::string unpricedModelsNotice(const std::vector<std::string>& names);
std::string priceFailNote(const Error& err);
std::string money(std::string_view currency, double amount);
std::string threshold(std::string_view currency, double minCNY, double minUSD);
// The gate's view of one channel: severity 0 pass, 1 source gone, 2 test
// failed, 3 balance too low or account unusable, 4 unverified balance.
int channelVerdict(teamapi::ChannelGate& g, bool gone, bool engineReady, bool acked, double minCNY, double minUSD);

// Invite links and the door's addresses.
// Standard base32, lower case, without padding.
std::string base32Lower(std::string_view data);
std::string normCode(std::string_view code);
std::optional<Error> linkUsable(const std::optional<teamapi::Link>& link, const Time& now);
bool isVirtualIface(std::string_view name);
bool isPrivateV4(std::string_view ip);
std::vector<std::string> lanIPs(const std::vector<teamapi::NetIface>& ifaces);
Result<std::vector<teamapi::NetIface>> systemInterfaces();

// Member joins: the stored digests, the engine token's name part, the
// stored nickname, the client snippets and the one-click import link.
std::string hashKey(std::string_view key);
std::string hashClaim(std::string_view token);
std::string tokenNick(std::string_view nickname);
std::string displayNick(std::string_view nickname);
std::vector<teamapi::ClientSnippet> buildSnippets(std::string_view baseURL, const std::string& key,
                                                  const std::vector<std::string>& models);
std::string teamImportURL(const teamapi::JoinResult& r);

// The roster.
std::string sanitizeCSVComment(std::string_view s);
Result<std::string> formatRosterCSV(const RosterExport& r);

// Spikes.
std::vector<spikeRec> pruneSpikeRecent(std::vector<spikeRec> list, const Time& now);
double suggestedSpikeQuota(double quota, double delta);
std::string spikeNoticeText(const std::string& name, double delta, double quota, bool night, double suggested);

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(Deps deps);
  ~Service();

  // Sharing off and pending key-use times written out.
  void Close();

  std::optional<teamapi::Team> Team() const;
  // The saved team; on a failed budget sync both the team and the error.
  struct SaveResult {
    std::optional<teamapi::Team> Team;
    std::optional<Error> Err;
  };
  SaveResult Save(const Context& ctx, TeamSettings settings);
  Result<TeamSettings> SettingsWithPack(const std::optional<teamapi::PackSource>& pack) const;
  Result<void> SetPaused(bool paused);
  bool Sharing() const;

  Result<Overview> GetOverview(const Context& ctx);
  teamapi::EngineStatus engineStatus() const;

  // The front door's core questions.
  std::string EngineURL() const;
  std::pair<bool, std::string> Gate() const;
  teamapi::PublicInfo PublicInfo() const;

  // Operations the other parts of the service build on.
  std::optional<teamRow> teamSnapshot() const;
  using Step = std::function<Result<void>(teamRow&)>;
  Result<teamRow> mutate(const Step& step);
  Result<teamRow> mutateLocked(const Step& step);
  Result<void> syncBudget(const Context& ctx);
  void liftBudgetPauseIfFunded(const Context& ctx);
  void applyAutoPause(std::string_view reason, std::string_view detail);
  std::vector<std::string> teamModels(const teamRow& row) const;
  Error engineNotReadyErr(std::string_view action) const;
  Result<std::string> randBytes(size_t n) const;

  const Store& store() const { return store_; }
  size_t memberKeys() const;

  // Shared channels.
  Result<std::vector<ShareCandidate>> ShareCandidates(const Context& ctx);
  Result<std::vector<teamapi::SharedChannel>> SharedChannels() const;
  Result<std::vector<teamapi::SharedChannel>> SetSharedChannels(const Context& ctx, const std::vector<std::string>& ids);
  Result<std::vector<resolvedCandidate>> resolvedCandidates(const Context& ctx);
  void resyncDriftedKeys(const Context& ctx, const std::map<std::string, resolvedCandidate>& cands);
  void setChanKey(const std::string& sourceID, const std::string& fingerprint);
  std::optional<std::string> chanKey(const std::string& sourceID) const;

  // Prices of the shared models.
  std::string PricingNotice() const;
  Result<std::map<std::string, teamapi::ModelPrice>> sharedModelPrices() const;
  Result<std::vector<std::string>> unpricedSharedModels() const;
  void syncModelPrices(const Context& ctx, bool locked);
  Result<void> persistPriceSync(bool locked, const teamapi::ModelPriceSync& sync);
  bool setPriceNote(const std::string& note);

  // The balance gate.
  Result<teamapi::GateReport> RunGate(const Context& ctx);
  Result<void> AckChannelBalance(int64_t id, bool acked);
  int evaluateChannel(const Context& ctx, const resolvedCandidate* cand, const Time& at, double minCNY, double minUSD,
                      teamapi::SharedChannel& ch);
  Result<teamapi::GateReport> saveGate(const teamapi::GateReport& report,
                                       const std::map<int64_t, teamapi::ChannelGate>& gates);
  void recordChannelBalance(const std::string& sourceID, const std::string& currency, double amount, const Time& at);
  std::vector<runwayHit> runwayHits() const;
  std::vector<std::string> runwayNotices() const;
  std::string worstRunwayLine() const;

  // Invite links and the door's addresses.
  Result<void> AckPublicRisk();
  Result<teamapi::Link> CreateLink(const LinkInput& in);
  Result<void> RevokeLink(std::string_view code);
  Result<std::vector<teamapi::Link>> Links() const;
  Result<teamapi::PublicInfo> LinkInfo(std::string_view code);
  std::vector<std::string> URLs() const;
  Result<std::vector<std::string>> LinkURLs(std::string_view code) const;

  // Member joins and key use.
  Result<teamapi::JoinResult> Join(const Context& ctx, const teamapi::JoinRequest& req);
  std::optional<int64_t> LookupKey(std::string_view key) const;
  void Touch(int64_t tokenID, const Time& at);
  void flushTouches(bool force);
  teamapi::JoinResult joinResult(const teamRow& row, const teamapi::Link& link, std::string_view baseURL, const std::string& key,
                                 double quotaUSD) const;

  // Members and the roster.
  Result<std::vector<Member>> Members(const Context& ctx);
  int64_t ActiveMemberCount() const;
  Result<void> KickMember(const Context& ctx, int64_t id);
  Result<void> SetMemberQuota(const Context& ctx, int64_t id, double usd);
  Result<RosterExport> ExportRoster(const Context& ctx);
  Time lastSeen(int64_t tokenID, const Time& stored) const;

  // Devices without a browser: the captain's one-time enrolment tokens, the
  // door's enrolment and heartbeats, the list and revoking.
  Result<DeviceEnrollTicket> MintDeviceEnroll(std::string_view code);
  Result<std::vector<Device>> ListDevices() const;
  Result<void> RevokeDevice(const Context& ctx, std::string_view id);
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context& ctx, const teamapi::DeviceEnrollRequest& req);
  Result<void> HeartbeatDevice(const Context& ctx, const teamapi::DeviceHeartbeatRequest& req);
  Result<int64_t> memberIDByKeyHash(std::string_view keyHash) const;

  // Usage spikes and the join funnel.
  void maybeCheckUsageSpike(const Context& ctx);
  Result<void> persistSpikeAlerts(const std::vector<spikeAlert>& alerts);
  void hydrateSpikeState(const std::optional<teamRow>& row);
  std::vector<SpikeAlert> spikeAlerts();
  std::optional<std::map<int64_t, int64_t>> activeMemberIDByToken() const;
  void RecordFunnel(std::string_view event, std::string_view code);
  void bumpFunnel(std::string_view event);
  void noteCaptainCreate();
  FunnelStats funnelStats() const;

  // The weekly digest.
  Result<std::string> digestBody(const Context& ctx, const teamRow& row);
  void maybeSendDigest(const Context& ctx);
  Result<DigestPreview> PreviewDigest(const Context& ctx);

  // Team templates.
  Result<BundleExport> ExportBundle();
  Result<BundleApplyResult> ApplyBundle(const Context& ctx, std::string_view text);
  Result<TeamSettings> settingsFromBundle(const TeamBundle& b) const;
  struct bundleMatch {
    std::optional<std::vector<std::string>> matched;
    std::vector<std::string> unmatched;
    std::string note;
  };
  Result<bundleMatch> applyBundleChannels(const Context& ctx, const std::vector<BundleChannel>& hints);

  // Turns sharing on or off without the patrol; the spike check and the
  // digest only work while on.
  void setSharingFlag(bool on);

  // Sharing and its patrol.
  struct PrepareResult {
    std::shared_ptr<const teamapi::GateReport> Report;  // set once the gate ran
    std::optional<Error> Err;
  };
  // The checks before sharing may start; the gate's report comes back with
  // the gate's and the budget's refusals.
  PrepareResult PrepareSharing(const Context& ctx);
  // On starts the one patrol task; off stops it and returns after the pass
  // in progress, if any, has ended. Asking for the current state does nothing.
  void SetSharing(bool on);
  // One patrol pass: the gate, the automatic pause or resume, spikes and the digest.
  void PatrolOnce(const Context& ctx);

 private:
  explicit Service(Deps deps);
  Result<void> applySharedChannels(const Context& ctx, const std::vector<std::string>& ids);
  Result<teamapi::DeviceEnrollResult> reclaimDevice(const Context& ctx, const deviceRow& dev, const memberRow& m,
                                                    const enrollRow& ticket, const teamapi::DeviceEnrollRequest& req, const Time& at);
  Result<teamapi::DeviceEnrollResult> enrollNewDevice(const Context& ctx, const enrollRow& ticket, const std::string& deviceClass,
                                                      const std::string& nick, const std::string& fingerprintHash,
                                                      const teamapi::DeviceEnrollRequest& req, const Time& at);
  void audit(const std::string& action, const Json& before, const Json& after, const std::optional<Error>& err) const;
  void auditOn(const std::string& action, const std::string& target, const Json& before, const Json& after,
               const std::optional<Error>& err) const;
  void notify(const std::string& title, const std::string& body) const;
  Time now() const { return d_.Now(); }

  // One patrol task: closing `stopped` ends its wait and cancels the pass in progress.
  struct patrol {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_source pass;
    std::thread task;
  };
  void patrolLoop(const std::shared_ptr<patrol>& p);

  Deps d_;
  Store store_;
  std::mutex opMu_, joinMu_, gateMu_;
  mutable std::mutex mu_;
  std::shared_ptr<const teamRow> team_;
  std::map<std::string, int64_t> keys_;  // key hash -> engine token id
  std::map<int64_t, Time> seen_;
  Time lastFlush_;
  bool sharing_ = false;
  std::shared_ptr<patrol> patrol_;
  std::map<std::string, std::string> chanKeys_;  // source id -> key fingerprint last pushed
  std::string priceNote_;
  std::map<int64_t, int64_t> usageSnap_;  // token id -> used units at the last pass
  std::map<int64_t, Time> spikeAlerted_;  // token id -> last alert
};

}  // namespace deck::team
