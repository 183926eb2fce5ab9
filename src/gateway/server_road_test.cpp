#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "appreg/appreg.h"
#include "gateway/road_fixture_test.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"

namespace deck::gateway {
namespace {

class ServerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Use("u");
    auto store = metering::NewStore(dir_.path(), {.timer_period = std::chrono::milliseconds(0)});
    ASSERT_TRUE(store);
    meter_ = std::move(*store);
    srv_ = Server::NewServer(dir_.path(), nullptr, meter_.get());
    srv_->SetObserver(rec_);
    srv_->SetRequestHook([this](const RequestSignal& s) { signals_.push_back(s); });
    meta_.AppID = "app-1";
    meta_.Tool = "claude";
    meta_.Model = "asked";
    meta_.RequestID = "req-1";
    meta_.StartTime = Now();
    meta_.ServedBy = "ch-a";
    meta_.CostCenter = "R&D";
    meta_.OwnerEmployeeID = "e7";
  }

  testing::UserEnv env_;
  testutil::TempDir dir_;
  std::unique_ptr<metering::Store> meter_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<testing::CaptureRecorder> rec_ = std::make_shared<testing::CaptureRecorder>();
  std::vector<RequestSignal> signals_;
  RequestMeta meta_;
};

TEST_F(ServerRoadTest, StartAndEndSignals) {
  srv_->signalStart(&meta_);
  meta_.ResponseID = "resp_1";
  srv_->signalEnd(&meta_, "recorded", -5, 7, 3);
  ASSERT_EQ(signals_.size(), 2u);
  EXPECT_EQ(signals_[0].Phase, "start");
  EXPECT_EQ(signals_[0].Model, "asked");
  EXPECT_EQ(signals_[0].ResponseID, "");
  EXPECT_EQ(signals_[1].Phase, "end");
  EXPECT_EQ(signals_[1].Model, "recorded");
  EXPECT_EQ(signals_[1].TokensIn, 0);  // negative fresh input is raised to 0
  EXPECT_EQ(signals_[1].TokensOut, 7);
  EXPECT_EQ(signals_[1].CacheRead, 3);
  EXPECT_EQ(signals_[1].ServedBy, "ch-a");
  EXPECT_EQ(signals_[1].ResponseID, "resp_1");
  // Without an identity record nothing is signalled.
  srv_->signalStart(nullptr);
  srv_->signalEnd(nullptr, "m", 1, 1, 1);
  EXPECT_EQ(signals_.size(), 2u);
}

TEST_F(ServerRoadTest, RecordErrorStoresA502WithoutAttribution) {
  srv_->recordError(&meta_, "m1", "all upstreams failed: boom");
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_EQ(recs[0].ErrorMessage, "all upstreams failed: boom");
  EXPECT_EQ(recs[0].Model, "m1");
  EXPECT_EQ(recs[0].TokensIn, 0);
  EXPECT_NE(recs[0].ID, "req-1");
  EXPECT_TRUE(recs[0].CostCenter.empty());
  ASSERT_EQ(rec_->seen.size(), 1u);
  EXPECT_EQ(rec_->seen[0].Operation, "chat");
  EXPECT_EQ(rec_->seen[0].StatusCode, 502);
  EXPECT_EQ(rec_->seen[0].Err, "all upstreams failed: boom");
  EXPECT_TRUE(signals_.empty());  // no end signal for a failure
}

TEST_F(ServerRoadTest, TranslatedUsageIsAttributedAndObserved) {
  srv_->recordTranslatedUsage(&meta_, TranslatedUsage{.model = "claude-x",
                                                      .status = 200,
                                                      .streamed = true,
                                                      .operation = "messages",
                                                      .prompt = 100,
                                                      .completion = 20,
                                                      .cached = 30,
                                                      .cacheWrite = 10});
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].TokensIn, 60);
  EXPECT_EQ(recs[0].CostCenter, "R&D");
  EXPECT_EQ(recs[0].EmployeeID, "e7");
  ASSERT_EQ(rec_->seen.size(), 1u);
  EXPECT_EQ(rec_->seen[0].Operation, "messages");
  EXPECT_TRUE(rec_->seen[0].Streaming);
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0].Phase, "end");
  EXPECT_EQ(signals_[0].TokensIn, 60);
}

TEST_F(ServerRoadTest, NullObserverBecomesNoop) {
  srv_->SetObserver(nullptr);
  srv_->recordError(&meta_, "m", "x");  // must not crash
  EXPECT_TRUE(rec_->seen.empty());
}

}  // namespace
}  // namespace deck::gateway

namespace deck::gateway {
namespace {

TEST(TouchLastSeen, ConcurrentTouchesReachTheRegistry) {
  testing::UserEnv env;
  env.Use("t");
  testutil::TempDir dir;
  auto opened = appreg::NewRegistry(dir.path());
  auto a = opened.registry->Register("one", "", "");
  auto b = opened.registry->Register("two", "", "");
  ASSERT_TRUE(a && b);
  auto srv = Server::NewServer(dir.path(), opened.registry.get(), nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] { srv->touchLastSeen(i % 2 ? a->id : b->id); });
  }
  for (auto& t : callers) t.join();
  auto seen = [&](const std::string& id) {
    auto app = opened.registry->Get(id);
    return app && !app->last_seen_at.IsZero();
  };
  for (int i = 0; i < 500 && !(seen(a->id) && seen(b->id)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen(a->id));
  EXPECT_TRUE(seen(b->id));
  // Stopping waits for a touch still running; destroying the server must not race it.
  (void)srv->Stop();
}

}  // namespace
}  // namespace deck::gateway
