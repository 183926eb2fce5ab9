#include "routine/notify_trigger.h"

#include <gtest/gtest.h>

namespace deck::routine {
namespace {

TEST(NotifyTriggerTest, HandsOnTriggerKindsOnly) {
  std::vector<EventPayload> got;
  NotifyTrigger t([] { return std::vector<SessionRef>{{"s1", "/w/proj", "/t/s1.jsonl", "proj"}}; },
                  [&](const EventPayload& p) { got.push_back(p); });
  EXPECT_EQ(t.Name(), "routine-trigger");
  EXPECT_FALSE(t.SupportsApproval());
  notify::Event e;
  for (const char* kind : {"test", "quota_low", "download_done"}) {
    e.Kind = kind;
    EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  }
  EXPECT_TRUE(got.empty());
  e.Kind = "tool_stuck";
  e.Project = "proj";
  e.Title = "proj · stuck";
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "tool_stuck");
  EXPECT_EQ(got[0].Cwd, "/w/proj");
  EXPECT_EQ(got[0].SessionID, "s1");
  e.Cwd = "/elsewhere";
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  EXPECT_EQ(got[1].Cwd, "/elsewhere");
  e.Approval = std::make_shared<notify::ApprovalRequest>();
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace deck::routine
