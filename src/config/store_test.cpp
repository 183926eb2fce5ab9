#include "config/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    UseAccount("alice");
    auto store = NewStoreAt(JoinPath(root_.path(), "configs"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    atomicfile::ResetNotes();
  }
  // Sealing keys live under the account's home, so another home is another account.
  void UseAccount(const std::string& who) {
    env_.reset();
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_.path() + "/" + who},
        {"XDG_DATA_HOME", root_.path() + "/" + who + "/data"},
    })));
  }
  std::string Path(std::string_view rel) { return JoinPath(JoinPath(root_.path(), "configs"), rel); }
  std::string Read(std::string_view rel) {
    auto t = ReadFile(Path(rel));
    return t ? *t : "<missing>";
  }
  void Put(std::string_view rel, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }

  testutil::TempDir root_;
  std::unique_ptr<EnvLookupRestore> env_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SavingTwiceKeepsTheFirstAsLastGoodCopy) {
  ClaudeConfig first = DefaultClaudeConfig();
  ClaudeConfig second;
  second.Model = "claude-opus-4";
  ASSERT_TRUE(store_->SaveClaudeConfig("work", &first));
  EXPECT_EQ(Read("claude/work.json"), json::Marshal(ToJSON(first)));
  EXPECT_FALSE(Read("claude/work.json").ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(Path("claude/work.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store_->SaveClaudeConfig("work", &second));
  EXPECT_EQ(Read("claude/work.json"),
            "{\n  \"model\": \"claude-opus-4\",\n  \"permissions\": {},\n  \"sandbox\": {},\n  \"advanced\": {}\n}");
  EXPECT_EQ(Read("claude/work.json.bak"), json::Marshal(ToJSON(first)));
  auto names = store_->ListConfigs("claude");
  ASSERT_TRUE(names && *names);
  EXPECT_THAT(**names, ElementsAre("work"));
  auto loaded = store_->LoadClaudeConfig("work");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Model, "claude-opus-4");
}

TEST_F(StoreTest, ListingTellsANeverSavedToolFromAnEmptyFolder) {
  auto never = store_->ListConfigs("gemini");
  ASSERT_TRUE(never);
  ASSERT_TRUE(never->has_value());
  EXPECT_TRUE((*never)->empty());

  Put("codex/notes.txt", "x");
  auto none = store_->ListConfigs("codex");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Put("claude/a.json", "{}");
  Put("claude/a.json.bak", "{}");
  Put("claude/a.json.bad-20260101-101010", "{");
  Put("claude/B.JSON", "{}");
  Put("claude/0.json", "{}");
  std::filesystem::create_directories(Path("claude/c.json"));
  auto names = store_->ListConfigs("claude");
  ASSERT_TRUE(names && *names);
  EXPECT_THAT(**names, ElementsAre("0", "a"));
}

TEST_F(StoreTest, NameRule) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "config name must not be empty"},
      {"../x", R"(config name contains invalid characters: "../x")"},
      {"a/b", R"(config name contains invalid characters: "a/b")"},
      {"a\\b", R"(config name contains invalid characters: "a\\b")"},
      {"a..b", R"(config name contains invalid characters: "a..b")"},
      {"C:x", R"(config name must not contain path separators: "C:x")"},
      {"my.settings", ""},
      {"配置一", ""},
      {"with space", ""},
      {"1:x", ""},
  };
  CodexConfig doc = DefaultCodexConfig();
  for (const auto& c : cases) {
    auto saved = store_->SaveCodexConfig(c.name, &doc);
    auto loaded = store_->LoadCodexConfig(c.name);
    auto deleted = store_->DeleteConfig("codex", c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(saved && loaded && deleted) << c.name;
      EXPECT_FALSE(Exists(Path("codex/" + c.name + ".json"))) << c.name;
    } else {
      for (const auto* r : {&saved, &deleted}) {
        ASSERT_FALSE(*r) << c.name;
        EXPECT_EQ(r->error().message(), c.error);
      }
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
  auto tool = store_->saveConfig("a/b", "x", &doc);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().message(), R"(invalid tool name: config name contains invalid characters: "a/b")");
  EXPECT_FALSE(Exists(Path("a")));
}

TEST_F(StoreTest, DeleteTakesTheCompanionsButNotAnotherDocument) {
  ClaudeConfig doc;
  ASSERT_TRUE(store_->SaveClaudeConfig("a", &doc));
  ASSERT_TRUE(store_->SaveClaudeConfig("a", &doc));  // a.json.bak
  Put("claude/a.json.bad-20260101-101010", "{");
  Put("claude/a.json.bad-20260101-101010-2", "{");
  Put("claude/a.json.bad-x.json", "{}");
  Put("claude/ab.json", "{}");
  ASSERT_TRUE(Exists(Path("claude/a.json.bak")));

  ASSERT_TRUE(store_->DeleteConfig("claude", "a"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(Path("claude"))) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("a.json.bad-x.json", "ab.json"));

  auto again = store_->DeleteConfig("claude", "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "config not found: claude/a");
  auto load = store_->LoadClaudeConfig("a");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "config not found: claude/a");
}

