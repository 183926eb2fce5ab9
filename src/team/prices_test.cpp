// The prices of the shared models: which are known, the notice for the
// unknown ones, the write into the engine with what it remembers, and the
// failure note told once per streak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using testing::TeamFixture;

TEST(UnpricedNotice, SixNamesThenTheCount) {
  const std::string tail = "」不在 Deck 价目表里,队员暂按引擎默认倍率计费(偏贵,不会少扣)。下一步:在网关「价目」里为这些模型加自定义价,或换用价目表已收录的模型名";
  EXPECT_EQ(unpricedModelsNotice({"a", "b", "c", "d", "e", "f"}), "共享模型「a、b、c、d、e、f" + tail);
  EXPECT_EQ(unpricedModelsNotice({"a", "b", "c", "d", "e", "f", "g"}), "共享模型「a、b、c、d、e、f 等共 7 个" + tail);
  EXPECT_EQ(priceFailNote(Error("写入引擎价目表 ModelRatio失败:x")),
            "共享模型的真实价格没能写进队伍引擎,这些模型暂按引擎默认倍率计费(偏贵,不会少扣队员额度):写入引擎价目表 ModelRatio失败:x"
            "。下一步:确认队伍引擎在运行后,在控制台点「重新检查」重试");
  EXPECT_EQ(priceFailNote(Error("坏了。下一步:重启")),
            "共享模型的真实价格没能写进队伍引擎,这些模型暂按引擎默认倍率计费(偏贵,不会少扣队员额度):坏了。下一步:重启");
}

TEST(DefaultPriceSource, BuiltinPricedFallbackUnknown) {
  auto gpt = DefaultPriceSource("gpt-4o");
  ASSERT_TRUE(gpt);
  EXPECT_GT(gpt->InputPerMTokUSD, 0);
  EXPECT_FALSE(DefaultPriceSource("no-such-model-anywhere-zz"));
}

class Prices : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    candidates_ = {cand("custom:a", "http://127.0.0.1:9", "ka", {"m2", "m1", "z9"}, "A"),
                   cand("custom:b", "http://127.0.0.1:8", "kb", {"m1", "a0"}, "B")};
    makeTeam();
  }
};

TEST_F(Prices, KnownOnceUnknownSortedAndNotices) {
  prices_["m1"] = {3, 15};
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a", "custom:b"}));
  auto priced = svc_->sharedModelPrices();
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->size(), 1u);
  EXPECT_EQ(*svc_->unpricedSharedModels(), (std::vector<std::string>{"a0", "m2", "z9"}));
  auto o = svc_->GetOverview(Context());
  ASSERT_TRUE(o);
  ASSERT_EQ(o->Notices.size(), 2u);
  EXPECT_EQ(o->Notices[0], unpricedModelsNotice({"a0", "m2", "z9"}));
  EXPECT_THAT(o->Notices[1], ::testing::StartsWith("共享模型的缓存读写单价无法写入队伍引擎"));
}

TEST_F(Prices, NothingPricedLeavesTheEngineAlone) {
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  EXPECT_TRUE(engine_->priceWants.empty());
  auto o = svc_->GetOverview(Context());
  ASSERT_EQ(o->Notices.size(), 1u);  // only the unpriced models
}

TEST_F(Prices, WrittenPricesAreFollowedAndReleasedOnesForgotten) {
  prices_["m1"] = {3, 15};
  prices_["m2"] = {1, 2};
  teamapi::ModelPriceSync sync;
  sync.Added = {"m1", "m2"};
  sync.Written = {{"m1", {3, 15}}, {"m2", {1, 2}}};
  engine_->priceAnswer = sync;
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  ASSERT_TRUE(svc_->teamSnapshot()->DeckPriced);
  EXPECT_EQ(svc_->teamSnapshot()->DeckPriced->size(), 2u);
  auto ensure = auditsOf("team.pricing.ensure");
  ASSERT_EQ(ensure.size(), 1u);
  EXPECT_EQ(ensure[0].after.dump(), R"({"added":["m1","m2"],"updated":[],"released":[]})");

  teamapi::ModelPriceSync released;
  released.Released = {"m1", "m2"};
  engine_->priceAnswer = released;
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_FALSE(svc_->teamSnapshot()->DeckPriced);
  EXPECT_EQ(auditsOf("team.pricing.ensure").back().after.dump(), R"({"added":[],"updated":[],"released":["m1","m2"]})");
  // A sync that changed nothing writes no audit entry.
  engine_->priceAnswer = teamapi::ModelPriceSync{};
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ(auditsOf("team.pricing.ensure").size(), 2u);
}

TEST_F(Prices, AFailureStreakNotifiesOnce) {
  prices_["m1"] = {3, 15};
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  engine_->priceAnswer = Fail(Error("写入引擎价目表 ModelRatio失败:busy"));
  ASSERT_TRUE(svc_->RunGate(Context()));
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], ::testing::StartsWith("共享模型价格没写进队伍引擎|"));
  EXPECT_THAT(svc_->PricingNotice(), ::testing::HasSubstr("busy"));
  auto o = svc_->GetOverview(Context());
  EXPECT_EQ(o->Notices.front(), svc_->PricingNotice());
  engine_->priceAnswer = teamapi::ModelPriceSync{};
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ(svc_->PricingNotice(), "");
  engine_->priceAnswer = Fail(Error("again"));
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ(notes_.size(), 2u);
  // The engine going down is no failure worth a note.
  engine_->priceAnswer = teamapi::ModelPriceSync{};
  ASSERT_TRUE(svc_->RunGate(Context()));
  engine_->priceAnswer = Fail(teamapi::ErrEngineNotReady());
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ(svc_->PricingNotice(), "");
  EXPECT_EQ(notes_.size(), 2u);
}

}  // namespace
}  // namespace deck::team
