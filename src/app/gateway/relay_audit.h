// The audit journal's side of channels and routing: what a channel, mapping,
// routing settings or rules change leaves as its before and after values, and
// the undo of each. Channel keys go into an entry sealed for this user, never
// in clear text.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "bind/bind.h"
#include "relay/store.h"

namespace deck::audit {
class Journal;
}

namespace deck::app {

inline constexpr std::string_view kChannelSaveOp = "relay.channel.save";
inline constexpr std::string_view kChannelDeleteOp = "relay.channel.delete";
inline constexpr std::string_view kMappingSaveOp = "relay.mapping.save";
inline constexpr std::string_view kRoutingSaveOp = "relay.routing.save";
inline constexpr std::string_view kRulesSaveOp = "relay.rules.save";

// The channel's front-end form without its keys in clear: "apiKeySealed" and
// "extraKeysSealed" hold them sealed; latency and health are left out.
nlohmann::ordered_json ChannelAuditValue(const relay::RelayEndpoint& e);
// The channel back from that form, its keys opened.
Result<relay::RelayEndpoint> ChannelFromAuditValue(const nlohmann::ordered_json& j);

// What deleting a channel took with it, for the page to say.
struct ChannelDeleteResult {
  std::vector<std::string> removedTools{};  // tools that were mapped to it
  std::vector<std::string> removedRules{};  // names of the routing rules that named it

  static constexpr std::string_view kTsName = "ChannelDeleteResult";
  static constexpr auto Fields() {
    using P = ChannelDeleteResult;
    return std::tuple{bind::Field("removedTools", &P::removedTools), bind::Field("removedRules", &P::removedRules)};
  }
};

// Saves the channel and journals it ("relay.channel.save"; undo puts the
// channel back as it was, or removes a new one).
Result<void> SaveChannelAudited(relay::RelayEndpoint e);
// Deletes the channel with the mappings and rules that name it, and journals
// it ("relay.channel.delete"; undo brings all three back).
Result<ChannelDeleteResult> DeleteChannelAudited(std::string_view id);

// The undo handlers of the operations above and of the mapping, routing
// settings and rules saves.
void RegisterRelayUndo(audit::Journal* journal);

}  // namespace deck::app
