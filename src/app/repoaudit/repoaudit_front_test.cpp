#include <gtest/gtest.h>

#include "app/repoaudit/register.h"

namespace deck::app {
namespace {

TEST(RepoAuditFront, EmptyPathsAreRefused) {
  auto audit = AuditRepo("");
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().message(), "path is required");
  auto moved = QuarantineFile("");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "path is required");
}

TEST(RepoAuditFront, PickWithoutWindowReportsTheDialogError) {
  auto r = PickRepoAndAudit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no application window is available");
}

}  // namespace
}  // namespace deck::app
