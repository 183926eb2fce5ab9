// The weekly digest: its body, its schedule while sharing, and the preview.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

class Digest : public TeamFixture {
 protected:
  void addMember(int64_t token, std::string status) {
    if (!linked_) {
      teamapi::Link l;
      l.Code = "l";
      ASSERT_TRUE(svc_->store().insertLink(l));
      linked_ = true;
    }
    memberRow m;
    m.TokenID = token;
    m.KeyHash = "h" + std::to_string(token);
    m.Status = std::move(status);
    m.LinkCode = "l";
    ASSERT_TRUE(svc_->store().insertMemberJoin(m));
  }
  std::string body() {
    auto p = svc_->PreviewDigest(Context());
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->Body : "";
  }
  bool linked_ = false;
};

TEST_F(Digest, BodyParts) {
  EXPECT_TRUE(svc_->PreviewDigest(Context()).error().Is(ErrNoTeam()));
  makeTeam(50);
  EXPECT_EQ(body(), "在册 0 人。预算授予 $50.00·剩余 $50.00。下一步:打开小队长控制台查看明细");
  addMember(1, "active");
  addMember(2, "active");
  addMember(3, "kicked");
  engine_->token(1, 5'000'000);
  engine_->token(2, 2'500'000);
  engine_->remaining = 35;
  auto p = svc_->PreviewDigest(Context());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "队伍周报「测试队」");
  EXPECT_EQ(p->Body, "在册 2 人·已移出 1。预算授予 $50.00·剩余 $35.00。队员已用合计约 $15.00。下一步:打开小队长控制台查看明细");
  engine_->tokens.erase(2);  // one roster member's usage cannot be read
  EXPECT_EQ(body(), "在册 2 人·已移出 1。预算授予 $50.00·剩余 $35.00。部分队员用量暂不可读。下一步:打开小队长控制台查看明细");
  engine_->ready = false;
  EXPECT_EQ(body(), "在册 2 人·已移出 1。预算授予 $50.00。部分队员用量暂不可读。下一步:打开小队长控制台查看明细");
  engine_->ready = true;
  engine_->token(2, 0);
  candidates_ = {cand("custom:a", "http://127.0.0.1:9", "k", {"m"}, "A")};
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  BalanceTrend t;
  t.Currency = "CNY";
  t.RunsOut = clock_;
  t.DaysLeft = 2.5;
  hist_->trends["custom:a"] = t;
  EXPECT_EQ(body(), "在册 2 人·已移出 1。预算授予 $50.00·剩余 $35.00。队员已用合计约 $10.00。"
                    "共享渠道「A」按近期消耗约 3 天内可能触线(CNY)。下一步:充值或暂停分享,避免队员突然断流");
  EXPECT_TRUE(notes_.empty());
  EXPECT_TRUE(auditsOf("team.digest.send").empty());
}

TEST_F(Digest, SentSevenDaysAfterCreationThenWeekly) {
  makeTeam(10);
  const Time created = clock_;
  auto at = [&](std::chrono::nanoseconds after) {
    clock_ = created + after;
    svc_->maybeSendDigest(Context());
  };
  svc_->setSharingFlag(true);
  at(std::chrono::hours(24 * 7) - 1h);
  EXPECT_TRUE(notes_.empty());
  svc_->setSharingFlag(false);
  at(std::chrono::hours(24 * 30));
  EXPECT_TRUE(notes_.empty()) << "not while sharing is off";
  svc_->setSharingFlag(true);
  at(std::chrono::hours(24 * 30));
  ASSERT_EQ(notes_.size(), 1u) << "an overdue digest goes with the first pass";
  EXPECT_EQ(notes_[0], "队伍周报「测试队」|在册 0 人。预算授予 $10.00·剩余 $10.00。下一步:打开小队长控制台查看明细");
  EXPECT_EQ(svc_->teamSnapshot()->LastDigestAt, clock_);
  auto sent = auditsOf("team.digest.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].before.dump(), R"({"lastDigestAt":"0001-01-01T00:00:00Z"})");
  at(std::chrono::hours(24 * 36));
  EXPECT_EQ(notes_.size(), 1u);
  at(std::chrono::hours(24 * 37));
  EXPECT_EQ(notes_.size(), 2u);
  // The schedule survives a restart.
  build();
  svc_->setSharingFlag(true);
  at(std::chrono::hours(24 * 43));
  EXPECT_EQ(notes_.size(), 2u);
}

}  // namespace
}  // namespace deck::team
