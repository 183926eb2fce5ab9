// The shared vocabulary of team sharing: the interface between the team
// service and the local team engine host, the records that cross it, and the
// error values both sides compare by identity. It depends on neither side, so
// the service, the engine host and the front door are written against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::teamapi {

using Json = nlohmann::ordered_json;

// The engine counts money in quota units: 500,000 make one US dollar.
inline constexpr int64_t kQuotaUnitsPerUSD = 500000;
// Dollars to units by the floor; units back to dollars.
int64_t USDToUnits(double usd);
double UnitsToUSD(int64_t units);

// A member token to create in the engine.
struct TokenSpec {
  std::string Name;
  double QuotaUSD = 0;  // above 0
  Time ExpiresAt;       // the zero time: never
  std::vector<std::string> Models;  // empty: no model limit
};

// A token as the engine lists it.
struct MemberToken {
  int64_t ID = 0;
  std::string Name;
  int64_t Status = 0;  // 1 enabled, 2 disabled, 4 quota exhausted
  int64_t UsedQuota = 0;
  int64_t RemainQuota = 0;
  bool Unlimited = false;
  int64_t ExpiredTime = 0;  // Unix seconds; -1: never
  int64_t AccessedTime = 0;
  int64_t CreatedTime = 0;
  std::vector<std::string> Models;
};

// An upstream channel to create or update in the engine. Its key is never
// written out with the record.
struct ChannelSpec {
  std::string Name;
  int64_t Type = 0;
  std::string BaseURL;
  std::string Key;
  std::vector<std::string> Models;
};

// A channel as the engine lists it.
struct ChannelInfo {
  int64_t ID = 0;
  std::string Name;
  int64_t Type = 0;
  std::string BaseURL;
  std::vector<std::string> Models;
  int64_t Status = 0;
  int64_t ResponseTimeMs = 0;
};

struct ModelPrice {
  double InputPerMTokUSD = 0;
  double OutputPerMTokUSD = 0;
};

// What one price sync did; kept in memory only.
struct ModelPriceSync {
  std::vector<std::string> Added;     // sorted
  std::vector<std::string> Updated;   // sorted
  std::vector<std::string> Released;  // sorted
  std::map<std::string, ModelPrice> Written;
};

// Where the engine is in its life.
using EnginePhase = std::string;
inline constexpr std::string_view kPhaseNotInstalled = "not_installed";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseStopped = "stopped";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseBootstrapping = "bootstrapping";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseError = "error";

// The engine's state for the team service and the page.
struct EngineStatus {
  EnginePhase Phase;
  bool Installed = false;
  std::string Version;
  bool Running = false;
  int Port = 0;
  int64_t DownloadDone = 0;
  int64_t DownloadTotal = 0;
  std::string LastError;      // left out when empty
  std::string LastErrorHint;  // left out when empty
  std::string LogPath;
};

// The front door's state, given to the team service from outside.
struct DoorStatus {
  bool Running = false;
  std::string Addr;
  int Port = 0;
  std::vector<std::string> URLs;
  std::string LastError;  // left out when empty
};

// What the join and status pages may show of a team; Models never absent.
struct PublicInfo {
  std::string TeamName;
  std::string Message;
  bool Online = false;
  bool Paused = false;
  std::vector<std::string> Models;
};

// Where members fetch the team pack: "git" or "http" (a signed snapshot).
struct PackSource {
  std::string Kind;
  std::string Locator;
  std::string Ref;     // left out when empty
  std::string PubKey;  // left out when empty
  // The first rule the source breaks, with its next step; nothing trimmed.
  Result<void> Validate() const;
};
Result<void> validPackRef(std::string_view ref);
Result<void> validPackRepo(std::string_view locator);
Result<void> validPackHTTPURL(std::string_view locator);
Result<void> validPackPubKey(std::string_view key);

// A member's claim posted on the join page; filled by the front door.
struct JoinRequest {
  std::string Code, Nickname, IP, ClaimToken, BaseURL;
};

struct ClientSnippet {
  std::string Client;
  std::string Body;
};

struct JoinResult {
  std::string TeamName, Message, BaseURL, Key;
  std::vector<std::string> Models;
  double QuotaUSD = 0;
  std::vector<ClientSnippet> Snippets;
  std::string ImportURL, DownloadURL;
  std::optional<PackSource> Pack;  // left out when absent
  std::string ClaimToken;          // never written out
  bool Reclaimed = false;
};

struct DeviceEnrollRequest {
  std::string Token, Class, Fingerprint, Nickname, IP, BaseURL;
};

