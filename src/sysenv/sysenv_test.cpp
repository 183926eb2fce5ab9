#include "sysenv/sysenv.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/winreg/winreg.h"

namespace deck::sysenv {
namespace {

class SysenvTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}}));
};

TEST_F(SysenvTest, SetRecordsTheOldValueAndRollbackRestoresIt) {
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "");
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:1/v1"));
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:2/v1"));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:2/v1");

  auto list = ListRollbacks();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Newest first: the second change remembers the first value.
  EXPECT_EQ((*list)[0].OldValue, "http://127.0.0.1:1/v1");
  EXPECT_EQ((*list)[0].NewValue, "OPENAI_BASE_URL=http://127.0.0.1:2/v1");
  EXPECT_EQ((*list)[1].OldExists, std::optional<bool>(false));

  // Undo newest first: back to the first value, then gone altogether.
  ASSERT_TRUE(ApplyRollback((*list)[0].ID));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:1/v1");
  ASSERT_TRUE(ApplyRollback((*list)[1].ID));
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "OPENAI_BASE_URL"));
  // Each undo records its own entry; the undone ones are gone.
  auto after = ListRollbacks();
  ASSERT_TRUE(after);
  for (const auto& e : *after) {
    EXPECT_NE(e.ID, (*list)[0].ID);
    EXPECT_NE(e.ID, (*list)[1].ID);
  }
  EXPECT_EQ(after->size(), 2u);
}

TEST_F(SysenvTest, DeleteEntryPutsTheValueBack) {
  ASSERT_TRUE(SetEnvVar("K", "v"));
  ASSERT_TRUE(DeleteEnvVar("K"));
  auto list = ListRollbacks();
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)[0].Action, "env_delete");
  EXPECT_EQ((*list)[0].NewValue, "K");
  ASSERT_TRUE(ApplyRollback((*list)[0].ID));
  EXPECT_EQ(*GetEnvVar("K"), "v");
}

TEST_F(SysenvTest, MissingOldExistsFallsBackToTheOldValue) {
  ASSERT_TRUE(MkdirAll(RollbackDir(), 0700));
  std::ofstream(JoinPath(RollbackDir(), "old.json"))
      << R"({"id":"old","action":"env_set","oldValue":"","newValue":"X=1","timestamp":"2024-01-01T00:00:00Z"})";
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "X", "1"));
  ASSERT_TRUE(ApplyRollback("old"));
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "X"));  // empty old value: deleted
}

TEST_F(SysenvTest, Errors) {
  EXPECT_EQ(SetEnvVar("", "x").error().message(), "environment variable key must not be empty");
  EXPECT_EQ(GetEnvVar("").error().message(), "environment variable key must not be empty");
  EXPECT_TRUE(ListRollbacks()->empty());  // no folder yet
  auto missing = ApplyRollback("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "rollback entry \"nope\" not found: "));
  EXPECT_FALSE(ApplyRollback("../../etc/passwd"));

  ASSERT_TRUE(MkdirAll(RollbackDir(), 0700));
  std::ofstream(JoinPath(RollbackDir(), "bad.json")) << "{";
  EXPECT_TRUE(HasPrefix(ApplyRollback("bad").error().message(), "failed to parse rollback entry: "));
  EXPECT_TRUE(ListRollbacks()->empty());  // unparsable entries are skipped

  // A hive that cannot be read refuses the change: no rollback could be made.
  std::ofstream(platform::winreg::CurrentUserPath()) << "{";
  auto r = SetEnvVar("K", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(),
                        "failed to read current value of K (refusing to change it without a usable rollback): "));
}

}  // namespace
}  // namespace deck::sysenv
