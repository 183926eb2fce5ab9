#include "mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ListPresetsTest, JsonFilesInNameOrderSkippingDamage) {
  testutil::TempDir tmp("mcp-test");
  auto store = NewStore(tmp.path());
  ASSERT_TRUE(store.has_value());
  const std::string dir = store->Dir();
  EXPECT_EQ(dir, tmp.path() + "/mcp-presets");
  Write(dir + "/b.json",
        R"({"id":"inside-b","name":"B","server":{"name":"github","command":"npx","args":["-y","gh"],)"
        R"("env":{"Z":"1","A":"2"},"type":"stdio"},"tags":null})");
  Write(dir + "/a.json", R"({"id":"a","name":"A","server":{"name":"web","url":"http://127.0.0.1:9/mcp","type":"http"}})");
  Write(dir + "/c.json", "{not json");
  Write(dir + "/d.json", R"({"id":"d","server":{"args":"not a list"}})");
  Write(dir + "/e.JSON", R"({"id":"e"})");
  Write(dir + "/notes.txt", R"({"id":"t"})");
  std::filesystem::create_directory(dir + "/f.json");

  auto got = store->ListPresets();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[0].Server.URL, "http://127.0.0.1:9/mcp");
  // The id inside the file counts, whatever the file is called.
  EXPECT_EQ((*got)[1].ID, "inside-b");
  EXPECT_THAT((*got)[1].Server.Args, ElementsAre("-y", "gh"));
  EXPECT_EQ((*got)[1].Server.Env.at("A"), "2");
  EXPECT_THAT((*got)[1].Tags, IsEmpty());
}

TEST(ListPresetsTest, MissingFolderIsEmptyAndOtherFailuresAreTold) {
  testutil::TempDir tmp("mcp-test");
  auto none = Store(tmp.path() + "/absent").ListPresets();
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  Write(tmp.path() + "/file", "x");
  auto bad = Store(tmp.path() + "/file").ListPresets();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to read mcp presets directory: "));
}

// Sealing keys go to the test's own folder, never the user's.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<EnvLookupRestore>(
        SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}, {"XDG_DATA_HOME", tmp_.path() + "/data"}})));
    auto store = NewStore(tmp_.path());
    ASSERT_TRUE(store.has_value());
    store_ = std::make_unique<Store>(std::move(*store));
  }
  std::string Read(const std::string& id) { return ReadFile(store_->Dir() + "/" + id + ".json").value_or("<none>"); }

  testutil::TempDir tmp_{"mcp-store"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, EmptyIDGetsUserAndSixteenHexDigitsWrittenInsideTheFile) {
  MCPPreset p;
  p.Name = "mine";
  p.Server = MCPServer{"web", "", {}, {}, "", "stdio"};
  auto id = store_->SavePreset(p);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_THAT(*id, ::testing::MatchesRegex("user-[0-9a-f]{16}"));
  // A bare server keeps only name and type; no tags is null; no final newline.
  EXPECT_EQ(Read(*id), "{\n  \"id\": \"" + *id +
                           "\",\n  \"name\": \"mine\",\n  \"description\": \"\",\n  \"server\": {\n"
                           "    \"name\": \"web\",\n    \"type\": \"stdio\"\n  },\n  \"tags\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat((store_->Dir() + "/" + *id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = store_->SavePreset(p);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *id);
}

TEST_F(StoreTest, IDsThatLeaveTheFolderAreRefusedBySaveAndDelete) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const Case& c : {Case{"a/b", false}, Case{"a\\b", false}, Case{"x..y", false}, Case{"..", false},
                        Case{"with space", true}, Case{"x.y", true}}) {
    MCPPreset p;
    p.ID = c.id;
    auto saved = store_->SavePreset(p);
    EXPECT_EQ(saved.has_value(), c.ok) << c.id;
    auto deleted = store_->DeletePreset(c.id);
    if (c.ok) {
      EXPECT_TRUE(deleted.has_value()) << c.id;
    } else {
      EXPECT_EQ(saved.error().message(), "invalid preset ID: \"" + ReplaceAll(c.id, "\\", "\\\\") + "\"");
      EXPECT_EQ(deleted.error().message(), saved.error().message());
    }
  }
  EXPECT_THAT(*store_->ListPresets(), IsEmpty());
}

TEST_F(StoreTest, DeleteOfAMissingPresetSaysNotFound) {
  auto gone = store_->DeletePreset("nothing-here");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "preset not found: nothing-here");
}

TEST_F(StoreTest, EnvironmentValuesAreSealedOnDiskAndOpenedWhenListed) {
  MCPPreset p;
  p.ID = "gh";
  p.Server = MCPServer{"github", "npx", {"-y", "x"}, {{"TOKEN", "ghp_secret"}, {"EMPTY", ""}}, "", "stdio"};
  p.Tags = {"market"};
  ASSERT_TRUE(store_->SavePreset(p).has_value());
  const std::string file = Read("gh");
  EXPECT_EQ(file.find("ghp_secret"), std::string::npos) << file;
  EXPECT_THAT(file, ::testing::HasSubstr("\"TOKEN\": \"sbx1:"));
  EXPECT_THAT(file, ::testing::HasSubstr("\"EMPTY\": \"\""));
  // A value written in the clear by hand is read as it is.
  Write(store_->Dir() + "/hand.json", R"({"id":"hand","server":{"name":"h","env":{"K":"plain"}}})");
  auto got = store_->ListPresets();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Server.Env.at("TOKEN"), "ghp_secret");
  EXPECT_EQ((*got)[0].Server.Env.at("EMPTY"), "");
  EXPECT_THAT((*got)[0].Tags, ElementsAre("market"));
  EXPECT_EQ((*got)[1].Server.Env.at("K"), "plain");
}

TEST(BuiltinPresetsTest, EightInOrderWithTheProgramItselfAsTheMemoryServer) {
  auto got = BuiltinPresets();
  std::vector<std::string> ids;
  for (const auto& p : got) ids.push_back(p.ID);
  EXPECT_THAT(ids, ElementsAre("builtin-filesystem", "builtin-github", "builtin-memory", "builtin-sequential-thinking",
                               "builtin-postgres", "builtin-kavra-recallo", "builtin-kavra-brenn",
                               "builtin-kavra-orvek"));
  for (const auto& p : got) {
    EXPECT_EQ(p.Server.Type, "stdio") << p.ID;
    EXPECT_EQ(p.Tags.back(), "builtin") << p.ID;
  }
  EXPECT_EQ(got[5].Server.Command, *ResolveLinks("/proc/self/exe"));
  EXPECT_THAT(got[5].Server.Args, ElementsAre("--memory-mcp"));
  EXPECT_THAT(got[7].Server.Args, IsEmpty());
  EXPECT_EQ(got[1].Server.Env.at("GITHUB_PERSONAL_ACCESS_TOKEN"), "");
  got[0].Name = "changed";
  EXPECT_EQ(BuiltinPresets()[0].Name, "Filesystem");
}

}  // namespace
}  // namespace deck::mcp
