#include "relay/teamchannels.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "relay/router.h"

namespace deck::relay {

nlohmann::ordered_json ToJSON(const JoinedTeam& t) {
  return nlohmann::ordered_json{{"id", t.ID}, {"name", t.Name}, {"relayName", t.RelayName}, {"active", t.Active}};
}

bool IsJoinedTeamName(std::string_view name) { return HasPrefix(TrimSpace(name), kJoinedTeamPrefix); }

std::string JoinedTeamDisplayName(std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (HasPrefix(n, kJoinedTeamPrefix)) n = TrimSpace(n.substr(kJoinedTeamPrefix.size()));
  return std::string(n);
}

bool isTeamSwitchRule(const Rule& r) { return HasPrefix(r.Name, kTeamSwitchPrefix); }

std::vector<std::string> joinedTeamIDs(const std::vector<RelayEndpoint>& channels) {
  std::vector<std::string> out;
  for (const auto& e : channels) {
    if (!e.ID.empty() && IsJoinedTeamName(e.Name)) out.push_back(e.ID);
  }
  return out;
}

std::string activeJoinedTeamID(const std::vector<RelayEndpoint>& channels, const std::vector<Rule>& rules,
                               const ToolRelayMapping& mapping) {
  const auto ids = joinedTeamIDs(channels);
  if (ids.empty()) return "";
  auto joined = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  for (const auto& r : rules) {
    if (r.Name == kTeamSwitchActive && joined(r.PreferEndpointID)) return r.PreferEndpointID;
  }
  std::map<std::string, int> counts;
  std::string best;
  int bestN = 0;
  for (const auto& [tool, id] : mapping) {
    if (!joined(id)) continue;
    int n = ++counts[id];
    if (n > bestN) {
      bestN = n;
      best = id;
    }
  }
  return best;
}

std::vector<JoinedTeam> ListJoinedTeams(const std::vector<RelayEndpoint>& channels, const std::vector<Rule>& rules,
                                        const ToolRelayMapping& mapping) {
  const std::string active = activeJoinedTeamID(channels, rules, mapping);
  std::vector<JoinedTeam> out;
  for (const auto& e : channels) {
    if (e.ID.empty() || !IsJoinedTeamName(e.Name)) continue;
    out.push_back(JoinedTeam{e.ID, JoinedTeamDisplayName(e.Name), e.Name, e.ID == active});
  }
  return out;
}

Result<std::vector<Rule>> BuildTeamSwitchRules(std::string_view active_id, const std::vector<std::string>& joined_ids) {
  const std::string active(TrimSpace(active_id));
  if (active.empty()) return Fail(std::string("请选择要切换到的队伍。下一步:在「我加入的队伍」里点一支队伍"));
  bool found = false;
  std::vector<std::string> others;
  for (const auto& raw : joined_ids) {
    std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    if (id == active) {
      found = true;
    } else {
      others.push_back(std::move(id));
    }
  }
  if (!found) return Fail(std::string("这支队伍不在本机渠道列表里。下一步:用加入链接重新导入后再切换"));
  std::vector<Rule> out;
  Rule head;
  head.Name = std::string(kTeamSwitchActive);
  head.PreferEndpointID = active;
  out.push_back(std::move(head));
  for (const auto& other : others) {
    for (auto tool : teamPauseTools) {
      Rule p;
      p.Name = Sprintf("%spause:%s:%s", kTeamSwitchPrefix, other, tool);
      p.MatchTool = std::string(tool);
      p.PauseEndpointID = other;
      out.push_back(std::move(p));
    }
  }
  return out;
}

ToolRelayMapping RemapAfterEndpointRemoved(const ToolRelayMapping& mapping, std::string_view removed_id,
                                           std::string_view replacement_id) {
  const std::string_view removed = TrimSpace(removed_id);
  const std::string_view repl = TrimSpace(replacement_id);
  ToolRelayMapping out;
  for (const auto& [tool, id] : mapping) {
    if (id != removed) {
      out[tool] = id;
    } else if (!repl.empty()) {
      out[tool] = std::string(repl);
    }
  }
  return out;
}

std::vector<Rule> DropRulesReferencing(const std::vector<Rule>& rules, std::string_view id) {
  const std::string_view t = TrimSpace(id);
  if (t.empty()) return rules;
  std::vector<Rule> out;
  for (const auto& r : rules) {
    if (r.PreferEndpointID != t && r.PauseEndpointID != t) out.push_back(r);
  }
  return out;
}

std::string NextActiveJoinedTeam(const std::vector<std::string>& remaining_ids, std::string_view current,
                                 std::string_view removed_id) {
  const std::string_view cur = TrimSpace(current);
  const std::string_view removed = TrimSpace(removed_id);
  std::vector<std::string> kept;
  for (const auto& raw : remaining_ids) {
    std::string id(TrimSpace(raw));
    if (id.empty() || id == removed || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(std::move(id));
  }
  if (kept.empty()) return "";
  if (cur.empty()) return kept.front();
  if (cur != removed && std::find(kept.begin(), kept.end(), cur) != kept.end()) return std::string(cur);
  return kept.front();
}

// ---- router operations ----

namespace {

std::vector<Rule> userRules(const std::vector<Rule>& rules) {
  std::vector<Rule> out;
  for (const auto& r : rules) {
    if (!isTeamSwitchRule(r)) out.push_back(r);
  }
  return out;
}

// The list a joined-team operation writes: its own rules first, validated
// strictly, then the user's. A user rule that fails the strict check (one
// read leniently from the file or loaded as YAML) is kept in its forgiving
// form rather than blocking the system's rules.
Result<std::vector<Rule>> teamRuleList(const std::vector<Rule>& team, const std::vector<Rule>& user) {
  std::vector<Rule> all = team;
  all.insert(all.end(), user.begin(), user.end());
  auto strict = ValidateRules(all, true);
  if (strict) return strict;
  if (all.size() > kMaxRules) return Fail(strict.error());
  auto own = ValidateRules(team, true);
  if (!own) return Fail(own.error());
  std::vector<Rule> out = std::move(*own);
  for (auto& r : tolerantRules(user)) out.push_back(std::move(r));
  return out;
}

Result<void> checkChannels(const std::vector<Rule>& rules, const std::vector<RelayEndpoint>& known) {
  auto exists = [&](const std::string& id) {
    return std::any_of(known.begin(), known.end(), [&](const RelayEndpoint& e) { return e.ID == id; });
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    for (const std::string* id : {&rules[i].PreferEndpointID, &rules[i].PauseEndpointID}) {
      if (!id->empty() && !exists(*id)) {
        return Fail(Errorf("第 %d 条规则指向的渠道 %q 已不存在：请重新选择一个现有渠道", i + 1, *id));
      }
    }
  }
  return {};
}

}  // namespace

Result<void> Router::saveTeamRules(const std::vector<Rule>& team, const std::vector<Rule>& user) {
  auto list = teamRuleList(team, user);
  if (!list) return Fail(list.error());
  auto known = store_->ListEndpoints();
  if (!known) return Fail(known.error());
  return saveRulesFrom(*list, &*known);
}

Result<std::vector<JoinedTeam>> Router::ListJoinedTeams() const {
  if (!store_) return Fail(std::string(kRouterNotReady));
  auto channels = store_->ListEndpoints();
  if (!channels) return Fail(channels.error());
  auto mapping = store_->GetToolMapping();
  if (!mapping) return Fail(mapping.error());
  return relay::ListJoinedTeams(*channels, Rules(), *mapping);
}

Result<void> Router::SetActiveJoinedTeam(std::string_view id) {
  if (!store_) return Fail(std::string(kRouterNotReady));
  std::lock_guard team(teamMu_);
  return setActiveJoinedTeamLocked(id);
}

Result<void> Router::setActiveJoinedTeamLocked(std::string_view id) {
  auto channels = store_->ListEndpoints();
  if (!channels) return Fail(channels.error());
  const auto joined = joinedTeamIDs(*channels);
  const auto user = userRules(Rules());
  const std::string active(TrimSpace(id));
  std::vector<Rule> team;
  if (!active.empty()) {
    auto built = BuildTeamSwitchRules(active, joined);
    if (!built) return Fail(built.error());
    team = std::move(*built);
  }
  if (auto r = saveTeamRules(team, user); !r) return r;
  if (active.empty()) return {};
  auto mapping = store_->GetToolMapping();
  if (!mapping) return Fail(mapping.error());
  ToolRelayMapping next = *mapping;
  for (auto& [tool, ch] : next) {
    if (std::find(joined.begin(), joined.end(), ch) != joined.end()) ch = active;
  }
  return store_->SaveToolMapping(next);
}

Result<std::vector<Rule>> Router::rulesAfterLeave(std::string_view id, std::string* next_active) const {
  auto channels = store_->ListEndpoints();
  if (!channels) return Fail(channels.error());
  std::vector<RelayEndpoint> remaining;
  for (const auto& e : *channels) {
    if (e.ID != id) remaining.push_back(e);
  }
  auto mapping = store_->GetToolMapping();
  if (!mapping) return Fail(mapping.error());
  const auto user = DropRulesReferencing(userRules(Rules()), id);
  const auto joined = joinedTeamIDs(remaining);
  const std::string next = NextActiveJoinedTeam(joined, activeJoinedTeamID(remaining, user, *mapping), id);
  std::vector<Rule> team;
  if (!next.empty()) {
    auto built = BuildTeamSwitchRules(next, joined);
    if (!built) return Fail(built.error());
    team = std::move(*built);
  }
  auto list = teamRuleList(team, user);
  if (!list) return Fail(list.error());
  if (auto r = checkChannels(*list, remaining); !r) return Fail(r.error());
  if (next_active) *next_active = next;
  return list;
}

Result<void> Router::LeaveJoinedTeam(std::string_view raw) {
  if (!store_) return Fail(std::string(kRouterNotReady));
  const std::string id(TrimSpace(raw));
  if (id.empty()) return Fail(std::string("请选择要离开的队伍。下一步:在「我加入的队伍」里点离开"));
  std::lock_guard team(teamMu_);
  auto channels = store_->ListEndpoints();
  if (!channels) return Fail(channels.error());
  auto it = std::find_if(channels->begin(), channels->end(), [&](const RelayEndpoint& e) { return e.ID == id; });
  if (it == channels->end()) return Fail(std::string("找不到这支队伍渠道。下一步:刷新列表后重试"));
  if (!IsJoinedTeamName(it->Name)) return Fail(std::string("只能离开「队伍:」渠道。下一步:普通渠道请到渠道页删除"));
  // Check the rules the leave will end with before anything is deleted, so
  // that a refused rule list never leaves the team half left.
  if (auto check = rulesAfterLeave(id, nullptr); !check) return Fail(check.error());
  if (auto r = store_->DeleteEndpoint(id); !r) return r;
  return reconcileLocked(id);
}

Result<void> Router::ReconcileJoinedTeamsAfterDelete(std::string_view raw) {
  if (!store_) return Fail(std::string(kRouterNotReady));
  std::lock_guard team(teamMu_);
  return reconcileLocked(TrimSpace(raw));
}

Result<void> Router::reconcileLocked(std::string_view id) {
  auto channels = store_->ListEndpoints();
  if (!channels) return Fail(channels.error());
  auto mapping = store_->GetToolMapping();
  if (!mapping) return Fail(mapping.error());
  const auto rest = DropRulesReferencing(userRules(Rules()), id);
  if (auto r = saveTeamRules({}, rest); !r) return r;
  const std::string current = activeJoinedTeamID(*channels, Rules(), *mapping);
  const std::string next = NextActiveJoinedTeam(joinedTeamIDs(*channels), current, id);
  if (auto r = setActiveJoinedTeamLocked(next); !r) return r;
  auto again = store_->GetToolMapping();
  if (!again) return Fail(again.error());
  return store_->SaveToolMapping(RemapAfterEndpointRemoved(*again, id, next));
}

}  // namespace deck::relay
