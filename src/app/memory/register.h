// The personal-memory front-end methods of this area: the server's status,
// start, stop and install, a sync on request, the preferences, the reset of
// damaged files and the project list. Each is refused with "locked" in the
// white-label end-user mode and "unavailable" without a memory service.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/memory/memory_prefs.h"
#include "app/memory/memory_service.h"

namespace deck::app {

// Records the page receives, as JSON with their declared keys.
struct MemoryStatusView {
  nlohmann::ordered_json json;
};
struct MemorySyncReportView {
  nlohmann::ordered_json json;
};
void to_json(nlohmann::ordered_json& j, const MemoryStatusView& v);
void to_json(nlohmann::ordered_json& j, const MemorySyncReportView& v);
void to_json(nlohmann::ordered_json& j, const MemoryPrefs& p);
void from_json(const nlohmann::ordered_json& j, MemoryPrefs& p);
void to_json(nlohmann::ordered_json& j, const MemoryProject& p);

// The gate: "locked", "unavailable" or the service.
Result<std::shared_ptr<memoryService>> memorySvc();

// A server record as the page receives it; Tag names its TypeScript form.
template <class Tag>
struct MemoryRecord {
  nlohmann::ordered_json json;
};
namespace rec {
struct Settings;
struct Item;
struct Items;
struct Instruction;
struct Synthesize;
struct Import;
struct Reset;
struct Clear;
struct Conversations;
struct DeleteConversation;
struct Proposals;
struct Marks;
struct McpTools;
struct McpResult;
}  // namespace rec
// Front-end methods, callable directly by tests.
Result<MemoryStatusView> MemoryStatus();
Result<void> MemoryStart();
Result<void> MemoryStop();
Result<void> MemoryInstallSidecar();
Result<MemorySyncReportView> MemorySyncNow();
Result<MemoryPrefs> MemoryGetPrefs();
Result<void> MemorySetPrefs(const MemoryPrefs& prefs);
Result<std::vector<std::string>> MemoryResetDamagedFiles();
Result<std::vector<MemoryProject>> MemoryProjects();

using MemorySettingsView = MemoryRecord<rec::Settings>;
using MemoryItemView = MemoryRecord<rec::Item>;
using MemoryItemsView = MemoryRecord<rec::Items>;
using MemoryInstructionView = MemoryRecord<rec::Instruction>;
using MemorySynthesizeView = MemoryRecord<rec::Synthesize>;
using MemoryImportView = MemoryRecord<rec::Import>;
using MemoryResetView = MemoryRecord<rec::Reset>;
using MemoryClearView = MemoryRecord<rec::Clear>;
using MemoryConversationsView = MemoryRecord<rec::Conversations>;
using MemoryDeleteConversationView = MemoryRecord<rec::DeleteConversation>;
using MemoryProposalsView = MemoryRecord<rec::Proposals>;
using MemoryMarksView = MemoryRecord<rec::Marks>;
using MemoryMcpToolsView = MemoryRecord<rec::McpTools>;
using MemoryMcpResultView = MemoryRecord<rec::McpResult>;

Result<void> RegisterMemoryBindings(bind::BindingTable& table);

}  // namespace deck::app
