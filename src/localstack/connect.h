// Connecting a local model to the gateway: one channel per engine pointing at
// the engine's API base, and one routing rule per model, first in the list,
// sending every request for the model's tag to that channel. The plan says
// what would change before anything does; applying writes a backup first and
// takes the change back at once when it cannot be recorded; restoring puts
// the rules and the channel back from that backup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "localstack/service.h"
#include "localstack/store.h"
#include "modelcatalog/localstack.h"
#include "relay/rules.h"
#include "relay/store.h"

namespace deck::localstack {

using modelcatalog::LocalModelSpec;
using modelcatalog::LocalRuntimeSpec;

// Not a credential: the engine takes no key, but a channel must carry one.
inline constexpr std::string_view kPlaceholderKey = "local";
inline constexpr std::string_view kBackupsDir = "backups";
inline constexpr size_t kKeptBackups = 10;

std::string channelID(const LocalRuntimeSpec& rt);
std::string ruleName(std::string_view tag);
// The tag, or "deck-" itself for a tag with that prefix: one channel serves them all.
std::string servedPrefix(std::string_view tag);
relay::RelayEndpoint plannedEndpoint(const LocalRuntimeSpec& rt, std::string_view tag);
relay::Rule plannedRule(const LocalRuntimeSpec& rt, std::string_view tag);

struct ConnectPlan {
  std::string ModelTag;
  std::string Runtime;
  relay::RelayEndpoint Endpoint;
  std::string EndpointAction;  // "add", "update", "none"
  relay::Rule Rule;
  std::string RuleAction;
  std::string RulesBefore;
  std::string RulesAfter;
  bool Nothing = false;
  bool RouterWasIdle = false;
  bool CommentsLost = false;
  bool CustomFieldsLost = false;

  std::string Describe() const;
};
void to_json(nlohmann::ordered_json& j, const ConnectPlan& p);

struct ConnectResult {
  std::string BackupID;
  bool Changed = false;
};
void to_json(nlohmann::ordered_json& j, const ConnectResult& r);

struct Backup {
  std::string ID;
  Time CreatedAt;
  std::string ModelTag;
  std::string Runtime;
  std::optional<relay::RelayEndpoint> EndpointBefore;
  std::string RulesBefore;
  bool RulesExisted = false;
  std::string RulesAfter;
  bool Applied = false;
  bool Restored = false;
};

struct ConnectDeps {
  std::shared_ptr<RelayAPI> Relay;
  std::shared_ptr<RulesAPI> Rules;
  std::function<Time()> Clock;
  std::function<std::string()> RandomID;  // eight hex digits
  std::function<Result<void>(const std::string& dir, const Backup& b)> BackupWriter;

  Time now() const;
  std::string newID() const;
  Result<void> writeBackup(const std::string& dir, const Backup& b) const;
};

Result<ConnectPlan> PlanConnect(const std::vector<relay::RelayEndpoint>& endpoints,
                                const std::optional<relay::ToolRelayMapping>& mapping, std::string_view rules_text,
                                const LocalRuntimeSpec& rt, const LocalModelSpec& model);
Result<ConnectResult> ApplyConnect(Store* store, const ConnectDeps& deps, const LocalRuntimeSpec& rt,
                                   const LocalModelSpec& model);
Result<void> RestoreConnect(std::string_view id, Store* store, RelayAPI* relay, RulesAPI* rules);
bool ConnectState(const std::vector<relay::RelayEndpoint>& endpoints, std::string_view rules_text,
                  std::string_view tag, const LocalRuntimeSpec& rt);
std::optional<Backup> LatestBackup(Store* store, std::string_view tag);

// "lsb-YYYYMMDDTHHMMSS-xxxxxxxx" with the time in UTC.
std::string backupID(const Time& at, std::string_view random_hex);
bool validBackupID(std::string_view id);
std::string backupDir(const Store& store);
Result<Backup> ReadBackup(const std::string& dir, std::string_view id);
Result<void> writeBackup(const std::string& dir, const Backup& b);
// Keys sealed; fails when sealing does.
Result<std::string> encodeBackup(const Backup& b);

// Two-space YAML of {rules: [...]}, empty keys left out; "rules: []\n" for none.
std::string marshalRules(const std::vector<relay::Rule>& rules);
std::string withRule(const std::vector<relay::Rule>& rules, const relay::Rule& rule);
std::string withoutRule(const std::vector<relay::Rule>& rules, std::string_view name);
// A line that, trimmed, begins with "#".
bool hasYAMLComment(std::string_view text);
// The strict reader refuses the text for a reason other than it being empty.
bool hasUnknownRulesKeys(std::string_view text);
bool endpointStillReferenced(std::string_view rules_text, std::string_view endpoint_id);
Result<void> restoreEndpoint(RelayAPI* relay, const std::optional<relay::RelayEndpoint>& before,
                             const std::string& id, std::string_view tag);
deck::Error undoApplied(const ConnectPlan& plan, const Backup& b, RelayAPI* relay, RulesAPI* rules,
                        const deck::Error& cause);

// The gateway's own upstream is somewhere other than the maker's cloud API.
bool upstreamDiffers(std::string_view url, std::string_view cloud_host);

}  // namespace deck::localstack