TEST_F(StoreTest, DamagedFilesAreServedFromTheLastGoodCopy) {
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"wrong kind", R"({"model": 7})"},
      {"empty", ""},
      {"zero bytes", std::string(16, '\0')},
      {"truncated", R"({"model": "cl)"},
  };
  for (const auto& c : cases) {
    atomicfile::ResetNotes();
    Put("claude/d.json", c.content);
    Put("claude/d.json.bak", R"({"model": "from-bak", "maxTokens": 5})");
    auto loaded = store_->LoadClaudeConfig("d");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->Model, "from-bak") << c.name;
    EXPECT_EQ(loaded->MaxTokens, 5) << c.name;
    ASSERT_EQ(atomicfile::Recovered().size(), 1u) << c.name;
    EXPECT_EQ(atomicfile::Recovered()[0].Path, Path("claude/d.json"));
  }

  std::filesystem::remove(Path("claude/d.json.bak"));
  Put("claude/d.json", R"({"model": 7})");
  auto wrong = store_->LoadClaudeConfig("d");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "failed to unmarshal config: json: cannot unmarshal number into field ClaudeConfig.model of type string");
  Put("claude/d.json", "{");
  auto broken = store_->LoadClaudeConfig("d");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("failed to read config file: "));

  // A last-good copy that is JSON but not a document does not count either.
  Put("claude/d.json", R"({"model": 7})");
  Put("claude/d.json.bak", R"({"model": false})");
  auto bad_copy = store_->LoadClaudeConfig("d");
  ASSERT_FALSE(bad_copy);
  EXPECT_THAT(bad_copy.error().message(), HasSubstr("ClaudeConfig.model of type string"));
}

TEST_F(StoreTest, SecretsAreSealedAtRestAndOpenedOnLoad) {
  CodexConfig codex = DefaultCodexConfig();
  codex.APIKey = "sk-live-1";
  ASSERT_TRUE(store_->SaveCodexConfig("work", &codex));
  EXPECT_EQ(codex.APIKey, "sk-live-1");  // the caller's document is not changed
  auto stored = nlohmann::ordered_json::parse(Read("codex/work.json"));
  ASSERT_TRUE(stored["apiKey"].is_string());
  EXPECT_THAT(stored["apiKey"].get<std::string>(), StartsWith("sbx1:"));
  EXPECT_EQ(Read("codex/work.json").find("sk-live-1"), std::string::npos);
  auto loaded = store_->LoadCodexConfig("work");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->APIKey, "sk-live-1");

  // Every secret of the claw documents, in lists and nested records.
  PicoClawConfig pico = DefaultPicoClawConfig();
  pico.ModelList->push_back(PicoClawModel{"b", "", "k-b", ""});
  OpenClawConfig open = DefaultOpenClawConfig();
  open.Gateway.AuthToken = "gw-secret";
  open.Provider.APIKey = "k-o";
  ASSERT_TRUE(store_->SavePicoClawConfig("p", &pico));
  ASSERT_TRUE(store_->SaveOpenClawConfig("o", &open));
  for (const char* secret : {"k-b", "gw-secret", "k-o"}) {
    EXPECT_EQ(Read("picoclaw/p.json").find(secret), std::string::npos);
    EXPECT_EQ(Read("openclaw/o.json").find(secret), std::string::npos);
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(Read("picoclaw/p.json"))["model_list"][0]["api_key"], "");
  EXPECT_EQ(store_->LoadPicoClawConfig("p")->ModelList->at(1).APIKey, "k-b");
  auto o = store_->LoadOpenClawConfig("o");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Gateway.AuthToken, "gw-secret");
  EXPECT_EQ(o->Provider.APIKey, "k-o");

  // Plain values written before sealing load as they are.
  Put("zeroclaw/old.json", R"({"provider": {"api_key": "plain-key"}})");
  EXPECT_EQ(store_->LoadZeroClawConfig("old")->Provider.APIKey, "plain-key");
}

TEST_F(StoreTest, ASecretOfAnotherAccountFailsTheLoadNamingTheField) {
  PicoClawConfig pico = DefaultPicoClawConfig();
  pico.ModelList->push_back(PicoClawModel{"b", "", "k-b", ""});
  ASSERT_TRUE(store_->SavePicoClawConfig("p", &pico));
  UseAccount("mallory");
  auto loaded = store_->LoadPicoClawConfig("p");
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(),
              StartsWith("failed to read config file: sealed field model_list[1].api_key cannot be opened"));
}

TEST_F(StoreTest, NullDocumentSavesAsNullAndLoadsFresh) {
  ASSERT_TRUE(store_->SaveOpenClawConfig("n", nullptr));
  EXPECT_EQ(Read("openclaw/n.json"), "null");
  auto loaded = store_->LoadOpenClawConfig("n");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Skills.Enabled.has_value());
  EXPECT_EQ(loaded->Gateway.Port, 0);
}

TEST_F(StoreTest, StoreFolderThatCannotBeMade) {
  std::ofstream(JoinPath(root_.path(), "file")) << "x";
  auto store = NewStoreAt(JoinPath(root_.path(), "file/configs"));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), StartsWith("failed to create config directory: "));
}

}  // namespace
}  // namespace deck::config
