#include "app/conversations/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class ConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterConversationsBindings(table_));
    SetCore(&services_);
  }
  void TearDown() override { SetCore(nullptr); }

  void Open() {
    auto journal = audit::NewJournal((fs::path(dir_.path()) / "data").string());
    ASSERT_TRUE(journal);
    services_.auditJournal = std::move(*journal);
    auto index = conversation::NewIndex((fs::path(dir_.path()) / "data").string());
    ASSERT_TRUE(index);
    services_.conversationIndex = std::move(*index);
    home_ = fs::path(dir_.path()) / "home";
    Write(home_ / ".claude/projects/-home-ana-app/S.jsonl",
          R"({"type":"user","cwd":"/home/ana/app","timestamp":"2025-05-01T10:00:00Z","message":{"content":"deploy it"}})"
          "\n");
    Write(home_ / ".claude/projects/-home-ana-app/T.jsonl",
          R"({"type":"user","timestamp":"2025-05-02T10:00:00Z","message":{"content":"other"}})"
          "\n");
    Write(home_ / ".claude/projects/-home-ana-app/E.jsonl", "not json\n[1]\n");
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_;
  fs::path home_;
  Services services_;
  bind::BindingTable table_;
};

TEST_F(ConversationsTest, WithoutIndex) {
  for (auto [method, args] : std::vector<std::pair<std::string, Json>>{
           {"ListConversations", Json::array({Json::object()})},
           {"GetConversation", Json::array({"claude", "S"})},
           {"ReindexConversations", Json::array()}}) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "conversation index not initialised") << method;
  }
  EXPECT_EQ(*Call("GetDLPHitsForSession", Json::array({"claude", "S"})), Json::array());
  EXPECT_EQ(*Call("GetSessionsForDLPHit", Json::array({"x"})), Json::array());
  EXPECT_EQ(*Call("GetProjectContextFiles", Json::array({"/nonexistent"})), Json::array());
}

TEST_F(ConversationsTest, ListMarksDLPHitsAndLinksBothWays) {
  Open();
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home_.string()}}));
  auto counts = Call("ReindexConversations");
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (Json{{"scanned", 3}, {"added", 3}, {"updated", 0}, {"removed", 0}, {"errors", 0}}));

  auto all = Call("ListConversations", Json::array({Json::object()}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1]["sessionID"], "T");
  EXPECT_EQ((*all)[1]["cwd"], "/home/ana/app");
  EXPECT_FALSE((*all)[1].contains("hasDLPHits"));
  EXPECT_TRUE(Call("ListConversations", Json::array({{{"onlyDLPHits", true}}}))->empty());

  auto* journal = services_.auditJournal.get();
  audit::Entry plain = journal->RecordSystem("gateway", "dlp.block", "req", nullptr, nullptr);
  audit::Entry hit = journal->RecordSystem("gateway", "dlp.block", "req", nullptr, nullptr);
  journal->AttachMetadata(hit.id, {{"conv_tool", "claude"}, {"conv_session_id", "S"}, {"conv_message_uuid", "m"}});

  auto only = Call("ListConversations", Json::array({{{"onlyDLPHits", true}}}));
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0]["sessionID"], "S");
  EXPECT_EQ((*only)[0]["hasDLPHits"], true);
  EXPECT_EQ((*only)[0]["firstPrompt"], "deploy it");

  auto hits = Call("GetDLPHitsForSession", Json::array({"claude", "S"}));
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["id"], hit.id);
  EXPECT_EQ((*hits)[0]["metadata"]["conv_message_uuid"], "m");
  EXPECT_TRUE(Call("GetDLPHitsForSession", Json::array({"codex", "S"}))->empty());

  auto linked = Call("GetSessionsForDLPHit", Json::array({hit.id}));
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0]["sessionID"], "S");
  EXPECT_TRUE(Call("GetSessionsForDLPHit", Json::array({plain.id}))->empty());
  EXPECT_TRUE(Call("GetSessionsForDLPHit", Json::array({"no-such-id"}))->empty());

  // The stored rows never carry the mark.
  EXPECT_FALSE(services_.conversationIndex->Get("claude", "S")->HasDLPHits);
}

TEST_F(ConversationsTest, GetConversation) {
  Open();
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home_.string()}}));
  ASSERT_TRUE(Call("ReindexConversations"));
  auto conv = Call("GetConversation", Json::array({"claude", "S"}));
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ((*conv)["meta"]["sessionID"], "S");
  ASSERT_EQ((*conv)["events"].size(), 1u);
  EXPECT_EQ((*conv)["events"][0]["content"], "deploy it");
  EXPECT_EQ((*conv)["events"][0]["raw"]["cwd"], "/home/ana/app");

  auto empty = Call("GetConversation", Json::array({"claude", "E"}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["events"].is_null());

  auto missing = Call("GetConversation", Json::array({"claude", "nope"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "conversation claude/nope not in index \u2014 try Reindex");

  fs::remove(home_ / ".claude/projects/-home-ana-app/S.jsonl");
  auto gone = Call("GetConversation", Json::array({"claude", "S"}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("parse session: ")) << gone.error().message();

  auto bad = Call("ListConversations", Json::array({{{"startAfter", "2025-01-01"}}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid startAfter \"2025-01-01\": "));
}

// An empty index starts the cold rebuild in the background.
TEST(ConversationsColdTest, EmptyIndexStartsTheColdRebuild) {
  testutil::TempDir dir;
  fs::path home = fs::path(dir.path()) / "home";
  Write(home / ".claude/projects/-p/one.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n");
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home.string()}}));
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = App::NewAppIn((fs::path(dir.path()) / "data").string(), "1.2.3", sink);
  std::fclose(sink);
  SetCore(&app->services());
  SetActiveApp(app.get());
  conversation::Index* index = app->services().conversationIndex.get();
  ASSERT_NE(index, nullptr);

  auto first = ListConversations({});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());  // the answer does not wait for the rebuild
  for (int i = 0; i < 500 && index->RowCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(index->RowCount(), 1u);

  SetActiveApp(nullptr);
  app.reset();  // waits for its background tasks
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app
