#include "mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace deck::mcp
