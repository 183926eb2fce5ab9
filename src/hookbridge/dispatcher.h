// What becomes of a fresh hook event: under six rules kept in
// hookbridge.json, every event may feed the routines, and four kinds raise a
// notice (a finished turn, an agent waiting for the user, an API error, a
// session worth distilling). The publisher, the routine sink, the filter of
// the program's own sessions and the friction score are given by the
// application.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "hookbridge/event.h"
#include "notify/event.h"

namespace deck::hookbridge {

inline constexpr std::string_view kConfigFileName = "hookbridge.json";
inline constexpr auto kPublishTimeout = std::chrono::seconds(15);

inline constexpr std::string_view kRuleSessionDone = "session_done";
inline constexpr std::string_view kRuleNeedsInput = "needs_input";
inline constexpr std::string_view kRuleAPIError = "api_error";
inline constexpr std::string_view kRuleDistillCue = "distill_cue";
inline constexpr std::string_view kRuleRoutineBus = "routine_bus";
inline constexpr std::string_view kRuleFrictionHint = "friction_hint";

struct Config {
  std::map<std::string, bool> rules;
  // An absent rule is on, except friction_hint.
  bool RuleEnabled(std::string_view id) const;
};
// The six rules at their defaults.
Config DefaultConfig();
// The stored rules as they are; the defaults when the file is missing,
// broken or has no "rules" object.
Config LoadConfig(const std::string& dataDir);
Result<void> SaveConfig(const std::string& dataDir, const Config& c);
// Loads, sets one rule, saves; the rules come back even when saving failed.
std::pair<Config, Result<void>> SetRule(const std::string& dataDir, const std::string& id, bool enabled);

// The session's friction score, from the conversation analytics.
struct FrictionScore {
  int Score = 0;
  bool Triggered = false;
  std::vector<std::string> Reasons;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Deliveries made; the transports give up at the deadline.
  virtual int Publish(std::chrono::steady_clock::time_point deadline, const notify::Event& e) = 0;
};

using RoutineSink = std::function<void(const std::string& name, const std::string& matcher, const std::string& cwd,
                                       const std::string& sessionId)>;
using OwnSessionFilter = std::function<bool(const std::string& sessionId)>;
using FrictionHook = std::function<std::optional<FrictionScore>(const Event&)>;

class Dispatcher {
 public:
  Dispatcher(Config rules, std::shared_ptr<Publisher> publisher, RoutineSink sink);

  void SetConfig(Config rules);
  void SetOwnSessionFilter(OwnSessionFilter f);
  void SetFrictionHook(FrictionHook f);
  bool RuleEnabled(std::string_view id) const;

  // Called by the tailer for each fresh event, one at a time.
  void Handle(const Event& e);

 private:
  void publish(const notify::Event& n) const;

  mutable std::shared_mutex mu_;
  Config rules_;
  std::shared_ptr<Publisher> publisher_;
  RoutineSink sink_;
  OwnSessionFilter own_;
  FrictionHook friction_;
};

// The notices, exposed for the tests and the preview.
notify::Event finishedTurnNotice(const Event& e);
notify::Event needsInputNotice(const Event& e);
notify::Event apiErrorNotice(const Event& e);
notify::Event frictionNotice(const Event& e, const FrictionScore& s);

}  // namespace deck::hookbridge
