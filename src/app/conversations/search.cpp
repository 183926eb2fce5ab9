#include "app/conversations/search.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/conversations/register.h"
#include "base/files.h"
#include "base/fmt.h"
#include "conversation/discovery.h"
#include "datadir/datadir.h"

namespace deck::convsearch {
void to_json(nlohmann::ordered_json& j, const Hit& h) { j = HitToJSON(h); }
void from_json(const nlohmann::ordered_json&, Hit&) {}
void to_json(nlohmann::ordered_json& j, const Status& s) { j = StatusToJSON(s); }
void from_json(const nlohmann::ordered_json&, Status&) {}
}  // namespace deck::convsearch

namespace deck::conversation {
void to_json(nlohmann::ordered_json& j, const ForkResult& r) { j = ForkResultToJSON(r); }
void from_json(const nlohmann::ordered_json&, ForkResult&) {}
}  // namespace deck::conversation

namespace deck::bind {

template <>
struct TsRecord<convsearch::Hit> {
  static constexpr std::string_view kName = "ConversationSearchHit";
  static std::string Declaration() {
    return "export interface ConversationSearchHit {\n"
           "  tool: string\n"
           "  sessionId: string\n"
           "  cwd: string\n"
           "  path: string\n"
           "  messageUuid: string\n"
           "  role: string\n"
           "  at: string\n"
           "  snippet: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<convsearch::Status> {
  static constexpr std::string_view kName = "ConversationSearchStatus";
  static std::string Declaration() {
    return "export interface ConversationSearchStatus {\n"
           "  available: boolean\n"
           "  files: number\n"
           "  messages: number\n"
           "  lastSync: string\n"
           "  syncing: boolean\n"
           "  error?: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<conversation::ForkResult> {
  static constexpr std::string_view kName = "ForkResult";
  static std::string Declaration() {
    return "export interface ForkResult {\n"
           "  newSessionID: string\n"
           "  newPath: string\n"
           "  parentPath: string\n"
           "  forkPointUUID: string\n"
           "  messagesKept: number\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr auto kSearchLimit = std::chrono::seconds(10);

std::atomic<std::shared_ptr<convsearch::Index>> g_index;
// One lazy sync waits or runs at a time; searches while it does start none.
std::atomic<bool> g_lazyQueued{false};

}  // namespace

std::shared_ptr<convsearch::Index> ConvSearchIndex() { return g_index.load(); }
void SetConvSearchIndex(std::shared_ptr<convsearch::Index> index) { g_index.store(std::move(index)); }

void syncConvSearch() {
  auto index = ConvSearchIndex();
  if (!index || !index->Available()) return;
  (void)index->Sync(conversation::DiscoverAll());
}

void startConvSearchSync(const std::string& task) {
  App* app = ActiveApp();
  if (app == nullptr) return;
  app->Go(task, [](std::stop_token) { syncConvSearch(); });
}

void initConvSearch(App& app) {
  auto database = app.services().database;
  if (!database) return;
  std::shared_ptr<convsearch::Index> index = convsearch::New(database);
  SetConvSearchIndex(index);
  if (index->Available()) app.Go("convsearch-initial-sync", [](std::stop_token) { syncConvSearch(); });
}

Result<std::vector<convsearch::Hit>> SearchConversations(const std::string& query, int limit) {
  auto index = ConvSearchIndex();
  if (!index) return Fail(Error("全文搜索未初始化(数据库不可用)"));
  if (index->Stale()) {
    App* app = ActiveApp();
    if (app != nullptr && !g_lazyQueued.exchange(true)) {
      app->Go("convsearch-lazy-sync", [](std::stop_token) {
        struct Clear {
          ~Clear() { g_lazyQueued = false; }
        } clear;
        syncConvSearch();
      });
    }
  }
  App* app = ActiveApp();
  deck::Context base = app != nullptr ? deck::Context(app->StopToken()) : deck::Context();
  auto hits = index->Search(base.WithTimeout(kSearchLimit), query, limit);
  if (!hits) return Fail(hits.error());
  return hits;
}

convsearch::Status ConversationSearchStatus() {
  auto index = ConvSearchIndex();
  if (!index) {
    convsearch::Status s;
    s.Error = "未初始化";
    return s;
  }
  return index->GetStatus();
}

Result<std::string> ExportConversation(const std::string& tool, const std::string& session_id,
                                       const std::string& format, bool redact) {
  auto conv = GetConversation(tool, session_id);
  if (!conv) return Fail(conv.error());
  const std::string dir = JoinPath(datadir::AppDataBaseDir(), conversation::kExportDirName);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(r.error());
  const std::string_view fmt =
      format == conversation::ExportFormat::kJSON ? conversation::ExportFormat::kJSON : conversation::ExportFormat::kMarkdown;
  static const std::vector<conversation::Event> kNone;
  return conversation::Export(conv->Events ? *conv->Events : kNone, fmt, dir, redact, conv->Meta);
}

Result<conversation::ForkResult> ForkConversation(const std::string& tool, const std::string& session_id,
                                                  const std::string& message_uuid) {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoConversationIndex)));
  auto row = index->Get(tool, session_id);
  if (!row) return Fail(Errorf("conversation %s/%s not in index", tool, session_id));
  conversation::SessionFile parent;
  parent.Tool = row->Tool;
  parent.SessionID = row->SessionID;
  parent.Cwd = row->Cwd;
  parent.Path = row->Path;
  auto res = conversation::Fork(parent, message_uuid);
  if (!res) return Fail(res.error());
  if (App* app = ActiveApp()) {
    app->Go("conversation-reindex-after-fork", [index](std::stop_token) { index->Rebuild(); });
  }
  return res;
}

Result<void> RegisterConversationSearchBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "SearchConversations", [](std::string q, int limit) { return SearchConversations(q, limit); },
          {"query", "limit"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ConversationSearchStatus", [] { return ConversationSearchStatus(); }); !r) return r;
  if (auto r = table.Register(
          "ExportConversation",
          [](std::string tool, std::string id, std::string format, bool redact) {
            return ExportConversation(tool, id, format, redact);
          },
          {"tool", "sessionID", "format", "redact"});
      !r) {
    return r;
  }
  return table.Register(
      "ForkConversation",
      [](std::string tool, std::string id, std::string uuid) { return ForkConversation(tool, id, uuid); },
      {"tool", "sessionID", "messageUUID"});
}

}  // namespace deck::app
