// The raw editor's save: a text the tool could not parse is refused with its
// position, and neither the file nor the snapshots change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/toolconfig_access.h"
#include "base/files.h"
#include "base/testutil.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

using Json = bind::Json;

class SaveToolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ToolConfigs();
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", dir_.path()}})));
    ToolConfigs() = ToolConfigAccess{};
    UseKnownToolConfigFiles();
    auto store = snapshot::NewStoreAt(dir_.path() + "/snapshots");
    ASSERT_TRUE(store);
    services_.snapshotStr = std::make_unique<snapshot::Store>(std::move(*store));
    SetCore(&services_);
    ASSERT_TRUE(RegisterToolConfigBindings(table_));
  }
  void TearDown() override {
    SetCore(nullptr);
    lookup_.reset();
    ToolConfigs() = saved_;
  }
  Result<Json> Save(const std::string& tool, const std::string& text) {
    return table_.Call("SaveToolConfig", Json::array({tool, text}));
  }
  static void Put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755));
    std::ofstream(path, std::ios::binary) << text;
  }
  size_t Snapshots(const std::string& tool) {
    auto list = services_.snapshotStr->List(tool);
    return list ? list->size() : 0;
  }

  testutil::TempDir dir_;
  ToolConfigAccess saved_;
  std::optional<EnvLookupRestore> lookup_;
  Services services_;
  bind::BindingTable table_;
};

TEST_F(SaveToolConfigTest, UnparsableTextIsRefusedWithItsPositionAndNothingChanges) {
  struct Case {
    std::string tool, rel, before, text, position;
  } cases[] = {
      {"claude", ".claude/settings.json", "{\n\t\"model\": \"opus\"\n}\n", "{ \"model\": ", "第 1 行第 12 列"},
      {"codex", ".codex/config.toml", "model = \"o3\"\n", "model = \"o3\"\n[x\n", "第 2 行"},
      {"aider", ".aider.conf.yml", "model: sonnet\n", "model: [sonnet\n", "第 2 行"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.path() + "/" + c.rel;
    Put(path, c.before);
    auto r = Save(c.tool, c.text);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_NE(r.error().message().find(c.position), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
    EXPECT_EQ(*ReadFile(path), c.before) << c.tool;
    EXPECT_EQ(Snapshots(c.tool), 0u) << c.tool;
  }
}

TEST_F(SaveToolConfigTest, ParsableTextIsSnapshottedAndWritten) {
  const std::string path = dir_.path() + "/.claude/settings.json";
  Put(path, "{}\n");
  // Comments and a trailing comma are what the format-keeping editors accept too.
  const std::string text = "{\n  // mine\n  \"model\": \"opus\",\n}\n";
  auto r = Save("claude", text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*ReadFile(path), text);
  EXPECT_EQ(Snapshots("claude"), 1u);
}

}  // namespace
}  // namespace deck::app
