#include "app/routines/register.h"

#include <gtest/gtest.h>

#include "app/services.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(RoutinesBindings, TemplatesAndDigestWithoutMetering) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterRoutinesBindings(table));
  Services empty;
  SetCore(&empty);
  auto t = table.Call("RoutineTemplates", Json::array());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 12u);
  EXPECT_EQ((*t)[4]["id"], "weekly-digest");
  EXPECT_EQ((*t)[4]["schedule"].dump(), R"({"kind":"weekly","at":"09:00","weekdays":[1]})");
  EXPECT_EQ((*t)[4]["action"].dump(), R"({"kind":"digest","digestDays":7})");
  auto d = table.Call("RoutinePreviewDigest", Json::array({0}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE((*d)["title"].get<std::string>().starts_with("近一周用量摘要("));
  EXPECT_EQ((*d)["body"], "近一周没有经过网关的请求。");
  EXPECT_EQ((*d)["calls"], 0);
  SetCore(nullptr);
}

TEST(RoutinesBindings, DigestReadsTheMeteringStore) {
  testutil::ScopedTZ tz("UTC");
  testutil::TempDir dir;
  FakeClock clock(*ParseRFC3339("2026-03-14T20:00:00Z"));
  auto store = metering::NewStore(dir.path(), {.clock = &clock, .timer_period = std::chrono::milliseconds(0)});
  ASSERT_TRUE(store);
  auto rec = [](const char* at, int64_t in, int64_t out, bool cached) {
    metering::Record r;
    r.AppID = "a";
    r.Model = "unpriced-test-model";
    r.TokensIn = in;
    r.TokensOut = out;
    r.CachedHit = cached;
    r.StatusCode = 200;
    r.Timestamp = *ParseRFC3339(at);
    return r;
  };
  // Unlisted models cost the fallback price: 3 USD a million tokens in, 15 out.
  (*store)->Record(rec("2026-03-14T10:00:00Z", 1000000, 0, true));
  (*store)->Record(rec("2026-03-14T11:00:00Z", 500000, 100000, false));
  (*store)->Record(rec("2026-03-11T11:00:00Z", 0, 200000, false));
  (*store)->Record(rec("2026-03-04T11:00:00Z", 1000000, 0, false));
  (*store)->Record(rec("2026-03-01T11:00:00Z", 0, 0, false));
  (*store)->Record(rec("2026-02-28T11:00:00Z", 1000000, 0, false));  // before both periods
  (*store)->Flush();
  auto d = buildDigest(store->get(), 7, clock.Now());
  EXPECT_EQ(d.Title, "近一周用量摘要(03-14)");
  EXPECT_EQ(d.Body,
            "请求 3 次(↑ 50%),花费 $9.00(↑ 200%)。\n输入 1.5M tokens,输出 300.0k tokens,缓存命中 1 次。\n"
            "用得最多:unpriced-test-model 3 次 $9.00。\n最忙的一天是 2026-03-14:2 次,$6.00(占 67%)。");
  EXPECT_EQ(d.Calls, 3);
}

}  // namespace
}  // namespace deck::app
