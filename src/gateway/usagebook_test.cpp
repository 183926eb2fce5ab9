#include "gateway/usagebook.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace deck::gateway {
namespace {

using namespace std::chrono_literals;

struct Book {
  std::string wire;
  std::vector<metering::Record> records;
  std::vector<obs::RequestObservation> seen;
  std::optional<int64_t> endIn;
  std::string endModel;
  int routeStatus = 0;
  Time now = Time::FromUnixMilli(1'700'000'010'000);

  UsageHooks hooks() {
    UsageHooks h;
    h.wireModel = [this](const RequestMeta*) { return wire; };
    h.signalEnd = [this](const RequestMeta*, const std::string& model, int64_t in, int64_t, int64_t) {
      endIn = in;
      endModel = model;
    };
    h.reportRouteUsage = [this](const RequestMeta*, int64_t, int64_t, int64_t, int64_t, bool, int status) {
      routeStatus = status;
    };
    h.store = [this](metering::Record r) { records.push_back(std::move(r)); };
    h.observe = [this](const obs::RequestObservation& o) { seen.push_back(o); };
    h.now = [this] { return now; };
    return h;
  }
};

RequestMeta meta() {
  RequestMeta m;
  m.AppID = "app-1";
  m.RequestID = "req-9";
  m.StartTime = Time::FromUnixMilli(1'700'000'000'000);
  m.ServedBy = "chan-a";
  m.MatchedBy = "rule:long";
  m.CostCenter = "CC-42";
  m.OwnerEmployeeID = "E1001";
  return m;
}

TEST(UsageBook, RecordAndObservation) {
  Book b;
  b.wire = "glm-4.6";
  RequestMeta m = meta();
  recordTranslatedUsage(b.hooks(), &m,
                        TranslatedUsage{.model = "claude-sonnet", .status = 200, .streamed = true,
                                        .operation = "messages", .prompt = 100, .completion = 7, .cached = 80,
                                        .cacheWrite = 40, .reasoning = 3});
  EXPECT_EQ(b.endIn, -20);
  EXPECT_EQ(b.endModel, "glm-4.6");
  EXPECT_EQ(b.routeStatus, 200);
  ASSERT_EQ(b.records.size(), 1u);
  const auto& r = b.records[0];
  EXPECT_EQ(r.ID, "req-9");
  EXPECT_EQ(r.Model, "glm-4.6");
  EXPECT_EQ(r.TokensIn, 0);
  EXPECT_EQ(r.TokensOut, 7);
  EXPECT_EQ(r.CacheReadTokens, 80);
  EXPECT_EQ(r.CacheCreateTokens, 40);
  EXPECT_EQ(r.ReasoningTokens, 3);
  EXPECT_EQ(r.LatencyMs, 10'000);
  EXPECT_EQ(r.CostCenter, "CC-42");
  EXPECT_EQ(r.EmployeeID, "E1001");
  EXPECT_EQ(r.ServedBy, "chan-a");
  EXPECT_EQ(r.MatchedBy, "rule:long");
  ASSERT_EQ(b.seen.size(), 1u);
  const auto& o = b.seen[0];
  EXPECT_EQ(o.Operation, "messages");
  EXPECT_EQ(o.Model, "glm-4.6");
  EXPECT_EQ(o.MatchedBy, "rule:long");
  EXPECT_EQ(o.TokensIn, 0);
  EXPECT_EQ(o.LatencyMs, 10'000);
  EXPECT_TRUE(o.Streaming);
  EXPECT_EQ(o.StartTime, m.StartTime);
}

TEST(UsageBook, ErrorStatusLeavesIdToStoreAndKeepsCallerModel) {
  Book b;  // native answer: no wire model
  RequestMeta m = meta();
  recordTranslatedUsage(b.hooks(), &m,
                        TranslatedUsage{.model = "claude-sonnet", .status = 502, .streamed = true,
                                        .operation = "messages", .prompt = 50, .completion = 5});
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].ID, "");
  EXPECT_EQ(b.records[0].StatusCode, 502);
  EXPECT_EQ(b.records[0].TokensIn, 50);
  EXPECT_EQ(b.records[0].Model, "claude-sonnet");
  ASSERT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(b.seen[0].StatusCode, 502);
}

TEST(UsageBook, WithoutStoreOrMetaOnlySignals) {
  Book b;
  UsageHooks h = b.hooks();
  RequestMeta m = meta();
  recordTranslatedUsage(h, nullptr, TranslatedUsage{.model = "x", .status = 200, .prompt = 10});
  EXPECT_EQ(b.endIn, 10);
  h.store = nullptr;
  recordTranslatedUsage(h, &m, TranslatedUsage{.model = "x", .status = 200, .prompt = 10});
  EXPECT_TRUE(b.records.empty());
  EXPECT_TRUE(b.seen.empty());
}

}  // namespace
}  // namespace deck::gateway
