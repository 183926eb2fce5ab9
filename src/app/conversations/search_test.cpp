#include "app/conversations/search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"

#include "app/conversations/register.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void PutTranscript(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class ConversationSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterConversationsBindings(table_));
    SetCore(&services_);
    home_ = fs::path(dir_.path()) / "home";
    data_ = fs::path(dir_.path()) / "data";
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home_.string()}, {"APPDATA", data_.string()}})));
  }
  void TearDown() override {
    SetConvSearchIndex(nullptr);
    SetCore(nullptr);
  }

  void Open() {
    auto index = conversation::NewIndex(data_.string());
    ASSERT_TRUE(index);
    services_.conversationIndex = std::move(*index);
    auto database = db::Open(data_.string());
    ASSERT_TRUE(database) << database.error().message();
    services_.database = *database;
    SetConvSearchIndex(convsearch::New(services_.database));
    PutTranscript(home_ / ".claude/projects/-home-ana-app/S.jsonl",
          R"({"type":"user","uuid":"u1","cwd":"/home/ana/app","timestamp":"2025-05-01T10:00:00Z","message":{"content":"deploy the gateway"}})"
          "\n"
          R"({"type":"assistant","uuid":"a1","timestamp":"2025-05-01T10:00:05Z","message":{"content":"部署完成了"}})"
          "\n");
    ASSERT_TRUE(Call("ReindexConversations"));
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"convsearch-app"};
  fs::path home_, data_;
  std::optional<EnvLookupRestore> env_;
  Services services_;
  bind::BindingTable table_;
};

TEST_F(ConversationSearchTest, WithoutTheServices) {
  auto s = Call("SearchConversations", Json::array({"deploy", 60}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "全文搜索未初始化(数据库不可用)");
  EXPECT_EQ(*Call("ConversationSearchStatus"),
            (Json{{"available", false}, {"files", 0}, {"messages", 0}, {"lastSync", "0001-01-01T00:00:00Z"},
                  {"syncing", false}, {"error", "未初始化"}}));
  auto f = Call("ForkConversation", Json::array({"claude", "S", "u1"}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "conversation index not initialised");
  auto e = Call("ExportConversation", Json::array({"claude", "S", "json", false}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "conversation index not initialised");
}

TEST_F(ConversationSearchTest, SyncSearchAndStatus) {
  Open();
  syncConvSearch();
  auto st = Call("ConversationSearchStatus");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["available"], true);
  EXPECT_EQ((*st)["files"], 1);
  EXPECT_EQ((*st)["messages"], 2);
  EXPECT_FALSE(st->contains("error"));
  auto hits = Call("SearchConversations", Json::array({"gateway", 60}));
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["sessionId"], "S");
  EXPECT_EQ((*hits)[0]["messageUuid"], "u1");
  EXPECT_EQ((*hits)[0]["at"], "2025-05-01T10:00:00Z");
  // SQLite's own snippet: the marks sit on the matched trigrams.
  const std::string snippet = (*hits)[0]["snippet"];
  EXPECT_TRUE(HasPrefix(snippet, "deploy the \x01gat")) << snippet;
  EXPECT_TRUE(Contains(snippet, "\x02")) << snippet;
  auto zh = Call("SearchConversations", Json::array({"部署", 0}));
  ASSERT_TRUE(zh);
  ASSERT_EQ(zh->size(), 1u);
  EXPECT_EQ((*zh)[0]["role"], "assistant");
  EXPECT_EQ(*Call("SearchConversations", Json::array({" ", 5})), Json::array());
}

TEST_F(ConversationSearchTest, ExportPicksJSONOnlyForExactlyJson) {
  Open();
  const std::pair<std::string, std::string> cases[] = {
      {"markdown", ".md"}, {"MD", ".md"}, {"pdf", ".md"}, {"", ".md"}, {"JSON", ".md"}, {"json", ".json"}};
  for (const auto& [format, ext] : cases) {
    auto p = Call("ExportConversation", Json::array({"claude", "S", format, false}));
    ASSERT_TRUE(p) << format << ": " << p.error().message();
    const std::string path = p->get<std::string>();
    EXPECT_TRUE(HasSuffix(path, ext)) << format << " " << path;
    EXPECT_EQ(fs::path(path).parent_path(), data_ / "kavra-deck" / "conversation-exports") << path;
    EXPECT_TRUE(Contains(*ReadFile(path), "deploy the gateway"));
  }
  auto missing = Call("ExportConversation", Json::array({"claude", "nope", "json", true}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "conversation claude/nope not in index \u2014 try Reindex");
}

TEST_F(ConversationSearchTest, ForkMakesAChildTheIndexLinks) {
  Open();
  auto bad = Call("ForkConversation", Json::array({"claude", "nope", "u1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "conversation claude/nope not in index");
  auto r = Call("ForkConversation", Json::array({"claude", "S", "u1"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["messagesKept"], 1);
  const std::string id = (*r)["newSessionID"];
  ASSERT_TRUE(Call("ReindexConversations"));
  auto row = services_.conversationIndex->Get("claude", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ParentSessionID, "S");
  EXPECT_EQ(row->ForkPointUUID, "u1");
  EXPECT_EQ(row->Cwd, "/home/ana/app");
}

// A search on an index that never synced starts the lazy sync (and does not wait for it).
TEST(ConversationSearchLazyTest, AStaleIndexSyncsInTheBackground) {
  testutil::TempDir dir;
  fs::path home = fs::path(dir.path()) / "home";
  PutTranscript(home / ".claude/projects/-p/one.jsonl", R"({"type":"user","message":{"content":"lazy words"}})" "\n");
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home.string()}}));
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = App::NewAppIn((fs::path(dir.path()) / "data").string(), "1.2.3", sink);
  std::fclose(sink);
  SetCore(&app->services());
  SetActiveApp(app.get());
  ASSERT_NE(app->services().database, nullptr);
  SetConvSearchIndex(convsearch::New(app->services().database));

  auto first = SearchConversations("lazy words", 10);
  ASSERT_TRUE(first) << first.error().message();
  for (int i = 0; i < 1000 && ConversationSearchStatus().LastSync.IsZero(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ConversationSearchStatus().Files, 1);
  auto again = SearchConversations("lazy words", 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);

  SetConvSearchIndex(nullptr);
  SetActiveApp(nullptr);
  app.reset();
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app
