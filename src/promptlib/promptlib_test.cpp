#include "promptlib/promptlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::promptlib {
namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string Read(const std::string& path) { return ReadFile(path).value_or("<none>"); }

class PromptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewStore(tmp_.path() + "/data");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
  }
  Prompt prompt(std::string id, std::string category, std::string name = "n") {
    Prompt p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Category = std::move(category);
    p.Content = "Do the thing.";
    return p;
  }
  std::vector<std::string> ids(std::string_view category) {
    auto list = store_->ListPrompts(category);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> out;
    for (const auto& p : *list) out.push_back(p.ID);
    return out;
  }

  testutil::TempDir tmp_{"promptlib"};
  std::optional<Store> store_;
};

TEST_F(PromptStoreTest, SaveListFilterAndTheFileAsWritten) {
  EXPECT_EQ(store_->dir(), tmp_.path() + "/data/prompts");
  EXPECT_TRUE(ids("").empty());
  ASSERT_TRUE(store_->SavePrompt(prompt("b", "coding")));
  ASSERT_TRUE(store_->SavePrompt(prompt("a", "analysis")));
  Write(store_->dir() + "/broken.json", "{not json");
  Write(store_->dir() + "/notes.txt", "x");
  fs::create_directories(store_->dir() + "/dir.json");
  EXPECT_THAT(ids(""), ElementsAre("a", "b"));
  EXPECT_EQ(ids("all"), ids(""));
  EXPECT_THAT(ids("coding"), ElementsAre("b"));
  EXPECT_TRUE(ids("Coding").empty());

  const std::string text = Read(store_->dir() + "/a.json");
  auto doc = json::Unmarshal(text);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "category", "tags", "content", "targetTools", "createdAt", "updatedAt"));
  EXPECT_TRUE((*doc)["tags"].is_null());
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"id\": \"a\",\n"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT((*doc)["createdAt"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ((*doc)["createdAt"], (*doc)["updatedAt"]);
  struct stat st {};
  ASSERT_EQ(::stat((store_->dir() + "/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Saving again with the stored creation time keeps it.
  Prompt again = prompt("a", "analysis", "renamed");
  again.CreatedAt = "2020-01-02T03:04:05Z";
  ASSERT_TRUE(store_->SavePrompt(again));
  auto got = store_->GetPrompt("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->CreatedAt, "2020-01-02T03:04:05Z");
  EXPECT_NE(got->UpdatedAt, got->CreatedAt);
}

TEST_F(PromptStoreTest, IdsAreCheckedAndDeleteSaysNotFound) {
  struct Case {
    std::string id, want;
  };
  for (const Case& c : {Case{"../x", "invalid ID: \"../x\""}, Case{"a/b", "invalid ID: \"a/b\""},
                        Case{"a\\b", "invalid ID: \"a\\\\b\""}, Case{"a..b", "invalid ID: \"a..b\""}}) {
    EXPECT_EQ(store_->SavePrompt(prompt(c.id, "coding")).error().message(), c.want);
    EXPECT_EQ(store_->DeletePrompt(c.id).error().message(), c.want);
    EXPECT_EQ(store_->GetPrompt(c.id).error().message(), c.want);
  }
  EXPECT_EQ(store_->DeletePrompt("").error().message(), "ID must not be empty");
  EXPECT_EQ(store_->DeletePrompt("gone").error().message(), "prompt not found: gone");
  EXPECT_EQ(store_->GetPrompt("gone").error().message(), "prompt not found: gone");
  ASSERT_TRUE(store_->SavePrompt(prompt("x y", "coding")));
  ASSERT_TRUE(store_->DeletePrompt("x y"));
  EXPECT_TRUE(ids("").empty());
}

TEST_F(PromptStoreTest, EmptyIdsNeverShareAFileEvenInOneMillisecond) {
  // More saves than fit in distinct milliseconds on a fast machine, from two threads.
  auto save = [&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store_->SavePrompt(prompt("", "coding")));
  };
  std::thread a(save), b(save);
  a.join();
  b.join();
  auto list = ids("");
  EXPECT_EQ(list.size(), 80u);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 80u);
  for (const auto& id : list) EXPECT_THAT(id, MatchesRegex("prompt-[0-9]{13}(-[0-9]+)?"));
  auto first = store_->GetPrompt(list[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, list[0]);
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
}

TEST_F(PromptStoreTest, ExportAndImportAlwaysAddNewCopies) {
  auto none = store_->ExportAll();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "null");
  EXPECT_EQ(store_->ImportFromJSON(*none).value_or(-1), 0);

  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(store_->SavePrompt(prompt(id, "coding", id)));
  Prompt tagged = prompt("p1", "coding", "p1");
  tagged.Tags = {"t"};
  tagged.CreatedAt = "2021-05-06T07:08:09+08:00";
  ASSERT_TRUE(store_->SavePrompt(tagged));
  auto text = store_->ExportAll();
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::StartsWith("[\n  {\n    \"id\": \"p1\","));

  ASSERT_EQ(store_->ImportFromJSON(*text).value_or(-1), 3);
  auto all = store_->ListPrompts("");
  ASSERT_EQ(all->size(), 6u);
  std::vector<std::string> imported;
  for (const auto& p : *all) {
    if (p.ID.starts_with("import-")) imported.push_back(p.ID);
  }
  ASSERT_EQ(imported.size(), 3u);
  const std::string stem = imported[0].substr(0, imported[0].rfind('-'));
  EXPECT_THAT(stem, MatchesRegex("import-[0-9]{13}"));
  EXPECT_THAT(imported, ElementsAre(stem + "-0", stem + "-1", stem + "-2"));
  auto copy = store_->GetPrompt(stem + "-0");
  EXPECT_EQ(copy->Name, "p1");
  EXPECT_THAT(copy->Tags, ElementsAre("t"));
  EXPECT_EQ(copy->CreatedAt, "2021-05-06T07:08:09+08:00");
  EXPECT_EQ(store_->GetPrompt("p1")->Name, "p1");

  // Twice: two copies of each.
  ASSERT_EQ(store_->ImportFromJSON(*text).value_or(-1), 3);
  EXPECT_EQ(store_->ListPrompts("")->size(), 9u);

  for (const char* bad : {R"({"id": "x"})", "[1]", R"([{"tags": "x"}])", "nope"}) {
    auto got = store_->ImportFromJSON(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("invalid JSON: ")) << bad;
  }
  EXPECT_EQ(store_->ListPrompts("")->size(), 9u);
}

TEST_F(PromptStoreTest, ClearRemovesPromptFilesOnly) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store_->SavePrompt(prompt(id, "coding")));
  Write(store_->dir() + "/broken.json", "{");
  Write(store_->dir() + "/notes.txt", "keep");
  EXPECT_EQ(store_->ClearAllUser().value_or(-1), 3);
  EXPECT_EQ(Read(store_->dir() + "/notes.txt"), "keep");
  EXPECT_TRUE(ids("").empty());
  EXPECT_EQ(Store(tmp_.path() + "/nowhere").ClearAllUser().value_or(-1), 0);
  EXPECT_TRUE(Store(tmp_.path() + "/nowhere").ListPrompts("").value().empty());
}

TEST(BuiltinPromptsTest, EightInOrderForEveryTool) {
  auto list = GetBuiltinPrompts();
  std::vector<std::string> got;
  for (const auto& p : list) {
    got.push_back(p.ID + "/" + p.Category);
    EXPECT_THAT(p.TargetTools, ElementsAre("all"));
    EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
    EXPECT_EQ(p.Tags.size(), 2u);
    EXPECT_GE(p.Content.size(), 240u) << p.ID;
    EXPECT_LE(p.Content.size(), 360u) << p.ID;
  }
  EXPECT_THAT(got, ElementsAre("builtin-code-review/coding", "builtin-unit-test/coding", "builtin-doc-gen/coding",
                               "builtin-refactor/coding", "builtin-architecture/analysis",
                               "builtin-security-scan/coding", "builtin-performance/coding",
                               "builtin-git-commit/coding"));
}

}  // namespace
}  // namespace deck::promptlib
