#include "app/sysprofile/machineclass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "app/neighbours.h"
#include "app/sysprofile/register.h"
#include "base/files.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

bool put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// This test program keeps its data folder in a private temporary home; each
// test starts without the two files.
struct MachineClassApp : ::testing::Test {
  std::string dir = datadir::AppDataBaseDir();
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    std::remove((dir + "/machine-class.json").c_str());
    std::remove((dir + "/routing-hook-pref.json").c_str());
  }
};

TEST_F(MachineClassApp, ApplySavesTheRecordAndTheRoutingHookFlag) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterSysProfileBindings(table));

  auto none = table.Call("GetSavedMachineClass", Json::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(readBifrostPrefEnabled());
  auto hook = GetNeighbours().savedPrefersLocalModels;
  ASSERT_TRUE(hook);
  auto before = hook();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());

  auto applied = table.Call("ApplyMachineClass", Json::array({"gpu_workstation"}));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ((*applied)["class"], "gpu_workstation");
  EXPECT_EQ((*applied)["policy"]["defaultQuarnModel"], "local");
  EXPECT_EQ((*applied)["policy"]["reason"], "user override");

  auto file = ReadFile(dir + "/machine-class.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(Json::parse(*file), *applied);
  EXPECT_NE(file->find("\n  \"policy\""), std::string::npos);  // two-space indentation
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/machine-class.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto flag = ReadFile(dir + "/routing-hook-pref.json");
  ASSERT_TRUE(flag);
  EXPECT_EQ(Json::parse(*flag), Json({{"enabled", true}}));
  EXPECT_TRUE(readBifrostPrefEnabled());

  auto saved = table.Call("GetSavedMachineClass", Json::array());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *applied);
  auto after = hook();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_TRUE(**after);

  // A class that wants neither local models nor the proxy core turns the flag off.
  ASSERT_TRUE(ApplyMachineClass("dev_laptop"));
  EXPECT_FALSE(readBifrostPrefEnabled());
  after = hook();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_FALSE(**after);
}

TEST_F(MachineClassApp, DamagedFiles) {
  ASSERT_TRUE(MkdirAll(dir));
  ASSERT_TRUE(put(dir + "/machine-class.json", "{not json"));
  EXPECT_FALSE(GetSavedMachineClass());
  ASSERT_TRUE(put(dir + "/machine-class.json", R"({"class": 5})"));
  EXPECT_FALSE(GetSavedMachineClass());
  for (const char* text : {"", "[]", R"({"enabled": "yes"})", "{"}) {
    ASSERT_TRUE(put(dir + "/routing-hook-pref.json", text));
    EXPECT_FALSE(readBifrostPrefEnabled()) << text;
  }
}

TEST_F(MachineClassApp, OverrideRecommendationReadsNoProfile) {
  auto rec = RecommendMachineClass("lab_server");
  EXPECT_EQ(rec.Class, "lab_server");
  EXPECT_EQ(rec.Policy.Reason, "user override");
  EXPECT_EQ(sysProfile().Cached(), nullptr);
}

}  // namespace
}  // namespace deck::app
