// The channel router: turns one model request into the ordered list of
// upstream channels to try, and takes back what each attempt did.
//
// What the gateway's fallback chain uses:
//   - Pick(tool, hint): the order for one request. PickResult::Ordered is the
//     order to try (available channels first, then resting ones, earliest
//     recovery first); Endpoint is its head. Errors: "router not
//     initialised", a store error, ErrPrivateEndpointUnavailable (wrapped
//     as "...: model \"m\""; the gateway must not fall back to its own
//     upstream then, test with Is()), "router: no healthy endpoints available".
//   - Gate(ev) before each attempt on a channel and key, Release(ev) to give
//     a trial claim back unused, ReportAttempt(ev, failure) after each
//     attempt (failure from Classify; a zero Failure for a success).
//   - ReportUsage(session, channel, usage) once per served request and
//     ForgetSession(session, channel) to end a session's stickiness.
// Channel references may be ids or display names; "primary" (the gateway's
// own upstream) is never a stored channel. The built-in hosted channel is a
// candidate only while the user is signed in to it and has not turned it off:
// it must never carry a key or prompt meant for another endpoint.
//
// The router alone writes "relay-rules.yaml" and "relay-routing.json". A pick
// reads no file, copies the channel list once and touches only bounded tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "platform/http/header.h"
#include "relay/affinity.h"
#include "relay/breaker.h"
#include "relay/classifier.h"
#include "relay/preview.h"
#include "relay/rules.h"
#include "relay/store.h"
#include "relay/strategy.h"
#include "relay/teamchannels.h"

namespace deck::relay {

inline constexpr std::string_view kRelayRulesFile = "relay-rules.yaml";
inline constexpr std::string_view kRouterNotReady = "路由器尚未初始化：请重启 Deck 后再试";
inline constexpr std::string_view kLocalStackPrefix = "localstack-";

// "router: the private endpoint for this model is not available".
const Error& ErrPrivateEndpointUnavailable();

struct PickResult {
  RelayEndpoint Endpoint;
  std::string MatchedBy;
  std::vector<RelayEndpoint> Healthy;
  std::vector<RelayEndpoint> Ordered;
  std::string Strategy;
  bool Sticky = false;
  std::string StickyWhy;
  std::vector<std::string> Rested;
  int RuleN = 0;
  bool RuleHeld = false;
  std::vector<std::string> Paused;
  std::vector<std::string> PausedKept;
  std::vector<std::string> PausedBy;
  // A resting channel tried anyway because every candidate rests (the one
  // whose rest ends first); the walk tries it without the breaker's gate.
  std::string HalfOpen;
};

// {"Endpoint", "MatchedBy", "Healthy", "Ordered", then "strategy" .. "pausedBy"
// when set}. Channels are written without their keys.
nlohmann::ordered_json ToJSON(const PickResult& r);

// One attempt as the fallback chain reports it.
struct AttemptEvent {
  std::string EndpointID;  // may be empty when only the name is known
  std::string EndpointName;
  std::string KeyID;  // KeyID() of the key used
  int PoolSize = 0;   // keys in the channel's rotation for this request
  std::string Model;
  int Status = 0;  // 0 when there was no answer
  platform::http::Header Header;
  std::string Body;  // start of the answer's body
  std::optional<Error> Err;  // transport error
  int64_t LatencyMs = 0;
  std::string SessionKey;
};

struct UsageInfo {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  bool CacheUnknown = false;
};

struct pickOptions {
  bool record = false;
  std::vector<Rule> draftRules;
  bool useDraft = false;
  Time evalAt;  // zero: now
};

// Test seams; empty members take the system clock and the local zone.
struct RouterOptions {
  std::function<Time()> now;
  // Whether the user is signed in to the maker's hosted service; the hosted
  // channel takes part in routing only then (empty: never).
  std::function<bool()> hostedSignedIn;
  std::optional<Zone> loc;
  settingsFileOps settingsOps;
};

class Router;

struct NewRouterResult {
  std::unique_ptr<Router> router;  // never empty
  std::optional<Error> error;      // "relay router: load rules: ..."; the router then has no rules
};

// store may be null (every channel operation then refuses); breaker may be
// null (nothing rests). The router keeps the breaker; the store must outlive it.
NewRouterResult NewRouter(std::string_view data_dir, Store* store, std::shared_ptr<CircuitBreaker> breaker,
                          RouterOptions opts = {});

class Router {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RoutingSettings Settings() const;
  Result<void> SetSettings(const RoutingSettings& s);

  std::vector<Rule> Rules() const;
  Result<void> SaveRules(const std::vector<Rule>& rules);
  Result<void> LoadRulesYAML(std::string_view text);
  std::string RulesYAML() const;

