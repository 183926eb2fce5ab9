#include "configapply/explain.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::configapply {
namespace {

std::string FirstAction(const Explanation& e) { return e.NextSteps.empty() ? "" : e.NextSteps.front().Action; }

TEST(ExplainTest, PicksTheFirstMatchingExplainer) {
  struct Case {
    Error err;
    std::string want_first_action;
  } cases[] = {
      {Error("write: NO SPACE LEFT on device"), "open_disk_cleanup"},
      {Errorf("rename: %w", ErrnoError("rename x", ENOSPC)), "open_disk_cleanup"},
      {Errorf("write: %w", ErrnoError("open x (being used by another process)", EACCES)), "restart_as_admin"},
      {Error("The process cannot access the file because it is being used"), "retry"},
      {Errorf("verify read %s: %w", "/x", ErrnoError("open /x", ENOENT)), "open_snapshots"},
      {Errorf("write: %w", ErrnoError("open /very/long", ENAMETOOLONG)), "open_long_paths_doc"},
      {Error("The filename or extension is too long."), "open_long_paths_doc"},
      {Errorf("verify content mismatch: %s", "/x"), "open_log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstAction(Explain({}, &c.err, nullptr)), c.want_first_action) << c.err.message();
  }
}

TEST(ExplainTest, GenericNamesTheErrorAndTheIssuePage) {
  Error err = Errorf("verify content mismatch: %s", "/tmp/a");
  Explanation e = Explain(DefaultExplainers(), &err, nullptr);
  EXPECT_EQ(e.WhatHappened, "Deck 在应用配置时遇到了未分类的错误: verify content mismatch: /tmp/a");
  EXPECT_EQ(e.WhatExpected, "配置应原子写入并验证通过。");
  ASSERT_EQ(e.NextSteps.size(), 3u);
  EXPECT_EQ(e.NextSteps[2].Action, "open_issue");
  EXPECT_FALSE(e.NextSteps[2].URL.empty());
}

TEST(ExplainTest, PermissionStepCarriesTheHint) {
  Error err = ErrnoError("open /etc/x", EACCES);
  Explanation e = Explain({}, &err, nullptr);
  EXPECT_EQ(e.WhatHappened, "目标文件或目录权限不足。");
  ASSERT_EQ(e.NextSteps.size(), 3u);
  EXPECT_EQ(e.NextSteps[1].Params.at("hint"), "right-click \u2192 Properties \u2192 Security");
}

TEST(ExplainTest, NoErrorAndListsWithoutGeneric) {
  Explanation none = Explain({}, nullptr, nullptr);
  EXPECT_TRUE(none.WhatHappened.empty());
  EXPECT_TRUE(none.NextSteps.empty());
  Error err("something odd");
  Explanation e = Explain({std::make_shared<DiskFullExplainer>()}, &err, nullptr);
  EXPECT_EQ(FirstAction(e), "open_log");
}

}  // namespace
}  // namespace deck::configapply
