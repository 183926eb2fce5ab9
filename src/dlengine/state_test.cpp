#include "dlengine/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::dlengine {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DiskStateTest, SaveWritesAllFiveKeysPrivately) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(saveDiskState(path, diskState{}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"engineVersion\": \"\",\n  \"agentPort\": 0,\n  \"bridgePort\": 0,\n"
            "  \"sealedAccessKey\": \"\",\n  \"hadActiveTasks\": false\n}");

  diskState full{"kd1-abc", 40001, 40002, "sbx1:xyz", true};
  ASSERT_TRUE(saveDiskState(path, full));
  EXPECT_EQ(loadDiskState(path), full);
}

TEST(DiskStateTest, DamagedOrForeignFilesLoadAsZero) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/state.json";
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    diskState want;
  };
  const Case cases[] = {
      {"missing", nullptr, {}},
      {"empty object", "{}", {}},
      {"not JSON", "{\"agentPort\": 4", {}},
      {"an array", "[1,2]", {}},
      {"wrong type", R"({"agentPort": "40001", "engineVersion": "v"})", {}},
      {"partial", R"({"agentPort": 40001, "hadActiveTasks": true})", {"", 40001, 0, "", true}},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.text) Write(path, c.text);
    EXPECT_EQ(loadDiskState(path), c.want) << c.name;
  }
}

}  // namespace
}  // namespace deck::dlengine
