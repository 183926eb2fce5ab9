#include <gtest/gtest.h>

#include "app/services.h"
#include "app/toolversions/register.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

// Without an installer manager at the first call the service never exists,
// even when a manager appears later.
TEST(ToolVersionsFront, AbsentServiceAnswersPlaceholders) {
  Core().instMgr.reset();
  ASSERT_EQ(toolVersions(), nullptr);
  Core().instMgr = installer::NewManager();
  EXPECT_EQ(toolVersions(), nullptr);
  Core().instMgr.reset();

  bind::Json j = GetToolVersionReport("codex", true);
  EXPECT_EQ(j["tool"], "codex");
  EXPECT_EQ(j["behind"], -1);
  EXPECT_EQ(j["notes"], bind::Json::array());
  EXPECT_TRUE(GetToolVersionSummaries().empty());
  auto skipped = SkipToolVersion("codex", "1.0.0");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), kToolVersionsNotReady);
  EXPECT_EQ(runningSessionsOf("codex"), 0);

  // The update, rollback and pending-change methods refuse in one voice.
  auto why = [](const auto& r) { return r ? std::string("<no error>") : r.error().message(); };
  std::vector<std::pair<std::string, std::string>> refusals = {
      {"UpgradeTool", why(UpgradeTool("codex", ""))},
      {"UpdateToolTo", why(UpdateToolTo("codex", "1.0.0"))},
      {"RollbackToolWithReport", why(RollbackToolWithReport("codex"))},
      {"RollbackTool", why(RollbackTool("codex"))},
      {"GetPreUpdateCheck", why(GetPreUpdateCheck("codex", ""))},
      {"DismissVersionChange", why(DismissVersionChange("codex"))},
  };
  for (const auto& [name, err] : refusals) EXPECT_EQ(err, kToolVersionsNotReady) << name;
  EXPECT_TRUE(GetPendingVersionChanges().empty());
  // The passes stop quietly.
  startCompatWatch(Context());
  observeToolVersions(Context(), {{"codex", "1.0.0", "", false}});
}

}  // namespace
}  // namespace deck::app
