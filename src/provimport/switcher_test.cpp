#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "provimport/test_helpers.h"

namespace deck::provimport {
namespace {

using ::testing::HasSubstr;
using testing::MakeEnv;
using testing::WriteText;

constexpr const char* kSchema =
    "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, website_url TEXT, "
    "category TEXT, sort_index INTEGER, created_at INTEGER);";

// Points the system temporary folder at a private one for one test.
class SwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ASSERT_TRUE(MkdirAll(tmpDir(), 0700));
    ::setenv("TMPDIR", tmpDir().c_str(), 1);
  }
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::string home() const { return tmp_.path() + "/home"; }
  std::string tmpDir() const { return tmp_.path() + "/tmp"; }
  std::string dbPath() const { return home() + "/.cc-switch/cc-switch.db"; }
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpDir())) {
      if (e.path().filename().string().starts_with("deck-provimport-")) ++n;
    }
    return n;
  }

  // A live database in WAL mode whose content sits only in the -wal file:
  // the connection stays open and never checkpoints.
  void OpenLiveDB(const std::string& schema) {
    ASSERT_TRUE(MkdirAll(ParentDir(dbPath()), 0700));
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    Exec(schema);
  }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  }
  void Insert(const std::string& id, const std::string& app, const std::string& name, const std::string& settings,
              int sort) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO providers VALUES (?, ?, ?, ?, '', '', ?, ?)", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, app.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, settings.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 5, sort);
    sqlite3_bind_int(st, 6, sort);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  testutil::TempDir tmp_{"provimport-switcher"};
  std::optional<std::string> oldTmp_;
  sqlite3* db_ = nullptr;
};

TEST_F(SwitcherTest, ReadsTheDatabaseWithItsWriteAheadLogFromACopy) {
  OpenLiveDB(kSchema);
  Insert("c1", "claude", "Relay A",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example.com/","ANTHROPIC_AUTH_TOKEN":"sk-a"}})", 1);
  Insert("c2", "claude", "Official login", R"({"env":{}})", 2);
  Insert("x1", "codex", "Codex relay",
         R"({"auth":{"OPENAI_API_KEY":"sk-codex"},"config":"model = \"gpt-5\"\nmodel_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://codex.example.com/v1\"\nwire_api = \"chat\"\n"})",
         1);
  Insert("x2", "codex", "", R"({"auth":{"OPENAI_API_KEY":"sk-openai"}})", 2);
  Insert("g1", "gemini", "Gem", R"({"env":{"GEMINI_API_KEY":"g"}})", 1);
  Insert("m1", "myapp", "Mine",
         R"({"baseURL":"https://mine.example.com","options":{"apiKey":"sk-mine"},"npm":"@ai-sdk/Anthropic",
             "models":{"zeta":{},"alpha":{}}})",
         1);
  Insert("o1", "opencode", "Open",
         R"({"options":{"baseUrl":"https://open.example.com/v1","api_key":"sk-open"},
             "models":[{"id":" m-a "},"m-b",{"name":"no id"},7,"m-b"]})",
         1);
  Insert("bad", "openclaw", "Broken", "{not json", 1);
  ASSERT_TRUE(std::filesystem::exists(dbPath() + "-wal"));

  ReadResult r = readSwitcher(MakeEnv(home()));
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.path, dbPath());
  ASSERT_EQ(r.out.entries.size(), 5u);
  // Ordered by app type, then sort index.
  EXPECT_EQ(r.out.entries[0].from, "Claude Code");
  EXPECT_EQ(r.out.entries[0].proto, Protocol::kMessages);
  EXPECT_EQ(r.out.entries[0].baseURL, "https://a.example.com");
  EXPECT_EQ(r.out.entries[0].source, "ccswitch");
  EXPECT_EQ(r.out.entries[1].name, "Codex relay");
  EXPECT_EQ(r.out.entries[1].proto, Protocol::kChat);
  EXPECT_EQ(r.out.entries[1].models, (std::vector<std::string>{"gpt-5"}));
  EXPECT_EQ(r.out.entries[2].from, "Codex");
  EXPECT_EQ(r.out.entries[2].name, "Codex");  // no name: the from label
  EXPECT_EQ(r.out.entries[2].baseURL, "https://api.openai.com/v1");
  EXPECT_EQ(r.out.entries[2].proto, Protocol::kResponses);
  EXPECT_EQ(r.out.entries[3].from, "myapp");
  EXPECT_EQ(r.out.entries[3].proto, Protocol::kMessages);
  EXPECT_EQ(r.out.entries[3].models, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(r.out.entries[4].from, "OpenCode");
  EXPECT_EQ(r.out.entries[4].key, "sk-open");
  EXPECT_EQ(r.out.entries[4].models, (std::vector<std::string>{"m-a", "m-b"}));

  ASSERT_EQ(r.out.skipped.size(), 3u);
  EXPECT_EQ(r.out.skipped[0].Name, "Official login");
  EXPECT_EQ(r.out.skipped[0].Reason, "它是该工具自带的账号登录,没有 API key,Deck 不导入登录态。");
  EXPECT_EQ(r.out.skipped[1].From, "Gemini CLI");
  EXPECT_THAT(r.out.skipped[1].Reason, HasSubstr("另一种原生协议"));
  EXPECT_EQ(r.out.skipped[2].Name, "Broken");
  EXPECT_THAT(r.out.skipped[2].Reason, HasSubstr("这条记录的配置内容无法解析"));

  EXPECT_EQ(leftovers(), 0u);
  // The live database was not changed: the writer still sees its own log.
  Insert("c3", "claude", "After", R"({"env":{}})", 3);
}

