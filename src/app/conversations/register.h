// The conversations area: the page's list of the tools' transcripts with
// its filters, one conversation's parsed events, reindexing, a project's
// instruction files and the links between conversations and the DLP entries
// the gateway writes into the audit journal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/services.h"
#include "conversation/index.h"

namespace deck::app {

// One conversation for the viewer: its row and its events (null when the
// transcript holds no accepted line).
struct ConversationEvents {
  conversation::ConversationMeta Meta;
  std::optional<std::vector<conversation::Event>> Events;
};

Result<std::vector<conversation::ConversationMeta>> ListConversations(const conversation::ConversationFilter& filter);
Result<ConversationEvents> GetConversation(const std::string& tool, const std::string& session_id);
Result<conversation::ReindexResult> ReindexConversations();
std::vector<conversation::ContextFile> GetProjectContextFiles(const std::string& folder);
// Audit entries in the journal's own JSON form, journal order; [] without a journal.
nlohmann::ordered_json GetDLPHitsForSession(const std::string& tool, const std::string& session_id);
std::vector<conversation::ConversationMeta> GetSessionsForDLPHit(const std::string& entry_id);

Result<void> RegisterConversationsBindings(bind::BindingTable& table);

}  // namespace deck::app
