// The conversation page's full-text search over the transcripts, and the
// export and fork of one conversation. The search index lives beside the
// service container: start-up opens it on deck.db once the database is up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"
#include "conversation/export.h"
#include "convsearch/index.h"

namespace deck::app {

// The refusal of the conversation methods before the index is opened.
inline constexpr std::string_view kNoConversationIndex = "conversation index not initialised";

class App;

// The start-up phase "convsearch": opens the index over the container's
// database and, when it works, syncs it in "convsearch-initial-sync".
void initConvSearch(App& app);
// The index start-up opened; null before, and without a database.
std::shared_ptr<convsearch::Index> ConvSearchIndex();
// Installs (or with null removes) the index; start-up and tests.
void SetConvSearchIndex(std::shared_ptr<convsearch::Index> index);
// Syncs the index over every discovered transcript; a failure shows in the status.
void syncConvSearch();
// Starts syncConvSearch as the named background task of the running program.
void startConvSearchSync(const std::string& task);

Result<std::vector<convsearch::Hit>> SearchConversations(const std::string& query, int limit);
convsearch::Status ConversationSearchStatus();
Result<std::string> ExportConversation(const std::string& tool, const std::string& session_id,
                                       const std::string& format, bool redact);
Result<conversation::ForkResult> ForkConversation(const std::string& tool, const std::string& session_id,
                                                  const std::string& message_uuid);

Result<void> RegisterConversationSearchBindings(bind::BindingTable& table);

}  // namespace deck::app