TEST_F(SwitcherTest, WrongTableShapeIsOneSourceError) {
  OpenLiveDB("CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT);");
  ReadResult r = readSwitcher(MakeEnv(home()));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("读取 供应商数据库 失败(" + dbPath() + "):表结构与预期不符("));
  EXPECT_THAT(r.err->message(), HasSubstr("多半是对方工具升级了数据库"));
  EXPECT_TRUE(r.out.entries.empty());
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SwitcherTest, OversizedDatabaseFailsWithoutLeavingACopy) {
  ASSERT_TRUE(MkdirAll(ParentDir(dbPath()), 0700));
  int fd = ::open(dbPath().c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (int64_t{256} << 20) + 1), 0);  // sparse
  ::close(fd);
  ReadResult r = readSwitcher(MakeEnv(home()));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("文件超过 256 MB,不是预期的供应商数据库"));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SwitcherTest, OlderJSONFileSortedAndShapeChecked) {
  ReadResult none = readSwitcher(MakeEnv(home()));
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, dbPath());

  WriteText(home() + "/.cc-switch/config.json", R"({
    "version": 2,
    "codex": {"providers": {"z": {"name": "Z", "settingsConfig": {"auth": {"OPENAI_API_KEY": "sk-z"},
              "config": "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://z.example.com\"\n"}}}},
    "claude": {"providers": {
      "b": {"name": "B", "settingsConfig": {"env": {"ANTHROPIC_BASE_URL": "https://b.example.com", "ANTHROPIC_API_KEY": "sk-b"}}},
      "a": {"name": "A", "settingsConfig": "not an object"}}},
    "odd": {"providers": []}
  })");
  ReadResult r = readSwitcher(MakeEnv(home()));
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.path, home() + "/.cc-switch/config.json");
  ASSERT_EQ(r.out.skipped.size(), 1u);
  EXPECT_EQ(r.out.skipped[0].Name, "A");  // claude/a sorts first
  ASSERT_EQ(r.out.entries.size(), 2u);
  EXPECT_EQ(r.out.entries[0].name, "B");
  EXPECT_EQ(r.out.entries[1].name, "Z");
  EXPECT_EQ(r.out.entries[1].proto, Protocol::kResponses);

  WriteText(home() + "/.cc-switch/config.json", "[]");
  ReadResult bad = readSwitcher(MakeEnv(home()));
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err->message(), HasSubstr("读取 供应商配置 失败"));
  EXPECT_THAT(bad.err->message(), HasSubstr("不是有效的 JSON"));
}

}  // namespace
}  // namespace deck::provimport
