/*
 * Exercises the path of a price feed: parsing and validation, merging over the built-in table,
 * exchange-rate choice, and refresh with its on-disk cache. The price state is global to the
 * process, so the fixture resets it around each test and installs a fake clock, because one
 * validation rule compares the feed's version with today's date. Small helpers build a minimal
 * valid document that a test then bends in one place. Expected messages are compared as exact
 * text, so rewording an error in the parser means changing it here as well. Several tests apply
 * feeds one after another, and there the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "pricing/pricing.h"

namespace deck::pricing {
namespace {

using Json = nlohmann::ordered_json;

// Tests that call ApplyFeed, SetRules or RefreshFeed change state that outlives the test body, so
// a feed test outside this fixture could see prices left by another.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets before installing the clock; RefreshAndCache keeps the same order whenever it
    // imitates a restart.
    ResetForTest();
    // 2026-10-15 12:00 UTC.
    clock_.Set(Time::FromCivil(CivilTime{2026, 10, 15, 12, 0, 0, 0}));
    SetClockForTest(&clock_);
  }
  // Runs before the fixture is destroyed, and with it clock_, whose address SetClockForTest was
  // given.
  void TearDown() override { ResetForTest(); }

  FakeClock clock_;
};

// The smallest entry the parser accepts in these tests. Family, status, currency and both cache
// prices are left out, so a test that needs one adds it to the returned object.
Json Entry(std::string prefix, double input = 1, double output = 2) {
  return Json{{"prefix", std::move(prefix)}, {"tier", 1}, {"input", input}, {"output", output}};
}

// Wraps entries in a schema 1 document. Without fx the key is left out altogether instead of being
// written as null, which is the case ApplyMergesOverBuiltinRows relies on for HasFX being false.
Json Doc(std::string version, Json entries, std::optional<Json> fx = std::nullopt) {
  Json d{{"schema", 1}, {"version", std::move(version)}};
  if (fx) d["fx"] = *fx;
  d["entries"] = std::move(entries);
  return d;
}

// Replaces the whole file, in binary mode so the bytes are not translated. It creates no
// directories, so the parent of path must exist already.
bool WriteTo(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Checks only the scheme and the end of the path, leaving the host free to change without touching
// the test.
bool IsFeedAddress(const std::string& url) {
  return url.starts_with("https://") && url.ends_with("/pricing/pricing.json");
}

std::string Text(const Json& j) { return json::Marshal(j, {.indent = ""}); }

// Rejections, one rule per case. Most cases start from a valid document and break a single thing,
// so the message can come from that rule alone.
TEST_F(FeedTest, ValidationMessages) {
  // Builds a fresh document for each case, so an edit can't leak into the next one.
  auto with = [](auto edit) {
    Json d = Doc("2026-10-01", Json::array({Entry("m-1")}));
    edit(d);
    return Text(d);
  };
  Json many = Json::array();
  // One entry over the limit of 2000. The prefixes differ, so the duplicate rule can't be what
  // rejects the document.
  for (int i = 0; i < 2001; ++i) many.push_back(Entry("m-" + std::to_string(i)));
  const std::string long_prefix(201, 'a');

  struct Case {
    std::string name;
    std::string input;
    std::string want;  // exact message; prefix match when ends with '*'
  };
  // The oversized input is nothing but spaces, yet the size message is expected, so length is
  // checked before the JSON is parsed. Positions in messages count from 1: the blank prefix pushed
  // after m-1 is entry 2. The duplicate case uses " M-1" to show that prefixes are compared after
  // trimming and lowering case. Numeric cases sit just past or well past a bound, such as 100001
  // against 100000, and also pin how numbers are printed, 1e6 as 1e+06.
  const std::vector<Case> cases = {
      {"empty", "", "价目源内容为空"},
      {"too big", std::string(kFeedMaxBytes + 1, ' '), "价目源过大(1048577 字节,上限 1048576),已拒绝"},
      {"not json", "<html>", "价目源不是有效的 JSON:json: invalid character '<' looking for beginning of value*"},
      {"wrong type", R"({"schema":"1"})",
       "价目源不是有效的 JSON:json: cannot unmarshal string into Go struct field Feed.schema of type int"},
      {"schema", with([](Json& d) { d["schema"] = 2; }), "价目源格式版本 2 本版本不认识(支持 1),请升级 Deck 后再更新价目"},
      {"version", with([](Json& d) { d["version"] = "2026-9-30"; }), "价目源版本 \"2026-9-30\" 不是 YYYY-MM-DD 日期"},
      {"impossible date", with([](Json& d) { d["version"] = "2026-02-30"; }),
       "价目源版本 \"2026-02-30\" 不是 YYYY-MM-DD 日期"},
      {"three days ahead", with([](Json& d) { d["version"] = "2026-10-18"; }),
       "价目源版本 2026-10-18 晚于今天太多,疑似日期写错,已拒绝(否则之后的正常更新都会被当成旧版忽略);请联系价目发布方更正"},
      {"no entries", with([](Json& d) { d["entries"] = Json::array(); }), "价目源没有任何条目,已拒绝(避免把价目表清空)"},
      {"too many", with([&](Json& d) { d["entries"] = many; }), "价目源条目过多(2001,上限 2000)"},
      {"fx low", with([](Json& d) { d["fx"] = Json{{"cnyPerUsd", 0.5}}; }), "价目源里的汇率 0.5 不合法"},
      {"fx high", with([](Json& d) { d["fx"] = Json{{"cnyPerUsd", 51}}; }), "价目源里的汇率 51 不合法"},
      {"blank prefix", with([](Json& d) { d["entries"].push_back(Entry("  ")); }), "第 2 条价目的 prefix 为空或过长"},
      {"long prefix", with([&](Json& d) { d["entries"][0]["prefix"] = long_prefix; }), "第 1 条价目的 prefix 为空或过长"},
      {"duplicate", with([](Json& d) { d["entries"].push_back(Entry(" M-1")); }), "价目源里 \"m-1\" 重复"},
      {"tier", with([](Json& d) { d["entries"][0]["tier"] = 10; }), "\"m-1\" 的 tier 应在 0 到 9 之间"},
      {"family", with([](Json& d) { d["entries"][0]["family"] = std::string(41, 'f'); }), "\"m-1\" 的 family 过长"},
      {"status", with([](Json& d) { d["entries"][0]["status"] = "gone"; }), "\"m-1\" 的 status \"gone\" 不认识"},
      {"currency", with([](Json& d) { d["entries"][0]["currency"] = "EUR"; }), "\"m-1\" 的币种 \"EUR\" 不支持"},
      {"input", with([](Json& d) { d["entries"][0]["input"] = -1; }), "m-1 的 input 取值 -1 不合法(应在 0 到 100000 之间)"},
      {"output", with([](Json& d) { d["entries"][0]["output"] = 100001; }),
       "m-1 的 output 取值 100001 不合法(应在 0 到 100000 之间)"},
      {"cacheCreate", with([](Json& d) { d["entries"][0]["cacheCreate"] = 1e6; }),
       "m-1 的 cacheCreate 取值 1e+06 不合法(应在 0 到 100000 之间)"},
      {"cacheRead", with([](Json& d) { d["entries"][0]["cacheRead"] = -0.5; }),
       "m-1 的 cacheRead 取值 -0.5 不合法(应在 0 到 100000 之间)"},
  };
  for (const auto& c : cases) {
    auto r = ParseFeed(c.input);
    // Ends the whole test when a case is accepted, since there would be no error to read below; a
    // wrong message only marks its case as failed and the loop goes on.
    ASSERT_FALSE(r) << c.name;
    // Drops the star and compares only the start, for messages whose tail carries parser detail
    // that this test doesn't fix.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// The other side of the limits: inputs that look doubtful or sit exactly on a bound and must still
// parse.
TEST_F(FeedTest, AcceptedEdges) {
  // Tomorrow is fine; status in any case with spaces; a BOM and trailing text are ignored.
  Json d = Doc("2026-10-16", Json::array({Entry("m-1")}));
  d["entries"][0]["status"] = " Retired ";
  d["unknown"] = true;
  auto r = ParseFeed("\xEF\xBB\xBF" + Text(d) + " trailing");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Entries.size(), 1u);

  Json many = Json::array();
  // Exactly the limit of 2000, the counterpart of the 2001 entries refused above.
  for (int i = 0; i < 2000; ++i) many.push_back(Entry("m-" + std::to_string(i)));
  EXPECT_TRUE(ParseFeed(Text(Doc("2026-10-01", many))));

  // Exactly the size limit parses.
  std::string exact = Text(Doc("2026-10-01", Json::array({Entry("m-1")})));
  // Pads with trailing spaces, which the parser ignores. The subtraction is unsigned, so the
  // document must be shorter than the limit to begin with.
  exact += std::string(kFeedMaxBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kFeedMaxBytes);
  EXPECT_TRUE(ParseFeed(exact));
}

// Follows one feed of three entries into the table. The built-in table has 121 rows; one entry
// replaces a row and two are appended, giving 121 + 2 = 123.
TEST_F(FeedTest, ApplyMergesOverBuiltinRows) {
  Json e1 = Entry("Claude-Opus-5 ", 4, 20);  // replaces row 6 in place, keeps its family
  e1["tier"] = 3;
  Json e2 = Entry("new-model", 2, 8);        // appended, default cache prices
  Json e3 = Entry("yuan-model", 7.2, 14.4);
  e3["currency"] = "元";
  // Read before applying, so the check below proves that one successful apply raises the counter
  // by exactly one.
  const uint64_t gen = Generation();
  auto info = ApplyFeed(Text(Doc("2026-10-01", Json::array({e1, e2, e3}))));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(Generation(), gen + 1);
  EXPECT_TRUE(info->Active);
  EXPECT_EQ(info->Version, "2026-10-01");
  EXPECT_EQ(info->Entries, 3);
  EXPECT_EQ(info->Total, 123);
  EXPECT_FALSE(info->HasFX);

  const auto prefixes = Prefixes();
  ASSERT_EQ(prefixes.size(), 123u);
  // Index 5 is the sixth row: a replaced row keeps its position and its prefix is stored
  // normalised, without the capitals and the trailing space. New rows follow the built-in ones, so
  // the first lands at index 121.
  EXPECT_EQ(prefixes[5], "claude-opus-5");
  EXPECT_EQ(prefixes[121], "new-model");
  EXPECT_EQ(Meta().Version, "2026-10-01");

  auto opus = Resolve("claude-opus-5", "");
  EXPECT_EQ(opus.Source, "feed");
  EXPECT_EQ(opus.price.InputPerMTok, 4);
  // Family kept: the cheaper-alternative search still sees it as anthropic.
  EXPECT_TRUE(CheaperAlternative("claude-opus-5").Found);

  auto fresh = Resolve("new-model", "");
  // The entry gave no cache prices, so they come from its input price of 2: 2 * 1.25 = 2.5 for
  // writing and 2 * 0.1 = 0.2 for reading.
  EXPECT_EQ(fresh.price.CacheCreatePerMTok, 2.5);
  EXPECT_NEAR(fresh.price.CacheReadPerMTok, 0.2, 1e-12);
  // No rate anywhere: 7.2 yuan is one dollar.
  EXPECT_NEAR(Resolve("yuan-model", "").price.InputPerMTok, 1, 1e-12);
  // The feed carried no fx, so applying it leaves the built-in rate in force.
  EXPECT_EQ(CurrentFX().Source, "default");
}

// A feed older than the built-in table, version 2026-09-30, is refused with an error callers can
// recognise through ErrStaleFeed, and the table stays as it was.
TEST_F(FeedTest, VersionRule) {
  auto stale = ApplyFeed(Text(Doc("2026-09-29", Json::array({Entry("m-1")}))));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrStaleFeed()));
  EXPECT_EQ(stale.error().message(), "价目源版本不比当前价目新,已忽略(价目源 2026-09-29,当前 2026-09-30)");
  EXPECT_FALSE(CurrentFeed().Active);
  EXPECT_EQ(CurrentFeed().Total, 121);

  ASSERT_TRUE(ApplyFeed(Text(Doc("2026-09-30", Json::array({Entry("m-1")})))));
  // Each feed merges over the built-in rows alone, and an equal version applies again.
  ASSERT_TRUE(ApplyFeed(Text(Doc("2026-09-30", Json::array({Entry("m-2")})))));
  // The second feed didn't list m-1, so its row is gone and the name falls back instead of keeping
  // the price from the first feed.
  EXPECT_EQ(Resolve("m-1", "").Source, "fallback");
  EXPECT_EQ(Resolve("m-2", "").Source, "feed");
}

// A rate set by the user beats the feed's rate, which beats the built-in one. Prices given in yuan
// are converted on lookup, so a new rate changes them without another apply.
TEST_F(FeedTest, ExchangeRatePrecedence) {
  Json y = Entry("yuan-model", 7, 14);
  y["currency"] = "CNY";
  ASSERT_TRUE(ApplyFeed(
      Text(Doc("2026-10-01", Json::array({y}), Json{{"cnyPerUsd", 7}, {"asOf", "2026-10-01"}, {"note", "n"}}))));
  EXPECT_TRUE(CurrentFeed().HasFX);
  auto fx = CurrentFX();
  EXPECT_EQ(fx.Source, "feed");
  EXPECT_EQ(fx.CNYPerUSD, 7);
  EXPECT_EQ(fx.AsOf, "2026-10-01");
  EXPECT_NEAR(Resolve("yuan-model", "").price.InputPerMTok, 1, 1e-12);
  EXPECT_NEAR(FromUSD("¥", 2), 14, 1e-12);

  Rules rules;
  // Halves the rate from 7 to 3.5, so the same 7 yuan becomes 7 / 3.5 = 2 dollars.
  rules.CNYPerUSD = 3.5;
  ASSERT_TRUE(SetRules(rules));
  fx = CurrentFX();
  EXPECT_EQ(fx.Source, "user");
  EXPECT_EQ(fx.Note, "用户手动设置");
  EXPECT_NEAR(Resolve("yuan-model", "").price.InputPerMTok, 2, 1e-12);

  // The user's rate is still in force here, so 2 dollars become 2 * 3.5 = 7 for the yuan
  // spellings. The dollar spellings and the empty string return the amount unchanged.
  const std::pair<const char*, double> tokens[] = {{"CNY", 7}, {"cny", 7}, {"RMB", 7}, {"rmb", 7}, {"元", 7},
                                                   {"¥", 7},   {"USD", 2}, {"$", 2},   {"", 2},    {"Usd", 2}};
  for (const auto& [tok, want] : tokens) EXPECT_NEAR(FromUSD(tok, 2), want, 1e-12) << tok;
}

TEST_F(FeedTest, DefaultExchangeRate) {
  auto fx = CurrentFX();
  EXPECT_EQ(fx.CNYPerUSD, 7.2);
  EXPECT_EQ(fx.Source, "default");
  EXPECT_EQ(fx.AsOf, "2026-10-13");
  EXPECT_EQ(fx.Note, "内置近似值(量级参照中国外汇交易中心中间价,取整),非实时");
  EXPECT_NEAR(FromUSD("CNY", 1), 7.2, 1e-12);
}

// Walks through refresh outcomes and then through starts that read the cache. Steps share one
// cache path and build on each other, so they can't be reordered freely.
TEST_F(FeedTest, RefreshAndCache) {
  testutil::TempDir dir;
  // The sub directory doesn't exist yet, so the successful refresh has to create it.
  const std::string cache = JoinPath(dir.path(), "sub/pricing-feed.json");

  // With no fetch function, refresh reports an error and carries no info.
  auto none = RefreshFeed({}, nullptr, cache);
  ASSERT_TRUE(none.error);
  EXPECT_FALSE(none.info);
  EXPECT_EQ(none.error->message(), "价目更新通道尚未接入,当前使用内置价目;升级 Deck 可获得最新价目");

  std::string asked;
  FetchFunc failing = [&](std::stop_token, const std::string& url) -> Result<std::string> {
    asked = url;
    return Fail("boom");
  };
  auto failed = RefreshFeed({}, failing, cache);
  EXPECT_EQ(failed.error->message(), "拉取价目更新失败:boom;检查网络或上游代理设置后重试,期间继续使用现有价目");
  // The address is captured inside the fetch function, which proves that refresh asked for FeedURL
  // and not merely that it failed.
  EXPECT_EQ(asked, FeedURL());
  EXPECT_TRUE(IsFeedAddress(asked));

  const std::string body = Text(Doc("2026-10-02", Json::array({Entry("m-1")})));
  FetchFunc ok = [&](std::stop_token, const std::string&) -> Result<std::string> { return body; };
  auto good = RefreshFeed({}, ok, cache);
  ASSERT_FALSE(good.error) << good.error->message();
  EXPECT_EQ(good.info->Version, "2026-10-02");
  // The cache holds the fetched bytes unchanged, not a document written anew from the parsed
  // entries.
  EXPECT_EQ(*ReadFile(cache), body);

  // A cache that cannot be written: the prices are in force anyway.
  const std::string blocked = JoinPath(dir.path(), "file");
  ASSERT_TRUE(WriteTo(blocked, "x"));
  auto no_dir = RefreshFeed({}, ok, JoinPath(blocked, "pricing-feed.json"));
  ASSERT_TRUE(no_dir.error);
  ASSERT_TRUE(no_dir.info);
  EXPECT_TRUE(no_dir.error->message().starts_with("价目已更新,但缓存目录创建失败(下次启动将回到内置价目):"));

  // The cache is applied at start; a stale one is ignored silently.
  ResetForTest();
  SetClockForTest(&clock_);
  ASSERT_TRUE(LoadFeedCache(cache));
  EXPECT_EQ(CurrentFeed().Version, "2026-10-02");
  ResetForTest();
  SetClockForTest(&clock_);
  // Older than the built-in table. Loading still succeeds, but no feed becomes active; a missing
  // file likewise counts as success.
  ASSERT_TRUE(WriteTo(cache, Text(Doc("2026-09-01", Json::array({Entry("m-1")})))));
  EXPECT_TRUE(LoadFeedCache(cache));
  EXPECT_FALSE(CurrentFeed().Active);
  EXPECT_TRUE(LoadFeedCache(JoinPath(dir.path(), "missing.json")));
  ASSERT_TRUE(WriteTo(cache, Text(Doc("2026-10-05", Json::array()))));
  // Removes any backup beside the cache, so the error expected below comes from the invalid file
  // just written. The result is ignored because there may be no backup.
  std::remove((cache + ".bak").c_str());
  auto bad = LoadFeedCache(cache);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "价目缓存无效,使用内置价目:价目源没有任何条目,已拒绝(避免把价目表清空)");
}

}  // namespace
}  // namespace deck::pricing
