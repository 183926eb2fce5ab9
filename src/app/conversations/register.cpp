#include "app/conversations/register.h"

#include <atomic>

#include "app/app.h"
#include "app/conversations/live.h"
#include "app/conversations/search.h"
#include "audit/audit.h"
#include "base/fmt.h"

namespace deck::conversation {

// The page's spellings of the records (see index.h and discovery.h).
void to_json(nlohmann::ordered_json& j, const ConversationMeta& m) { j = MetaToJSON(m); }
void from_json(const nlohmann::ordered_json& j, ConversationMeta& m) {
  if (auto r = MetaFromJSON(j)) m = std::move(*r);
}
void to_json(nlohmann::ordered_json& j, const ConversationFilter& f) {
  j = nlohmann::ordered_json{{"tool", f.Tool},           {"cwdSubstring", f.CwdSubstring}, {"model", f.Model},
                             {"startAfter", f.StartAfter}, {"endBefore", f.EndBefore},       {"onlyDLPHits", f.OnlyDLPHits},
                             {"search", f.Search}};
}
void from_json(const nlohmann::ordered_json& j, ConversationFilter& f) { f = FilterFromJSON(j); }
void to_json(nlohmann::ordered_json& j, const ReindexResult& r) { j = ReindexResultToJSON(r); }
void from_json(const nlohmann::ordered_json&, ReindexResult&) {}
void to_json(nlohmann::ordered_json& j, const ContextFile& f) { j = ContextFileToJSON(f); }
void from_json(const nlohmann::ordered_json&, ContextFile&) {}

}  // namespace deck::conversation

namespace deck::app {

void to_json(nlohmann::ordered_json& j, const ConversationEvents& c) {
  j = nlohmann::ordered_json::object();
  j["meta"] = conversation::MetaToJSON(c.Meta);
  if (!c.Events) {
    j["events"] = nullptr;
    return;
  }
  auto events = nlohmann::ordered_json::array();
  for (const auto& e : *c.Events) events.push_back(conversation::EventToJSON(e));
  j["events"] = std::move(events);
}
void from_json(const nlohmann::ordered_json&, ConversationEvents&) {}

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<conversation::ConversationMeta> {
  static constexpr std::string_view kName = "ConversationMeta";
  static std::string Declaration() {
    return "export interface ConversationMeta {\n"
           "  tool: string\n"
           "  sessionID: string\n"
           "  cwd?: string\n"
           "  path: string\n"
           "  model?: string\n"
           "  startedAt: string\n"
           "  endedAt: string\n"
           "  messageCount: number\n"
           "  userMessages: number\n"
           "  assistantMessages: number\n"
           "  totalTokens: number\n"
           "  toolList?: string[]\n"
           "  hasErrors: boolean\n"
           "  hasDLPHits?: boolean\n"
           "  interrupts: number\n"
           "  toolRejects: number\n"
           "  toolErrors: number\n"
           "  parentSessionID?: string\n"
           "  forkPointUUID?: string\n"
           "  firstPrompt?: string\n"
           "  lastPrompt?: string\n"
           "  fileModTime: number\n"
           "  fileSize: number\n"
           "  schemaV?: number\n"
           "}\n";
  }
};

template <>
struct TsRecord<conversation::ConversationFilter> {
  static constexpr std::string_view kName = "ConversationFilter";
  static std::string Declaration() {
    return "export interface ConversationFilter {\n"
           "  tool?: string\n"
           "  cwdSubstring?: string\n"
           "  model?: string\n"
           "  startAfter?: string\n"
           "  endBefore?: string\n"
           "  onlyDLPHits?: boolean\n"
           "  search?: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<conversation::ReindexResult> {
  static constexpr std::string_view kName = "ReindexResult";
  static std::string Declaration() {
    return "export interface ReindexResult {\n"
           "  scanned: number\n"
           "  added: number\n"
           "  updated: number\n"
           "  removed: number\n"
           "  errors: number\n"
           "}\n";
  }
};

template <>
struct TsRecord<conversation::ContextFile> {
  static constexpr std::string_view kName = "ProjectContextFile";
  static std::string Declaration() {
    return "export interface ProjectContextFile {\n"
           "  path: string\n"
           "  name: string\n"
           "  content: string\n"
           "  size: number\n"
           "  truncated: boolean\n"
           "}\n";
  }
};

template <>
struct TsRecord<app::ConversationEvents> {
  static constexpr std::string_view kName = "ConversationEvents";
  static std::string Declaration() {
    return "export interface ConversationEvent {\n"
           "  type: string\n"
           "  messageUUID?: string\n"
           "  parentUUID?: string\n"
           "  timestamp: string\n"
           "  content?: string\n"
           "  toolName?: string\n"
           "  toolArgs?: unknown\n"
           "  model?: string\n"
           "  inputTokens?: number\n"
           "  outputTokens?: number\n"
           "  cacheCreationTokens?: number\n"
           "  cacheReadTokens?: number\n"
           "  messageId?: string\n"
           "  isSidechain?: boolean\n"
           "  agentId?: string\n"
           "  raw?: unknown\n"
           "}\n"
           "export interface ConversationEvents {\n"
           "  meta: ConversationMeta\n"
           "  events: ConversationEvent[] | null\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::string_view kConvTool = "conv_tool";
constexpr std::string_view kConvSession = "conv_session_id";

// One cold rebuild at a time, started from the list.
std::atomic<bool> coldRebuildRunning{false};

void startColdRebuild(conversation::Index* index) {
  App* app = ActiveApp();
  if (app == nullptr || index->Rebuilding() || coldRebuildRunning.exchange(true)) return;
  app->Go("conversation-reindex-cold", [index](std::stop_token) {
    // Cleared on every way out, so a failed rebuild does not block the next one.
    struct Clear {
      ~Clear() { coldRebuildRunning = false; }
    } clear;
    index->Rebuild();
  });
}

}  // namespace

Result<std::vector<conversation::ConversationMeta>> ListConversations(const conversation::ConversationFilter& filter) {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoConversationIndex)));
  conversation::ConversationFilter unmarked = filter;
  unmarked.OnlyDLPHits = false;
  auto rows = index->List(unmarked);
  if (!rows) return Fail(rows.error());
  // Only a truly empty index is cold; a filter that matches nothing is not.
  if (rows->empty() && index->RowCount() == 0) startColdRebuild(index);
  if (audit::Journal* journal = Core().auditJournal.get()) {
    auto pairs = journal->MetadataPairs(kConvTool, kConvSession);
    if (!pairs.empty()) {
      for (auto& r : *rows) {
        if (pairs.contains({r.Tool, r.SessionID})) r.HasDLPHits = true;
      }
    }
  }
  if (filter.OnlyDLPHits) std::erase_if(*rows, [](const conversation::ConversationMeta& r) { return !r.HasDLPHits; });
  return rows;
}

