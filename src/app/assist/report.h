// The preflight report of an assistant task: facts gathered read-only from
// the folder, the agent and its settings, the panel's settings, the status
// line's balance cache, the assistant's MCP servers and the live terminal
// sessions, judged into the checklist, with the cost estimate beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "assist/preflight.h"
#include "assist/store.h"
#include "base/time.h"
#include "conversation/index.h"
#include "livesession/state.h"

namespace deck::app {

assist::Report assistReport(const std::string& dir, const std::string& assistant_id, const std::string& session_id);
assist::Facts gatherAssistFacts(const std::string& dir, const std::string& assistant_id,
                                const std::string& session_id);
// The stored profile of a non-empty id, none otherwise.
std::optional<agent::Profile> assistProfile(const std::string& id);
// A probe file ".deck-write-probe-*" could be made (and is removed at once).
bool dirWritable(const std::string& dir);

// The status line's cached balance as the preflight reads it.
struct BalanceDisplay {
  std::string type;
  double quotaPerUnit = 0;
  double usdRate = 0;
  double customRate = 0;
  std::string customSymbol;
};
struct BalanceCache {
  std::string fingerprint;
  std::optional<Time> balanceAt;
  double remaining = 0;
  BalanceDisplay display;
};
// Where a balance comes from: the fingerprint of the status line's source
// (empty: no source), its cache and the status line's own formatting.
struct BalanceSource {
  std::string fingerprint;
  std::function<std::optional<BalanceCache>()> load;
  std::function<std::string(const BalanceCache&)> format;
};
// The running program's source; without a status-line source it has none.
BalanceSource currentBalanceSource();

struct GatewayBalance {
  bool known = false;
  std::string text;
  bool low = false;
};
inline constexpr std::chrono::seconds kBalanceMaxAge{900};
GatewayBalance balanceFrom(const BalanceSource& src, Time now);
GatewayBalance cachedGatewayBalance(Time now);

// Live terminal sessions of Quarn or Claude Code that are not idle and not
// one of our own threads' sessions.
std::vector<livesession::LiveSession> terminalSessions(const std::vector<livesession::LiveSession>& active,
                                                        const assist::SessionSet& own);
// {LiveSameCwd, SessionLive} over those sessions.
std::pair<int, bool> liveFacts(const std::vector<livesession::LiveSession>& terminal, const std::string& dir,
                               const std::string& session_id);

// The estimate from the thread store's samples and the index's rows (the
// first 300 per tool, Quarn then Claude Code).
assist::Estimate assistEstimate(const std::string& dir);
inline constexpr std::size_t kEstimateRowsPerTool = 300;
void appendTranscriptSamples(const std::vector<conversation::ConversationMeta>& rows, const std::string& dir,
                             std::vector<assist::Sample>& project, std::vector<assist::Sample>& all);

}  // namespace deck::app
