#include <gtest/gtest.h>

#include "app/auth/register.h"
#include "app/services.h"
#include "capability/capability.h"

namespace deck::app {
namespace {

TEST(CancelSlot, ANewOperationCancelsTheOneHoldingTheSlotAndAStaleReleaseKeepsTheNewHold) {
  cancelSlot slot;
  EXPECT_FALSE(slot.cancelCurrent());
  auto first = slot.begin(Context(), std::chrono::minutes(5));
  auto second = slot.begin(Context(), std::chrono::minutes(5));
  EXPECT_TRUE(first.ctx.token().stop_requested());
  EXPECT_FALSE(second.ctx.token().stop_requested());
  first.release();
  EXPECT_FALSE(second.ctx.token().stop_requested());
  EXPECT_TRUE(slot.cancelCurrent());
  EXPECT_TRUE(second.ctx.token().stop_requested());
  second.release();
  EXPECT_FALSE(slot.cancelCurrent());
}

TEST(CancelSlot, TheParentsCancellationAndTheLimitReachTheOperation) {
  cancelSlot slot;
  std::stop_source parent;
  auto op = slot.begin(Context(parent.get_token()), std::chrono::minutes(5));
  ASSERT_TRUE(op.ctx.deadline().has_value());
  EXPECT_LE(*op.ctx.deadline(), Context::Clock::now() + std::chrono::minutes(5));
  parent.request_stop();
  EXPECT_TRUE(op.ctx.token().stop_requested());
  op.release();
}

TEST(AuditPrincipalFor, EmailThenSubjectThenDesktopUser) {
  struct Case {
    std::optional<auth::UserInfo> user;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "desktop-user"},
      {auth::UserInfo{.Sub = "sub-1", .Email = " a@b.test "}, "user:a@b.test"},
      {auth::UserInfo{.Sub = " sub-1 ", .Email = "   "}, "user:sub-1"},
      {auth::UserInfo{.Sub = " ", .Email = ""}, "desktop-user"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditPrincipalFor(c.user), c.want);
}

TEST(AuthMethods, WithoutASessionServiceTheyAnswerAsDocumented) {
  EXPECT_EQ(Login().error().message(), "auth session not initialized");
  EXPECT_EQ(RefreshAuth().error().message(), "auth session not initialized");
  EXPECT_EQ(RefreshPlatformAccount().error().message(), "auth session not initialized");
  EXPECT_EQ(RetryGatewayProvision().error().message(), "auth session not initialized");
  EXPECT_FALSE(GetAuthState().IsLoggedIn);
  EXPECT_FALSE(IsSessionUnreadable());
  EXPECT_TRUE(Logout().has_value());
  syncAuditPrincipal();
  EXPECT_EQ(capability::Current().principal, "desktop-user");
}

TEST(EndpointOrDefault, TrimmedPreferredElseTrimmedFallback) {
  EXPECT_EQ(endpointOrDefault("  https://a.test ", "https://b.test"), "https://a.test");
  EXPECT_EQ(endpointOrDefault("  ", " https://b.test "), "https://b.test");
}

}  // namespace
}  // namespace deck::app