struct DeviceEnrollResult {
  std::string DeviceID, DeviceSecret, TeamName, Message, BaseURL, Key;
  std::vector<std::string> Models;
  double QuotaUSD = 0;
  bool Reclaimed = false;
};

struct DeviceHeartbeatRequest {
  std::string DeviceID, Secret, IP;
};

// How members reach the front door.
using Reach = std::string;
inline constexpr std::string_view kReachLAN = "lan";
inline constexpr std::string_view kReachBYO = "byo";
inline constexpr std::string_view kReachTailscale = "tailscale";
inline constexpr std::string_view kReachKavra = "kavra";

// Why a team is paused.
inline constexpr std::string_view kPauseManual = "manual";
inline constexpr std::string_view kPauseGateFailed = "gate_failed";
inline constexpr std::string_view kPauseLowBalance = "low_balance";
inline constexpr std::string_view kPauseBudgetExhausted = "budget_exhausted";

// The team's current state: the captain's settings and the pause.
struct Team {
  std::string Name;
  std::string Message;
  teamapi::Reach Reach;
  std::string PublicURL;
  bool Paused = false;
  std::string PauseReason;
  double BudgetUSD = 0;
  double DefaultMemberQuotaUSD = 0;
  std::vector<std::string> DefaultModels;
  double MinBalanceCNY = 0;
  double MinBalanceUSD = 0;
  bool KeepAwake = false;
  std::optional<PackSource> Pack;  // left out when absent
  Time PublicRiskAckAt;
  Time CreatedAt;
  Time UpdatedAt;
};

// An invite link.
struct Link {
  std::string Code;
  int64_t MaxJoins = 0;  // 0: no limit
  int64_t Joins = 0;
  double PerMemberQuotaUSD = 0;
  Time ExpiresAt;  // zero: never
  std::vector<std::string> Models;
  Time CreatedAt;
  bool Revoked = false;
};

// One network adapter.
struct NetIface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> IPs;
};

// A local channel that could be shared.
struct Candidate {
  std::string SourceID, Name, BaseURL, Key, PresetID;
  std::vector<std::string> Models;
};

struct Balance {
  bool Supported = false;
  bool OK = false;
  double Amount = 0;
  std::string Currency;
  std::string Err;  // left out when empty
  Time CheckedAt;
};

// One shared channel's gate result.
struct ChannelGate {
  bool TestOK = false;
  std::string TestErr;  // left out when empty
  int64_t LatencyMs = 0;
  teamapi::Balance Balance;
  bool NeedsAck = false;
  bool BelowThreshold = false;
  bool Pass = false;
  std::string Reason;    // left out when empty
  std::string TopUpURL;  // left out when empty
  Time CheckedAt;
};

// A shared channel (a row of team_channels).
struct SharedChannel {
  int64_t ID = 0;
  std::string SourceID, Name, PresetID, BaseURL;
  int64_t EngineChannelID = 0;
  std::vector<std::string> Models;
  bool BalanceAcked = false;
  ChannelGate Gate;
};

// One gate run; Channels never null.
struct GateReport {
  bool Pass = false;
  std::string Reason;  // left out when empty
  std::vector<SharedChannel> Channels;
  Time CheckedAt;
};

void to_json(Json& j, const DoorStatus& v);
void to_json(Json& j, const PublicInfo& v);
void to_json(Json& j, const PackSource& v);
Result<PackSource> PackSourceFromJSON(const Json& j);
void to_json(Json& j, const ClientSnippet& v);
void to_json(Json& j, const JoinResult& v);
void to_json(Json& j, const DeviceEnrollResult& v);
void to_json(Json& j, const Team& v);
void to_json(Json& j, const Link& v);
void to_json(Json& j, const Balance& v);
void to_json(Json& j, const ChannelGate& v);
void to_json(Json& j, const SharedChannel& v);
void to_json(Json& j, const GateReport& v);
// Readers of the stored JSON forms; a member of the wrong kind is skipped.
ChannelGate ChannelGateFromJSON(const Json& j);
Result<GateReport> GateReportFromJSON(const Json& j);
Time timeFromJSON(const Json& j);
void to_json(Json& j, const TokenSpec& v);
void to_json(Json& j, const MemberToken& v);
void to_json(Json& j, const ChannelSpec& v);
void to_json(Json& j, const ChannelInfo& v);
void to_json(Json& j, const ModelPrice& v);
void to_json(Json& j, const EngineStatus& v);
void from_json(const Json& j, EngineStatus& v);

