/*
 * Drives the studio's editing methods through the binding table, as the page would, so JSON
 * conversion and registration are covered along with the logic. Each test gets a Studio whose
 * settings and backups lie in a temporary directory. One test follows a change from plan to
 * revert, and the other checks that refusals arrive as results and not as call errors.
 */
#include "app/hooks/edits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/hooks/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

class EditBindings : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, so the directory outlives the studio that points
  // into it.
  testutil::TempDir tmp;
  std::shared_ptr<hookstudio::Studio> st = std::make_shared<hookstudio::Studio>();
  bind::BindingTable table;
  void SetUp() override {
    st->Env = hookstudio::MachineEnv(tmp.path() + "/kavra-deck", tmp.path());
    // Every tool lookup fails, so plans do not depend on what is installed on the machine running
    // the test.
    st->Env.LookPath = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
    st->UserSettingsPath = tmp.path() + "/settings.json";
    st->ManagedSettingsPath = tmp.path() + "/managed.json";
    st->PluginsRoot = "-";
    st->BackupDir = tmp.path() + "/hooks-backup";
    // The studio is put in place only after its paths are set, and before any method is called, so
    // no call can reach the real settings.
    ResetHookStudioForTest(st);
    ASSERT_TRUE(RegisterHooksBindings(table));
  }
  // Drops this test's studio, whose paths point into a directory about to be removed, so a later
  // test does not inherit it.
  void TearDown() override { ResetHookStudioForTest(); }
};

TEST_F(EditBindings, PlanApplyListRevert) {
  std::ofstream(st->UserSettingsPath) << "{\"model\": \"x\"}\n";
  Json change = {{"kind", "add-handler"}, {"scope", "user"}, {"event", "SessionStart"}, {"matcher", "startup"},
                 {"handler", {{"type", "command"}, {"command", "touch /tmp/x"}, {"timeout", 5}}}};
  auto plan = table.Call("HookStudioPlan", Json::array({change}));
  ASSERT_TRUE(plan) << plan.error().message();
  // Two checks are needed: the first shows that the call went through, this one that the studio
  // accepted the change.
  ASSERT_TRUE((*plan)["success"].get<bool>()) << plan->dump();
  const Json& p = (*plan)["plan"];
  EXPECT_EQ(p["summaryEn"], "Add a command hook under SessionStart(startup)");
  EXPECT_FALSE(p.contains("before"));
  // The one line changes (a comma) and the new member follows it.
  EXPECT_EQ(p["removed"], 1);
  // Added rows plus the single removed row make up the whole diff, so a one-line file yields no
  // context rows.
  EXPECT_EQ(p["added"].get<int>() + 1, static_cast<int>(p["diff"].size()));
  EXPECT_EQ(p["diff"][0], Json({{"op", "-"}, {"text", "{\"model\": \"x\"}"}, {"oldLine", 1}}));

  auto applied = table.Call("HookStudioApply", Json::array({p["id"]}));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE((*applied)["success"].get<bool>()) << applied->dump();
  auto text = ReadFile(st->UserSettingsPath);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"command\": \"touch /tmp/x\""), std::string::npos) << *text;

  // A plan can be applied once. The second call still succeeds as a call and reports the used id
  // through its code.
  auto again = table.Call("HookStudioApply", Json::array({p["id"]}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["code"], "plan-missing");

  auto list = table.Call("HookStudioBackups", Json::array());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], (*applied)["backupId"]);
  EXPECT_EQ((*list)[0]["drifted"], false);

  // Force is false, so this also shows that a file unchanged since the apply can be reverted
  // without it.
  auto reverted = table.Call("HookStudioRevert", Json::array({(*applied)["backupId"], false}));
  ASSERT_TRUE(reverted) << reverted.error().message();
  ASSERT_TRUE((*reverted)["success"].get<bool>()) << reverted->dump();
  // The comparison is exact, down to the spacing and the final newline, so a revert that merely
  // reformatted equivalent JSON would fail.
  EXPECT_EQ(*ReadFile(st->UserSettingsPath), "{\"model\": \"x\"}\n");
}

TEST_F(EditBindings, FailuresTravelInTheResult) {
  auto plan = table.Call("HookStudioPlan", Json::array({{{"kind", "add-handler"}, {"scope", "managed"}, {"event", "Stop"}}}));
  ASSERT_TRUE(plan);
  // Comparing the dumped text fixes the key order and shows that the empty optional fields, plan
  // among them, are left out.
  EXPECT_EQ(plan->dump(), R"({"success":false,"code":"readonly-scope","message":"管理级设置由管理员下发,这里只能查看","fix":"需要修改请联系管理员","params":{"scope":"managed"}})");
  // Force is true here, yet the malformed id is still refused, so the flag does not bypass the
  // check on ids.
  auto revert = table.Call("HookStudioRevert", Json::array({"../x", true}));
  ASSERT_TRUE(revert);
  EXPECT_EQ((*revert)["code"], "backup-invalid");
  auto list = table.Call("HookStudioBackups", Json::array());
  ASSERT_TRUE(list);
  // Neither refusal left a backup behind, and an empty list travels as an array, not as null.
  EXPECT_EQ(list->dump(), "[]");
}

}  // namespace
}  // namespace deck::app