Result<ConversationEvents> GetConversation(const std::string& tool, const std::string& session_id) {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoConversationIndex)));
  auto row = index->Get(tool, session_id);
  if (!row) return Fail(Errorf("conversation %s/%s not in index \u2014 try Reindex", tool, session_id));
  auto parsed = conversation::ParseFile(row->Path);
  if (parsed.error) return Fail(Errorf("parse session: %w", *parsed.error));
  ConversationEvents out;
  out.Meta = std::move(*row);
  if (!parsed.events.empty()) out.Events = std::move(parsed.events);
  return out;
}

Result<conversation::ReindexResult> ReindexConversations() {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoConversationIndex)));
  auto counts = index->Rebuild();
  // The search tables follow the transcripts the rebuild just read.
  startConvSearchSync("convsearch-after-reindex");
  return counts;
}

std::vector<conversation::ContextFile> GetProjectContextFiles(const std::string& folder) {
  return conversation::FindContextFiles(folder);
}

nlohmann::ordered_json GetDLPHitsForSession(const std::string& tool, const std::string& session_id) {
  audit::Journal* journal = Core().auditJournal.get();
  if (journal == nullptr) return nlohmann::ordered_json::array();
  return audit::EntriesToJSON(
      journal->EntriesWithMetadata({{std::string(kConvTool), tool}, {std::string(kConvSession), session_id}}));
}

std::vector<conversation::ConversationMeta> GetSessionsForDLPHit(const std::string& entry_id) {
  audit::Journal* journal = Core().auditJournal.get();
  conversation::Index* index = Core().conversationIndex.get();
  if (journal == nullptr || index == nullptr) return {};
  auto entry = journal->EntryByID(entry_id);
  if (!entry) return {};
  auto tool = entry->metadata.find(std::string(kConvTool));
  auto session = entry->metadata.find(std::string(kConvSession));
  if (tool == entry->metadata.end() || session == entry->metadata.end() || tool->second.empty() ||
      session->second.empty()) {
    return {};
  }
  auto row = index->Get(tool->second, session->second);
  if (!row) return {};
  return {std::move(*row)};
}

Result<void> RegisterConversationsBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "ListConversations", [](conversation::ConversationFilter f) { return ListConversations(f); }, {"filter"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetConversation", [](std::string tool, std::string id) { return GetConversation(tool, id); },
          {"tool", "sessionID"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ReindexConversations", [] { return ReindexConversations(); }); !r) return r;
  if (auto r = table.Register(
          "GetProjectContextFiles", [](std::string folder) { return GetProjectContextFiles(folder); }, {"folder"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetDLPHitsForSession",
          [](std::string tool, std::string id) -> bind::Json { return GetDLPHitsForSession(tool, id); },
          {"tool", "sessionID"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetSessionsForDLPHit", [](std::string id) { return GetSessionsForDLPHit(id); }, {"entryID"});
      !r) {
    return r;
  }
  if (auto r = RegisterConversationSearchBindings(table); !r) return r;
  return RegisterLiveSessionBindings(table);
}

}  // namespace deck::app