// "队伍引擎还没准备好": every engine call that must reach the engine answers
// this very value while the engine is not ready; wrapping keeps its identity.
const Error& ErrEngineNotReady();
const Error& ErrLinkNotFound();       // "链接不存在或已作废"
const Error& ErrLinkExpired();        // "链接已过期"
const Error& ErrLinkFull();           // "链接名额已满"
const Error& ErrTeamPaused();         // "队伍暂停中"
const Error& ErrTooFrequent();        // "领取太频繁"
const Error& ErrKicked();             // "你已被队长移出队伍"
const Error& ErrEnrollCodeInvalid();  // "报名码无效或已用过"
const Error& ErrEnrollExpired();      // "报名码已过期"
const Error& ErrDeviceNotFound();     // "找不到这台终端"
const Error& ErrDeviceRevoked();      // "终端已被队长吊销"
const Error& ErrDeviceAuth();         // "终端凭证不正确"

// The team engine as the team service uses it. Methods that reach the engine
// answer ErrEngineNotReady while Ready is false; other failures carry a text
// fit to show the captain.
class Engine {
 public:
  virtual ~Engine() = default;

  // "http://127.0.0.1:<port>"; never fails.
  virtual std::string BaseURL() const = 0;
  // The team budget still unspent, in USD.
  virtual Result<double> BudgetRemainingUSD(const Context& ctx) = 0;
  // The token as listed and its full key; no token is left behind whose key
  // could not be read.
  struct CreatedToken {
    MemberToken Token;
    std::string Key;
  };
  virtual Result<CreatedToken> CreateToken(const Context& ctx, const TokenSpec& spec) = 0;
  virtual Result<void> DeleteChannel(const Context& ctx, int64_t id) = 0;
  virtual Result<void> DeleteToken(const Context& ctx, int64_t id) = 0;
  // Prices the wanted models the engine does not price itself, follows those
  // written before, releases the rest.
  virtual Result<ModelPriceSync> EnsureModelPrices(const Context& ctx, const std::map<std::string, ModelPrice>& want,
                                                   const std::map<std::string, ModelPrice>& followed) = 0;
  // The engine data's generation id; readable while the engine is stopped.
  virtual Result<std::string> InstanceID() = 0;
  virtual Result<std::vector<ChannelInfo>> ListChannels(const Context& ctx) = 0;
  virtual Result<std::vector<MemberToken>> ListTokens(const Context& ctx) = 0;
  // Cheap and free of I/O.
  virtual bool Ready() const = 0;
  virtual Result<void> SetBudgetUSD(const Context& ctx, double usd) = 0;
  virtual Result<void> SetTokenEnabled(const Context& ctx, int64_t id, bool enabled) = 0;
  virtual Result<void> SetTokenQuotaUSD(const Context& ctx, int64_t id, double usd) = 0;
  // Latency of one real request through the channel, in milliseconds.
  virtual Result<int64_t> TestChannel(const Context& ctx, int64_t id, std::string_view model) = 0;
  // Always beginning with "sk-".
  virtual Result<std::string> TokenKey(const Context& ctx, int64_t id) = 0;
  // Updates channel `id` when above 0 (its key only when the given channel has one),
  // else creates one; answers the channel's id.
  virtual Result<int64_t> UpsertChannel(const Context& ctx, const ChannelSpec& spec, int64_t id) = 0;
};

// The team service as the front door uses it, in slot order. For a member's
// call the door asks LookupKey, then Gate, forwards to EngineURL and then
// reports the use with Touch.
class DoorBackend {
 public:
  virtual ~DoorBackend() = default;
  virtual std::string EngineURL() const = 0;
  virtual Result<DeviceEnrollResult> EnrollDevice(const Context& ctx, const DeviceEnrollRequest& req) = 0;
  // Whether member calls must be refused now, and the member-facing reason.
  virtual std::pair<bool, std::string> Gate() const = 0;
  virtual Result<void> HeartbeatDevice(const Context& ctx, const DeviceHeartbeatRequest& req) = 0;
  virtual Result<JoinResult> Join(const Context& ctx, const JoinRequest& req) = 0;
  virtual Result<teamapi::PublicInfo> LinkInfo(std::string_view code) = 0;
  // In memory, no I/O: the active member's engine token id.
  virtual std::optional<int64_t> LookupKey(std::string_view key) const = 0;
  virtual teamapi::PublicInfo PublicInfo() const = 0;
  virtual void Touch(int64_t tokenID, const Time& at) = 0;
};

}  // namespace deck::teamapi