  Result<PickResult> Pick(std::string_view tool, const PickHint& hint);
  // The answer Pick would give now, with no effect on any state.
  Result<PickResult> Preview(std::string_view tool, const PickHint& hint);
  bool IsActive() const;
  bool EndpointResting(const RelayEndpoint& e) const;
  CircuitBreaker* Breaker() const { return breaker_.get(); }

  // Attempt gating and reporting.
  std::string ResolveEndpointID(std::string_view ref) const;
  bool Gate(const AttemptEvent& ev);
  void Release(const AttemptEvent& ev);
  void ReportAttempt(const AttemptEvent& ev, const Failure& f);
  void ReportUsage(std::string_view session, std::string_view ref, const UsageInfo& u);
  void ForgetSession(std::string_view session, std::string_view ref);

  // Joined teams.
  Result<std::vector<JoinedTeam>> ListJoinedTeams() const;
  Result<void> SetActiveJoinedTeam(std::string_view id);
  Result<void> LeaveJoinedTeam(std::string_view id);
  Result<void> ReconcileJoinedTeamsAfterDelete(std::string_view id);

  // After a channel is deleted: the routing rules that prefer or pause it,
  // the tools mapped to it and its place in the order and weights go, so
  // nothing is left pointing at the id. Says what went.
  struct ForgottenRefs {
    std::vector<std::string> Tools;  // tools whose mapping named it
    std::vector<Rule> Rules;         // rules that named it, in list order
    bool Ordered = false;            // it had a place in the order or a weight
  };
  Result<ForgottenRefs> ForgetEndpoint(std::string_view id);

  // Rule dry runs.
  Result<std::vector<RuleSampleResult>> PreviewDraft(const std::vector<Rule>& draft,
                                                     const std::vector<RuleSample>& samples);
  Result<std::vector<RuleSampleResult>> PreviewDraftExamples(const std::vector<Rule>& draft);

  Result<PickResult> pickWith(std::string_view tool, const PickHint& hint, const pickOptions& opts);

  // For tests and diagnostics.
  size_t RoundEntries() const { return rounds_.Len(); }
  size_t AffinityEntries() const { return aff_->Len(); }

 private:
  friend NewRouterResult NewRouter(std::string_view, Store*, std::shared_ptr<CircuitBreaker>, RouterOptions);
  Router() = default;

  // The rule list in force with each rule's signature, replaced as a whole.
  struct ruleSet {
    std::vector<Rule> rules;
    std::vector<std::string> sigs;
  };
  static std::shared_ptr<const ruleSet> makeRuleSet(std::vector<Rule> rules);

  struct decision {
    int pos = -1;  // index into the rules; -1 when none decided
    bool held = false;
  };
  decision decideRule(std::string_view tool, const PickHint& hint, const ruleSet* held_rules,
                      const std::vector<Rule>& rules, const Time& now, const Time& at, bool record);
  RestInfo restOf(const RelayEndpoint& e, std::string_view model) const;
  std::vector<std::string> keyIDsOf(const RelayEndpoint& e) const;
  Result<void> saveRulesFrom(const std::vector<Rule>& validated, const std::vector<RelayEndpoint>* known);
  Result<void> saveTeamRules(const std::vector<Rule>& team, const std::vector<Rule>& user);
  Result<void> setActiveJoinedTeamLocked(std::string_view id);
  Result<void> reconcileLocked(std::string_view id);
  Result<std::vector<Rule>> rulesAfterLeave(std::string_view id, std::string* next_active) const;
  std::map<std::string, std::string> endpointNames() const;
  RuleSampleResult previewOne(const std::vector<Rule>& draft, const std::map<std::string, std::string>& names,
                              const RuleSample& sample);
  Zone zone() const { return loc_ ? *loc_ : Zone::Local(); }

  mutable std::shared_mutex mu_;
  std::mutex setMu_;
  std::mutex rulesMu_;
  std::mutex teamMu_;  // one joined-team operation at a time
  std::shared_ptr<const ruleSet> rules_;
  std::string rulesPath_;
  std::string dataDir_;
  std::shared_ptr<const RoutingSettings> settings_;
  std::shared_ptr<CircuitBreaker> breaker_;
  Store* store_ = nullptr;
  std::unique_ptr<Affinity> aff_;
  strategyState strat_;
  roundTable rounds_;
  std::function<Time()> now_;
  std::function<bool()> hostedSignedIn_;
  std::optional<Zone> loc_;
  // KeyID of each key seen, so a pick does not hash every key of every
  // channel; bounded, emptied when full.
  static constexpr size_t kMaxKeyIDs = 1024;
  mutable std::shared_mutex keyIDMu_;
  mutable std::unordered_map<std::string, std::string> keyIDs_;
};

}  // namespace deck::relay
