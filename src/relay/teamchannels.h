// Joined-team channels: a team whose captain shares a channel arrives as a
// user channel named "队伍:<team>". One joined team is active at a time; the
// "team-switch:" rules prefer its channel and pause the other teams' channels
// for the known coding tools. The active team is derived each time from the
// rules and the tool mapping; nothing else stores it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "relay/rules.h"
#include "relay/store.h"

namespace deck::relay {

inline constexpr std::string_view kJoinedTeamPrefix = "队伍:";
inline constexpr std::string_view kTeamSwitchPrefix = "team-switch:";
inline constexpr std::string_view kTeamSwitchActive = "team-switch:active";
inline constexpr std::array<std::string_view, 7> teamPauseTools = {"claude",   "codex",    "gemini",  "picoclaw",
                                                                   "nullclaw", "zeroclaw", "openclaw"};

struct JoinedTeam {
  std::string ID;
  std::string Name;
  std::string RelayName;
  bool Active = false;

  bool operator==(const JoinedTeam&) const = default;
};

// {"id", "name", "relayName", "active"}.
nlohmann::ordered_json ToJSON(const JoinedTeam& t);

bool IsJoinedTeamName(std::string_view name);
std::string JoinedTeamDisplayName(std::string_view name);
bool isTeamSwitchRule(const Rule& r);
std::vector<JoinedTeam> ListJoinedTeams(const std::vector<RelayEndpoint>& channels, const std::vector<Rule>& rules,
                                        const ToolRelayMapping& mapping);
std::string activeJoinedTeamID(const std::vector<RelayEndpoint>& channels, const std::vector<Rule>& rules,
                               const ToolRelayMapping& mapping);
Result<std::vector<Rule>> BuildTeamSwitchRules(std::string_view active_id, const std::vector<std::string>& joined_ids);
ToolRelayMapping RemapAfterEndpointRemoved(const ToolRelayMapping& mapping, std::string_view removed_id,
                                           std::string_view replacement_id);
std::vector<Rule> DropRulesReferencing(const std::vector<Rule>& rules, std::string_view id);
std::string NextActiveJoinedTeam(const std::vector<std::string>& remaining_ids, std::string_view current,
                                 std::string_view removed_id);
// Ids (non-empty) of the joined-team channels, in list order.
std::vector<std::string> joinedTeamIDs(const std::vector<RelayEndpoint>& channels);

}  // namespace deck::relay
