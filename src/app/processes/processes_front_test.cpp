#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/processes/register.h"
#include "base/testutil.h"
#include "process/test_hooks_test_util.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::testing::Eventually;

TEST(ProcessesFront, LaunchListOutputAndStopOverTheTable) {
  testutil::TempDir bin("deck-processes");
  testutil::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  const std::string fake = bin.path() + "/gemini";
  std::ofstream(fake) << "#!/bin/sh\necho \"started $*\"\nsleep 1000 &\nwait\n";
  fs::permissions(fake, fs::perms::owner_all);

  bind::BindingTable table;
  ASSERT_TRUE(RegisterProcessesBindings(table));
  EXPECT_FALSE(table.Call("ProcessListDegraded", bind::Json::array())->get<bool>());

  auto zero = table.Call("KillCLIProcess", bind::Json::array({0}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid pid 0");
  auto unknown = table.Call("LaunchTool", bind::Json::array({"Gemini", bind::Json::array()}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown tool: Gemini");

  auto id = table.Call("LaunchTool", bind::Json::array({"gemini", bind::Json::array({"-p", "hi"})}));
  ASSERT_TRUE(id) << id.error().message();
  const std::string sid = id->get<std::string>();
  ASSERT_TRUE(Eventually([&] {
    auto out = table.Call("GetToolOutput", bind::Json::array({sid, 10}));
    return out && out->size() == 1 && (*out)[0] == "started -p hi";
  }));

  // The launched tool is listed (other gemini processes of the machine may be too).
  bind::Json listed;
  ASSERT_TRUE(Eventually([&] {
    toolMonitor().invalidateList();
    auto rows = table.Call("ListCLIProcesses", bind::Json::array());
    if (!rows || !rows->is_array()) return false;
    for (const auto& r : *rows) {
      if (r["tool"] == "gemini" && r["command"].get<std::string>().find(fake) != std::string::npos) listed = r;
    }
    return !listed.is_null();
  })) << "the fake gemini was never listed";
  EXPECT_EQ(listed["status"], "running");
  EXPECT_EQ(listed["cwd"], "");

  ASSERT_TRUE(table.Call("StopToolSession", bind::Json::array({sid})));
  bind::Json result;
  ASSERT_TRUE(Eventually([&] {
    auto r = table.Call("GetToolSessionResult", bind::Json::array({sid}));
    if (r && (*r)["found"].get<bool>()) result = *r;
    return !result.is_null();
  }));
  EXPECT_TRUE(result["killed"].get<bool>());
  auto gone = table.Call("GetToolOutput", bind::Json::array({sid, 10}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "session not found: " + sid);
  stopToolMonitor();
}

}  // namespace
}  // namespace deck::app
