#include "promoter/promoter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::promoter {
namespace {

// The hub account as a test sets it up.
struct FakeBilling : BillingClient {
  Result<HubUser> user = HubUser{"HUBCODE"};
  Result<AffiliateStats> stats = AffiliateStats{3, 12.5, 2.25};
  mutable int calls = 0;
  Result<HubUser> GetUserInfo(const Context&) const override {
    ++calls;
    return user;
  }
  Result<AffiliateStats> GetAffiliateStats(const Context&) const override { return stats; }
};

struct FakeReferrer : ReferrerClient {
  Result<ReferrerState> state = ReferrerState{false, std::nullopt};
  // The answer to the empty-code probe and to real codes.
  Result<void> probe = Fail(Error::Typed(PlatformStatusError{400, "invalid_request", "bad request"}));
  Result<void> bind = {};
  mutable std::vector<std::string> codes;
  Result<void> BindReferrer(const Context&, std::string_view code) const override {
    codes.emplace_back(code);
    return code.empty() ? probe : bind;
  }
  Result<ReferrerState> GetReferrerState(const Context&) const override { return state; }
};

Error statusErr(int status, std::string code) {
  return Error("get wrapped", Error::Typed(PlatformStatusError{status, std::move(code), "platform says no"}));
}

struct Fixture {
  testutil::TempDir tmp{"promoter"};
  std::shared_ptr<FakeBilling> hub = std::make_shared<FakeBilling>();
  bool hubBuilds = true;
  std::shared_ptr<Cache> cache = NewCache(tmp.path());
  std::unique_ptr<Service> svc = NewService(
      [this]() -> Result<std::shared_ptr<const BillingClient>> {
        if (!hubBuilds) return Fail(Error("user token not configured"));
        return std::shared_ptr<const BillingClient>(hub);
      },
      cache);
  std::string file() const { return JoinPath(tmp.path(), "promoter-cache.json"); }
};

TEST(PromoterShareLink, LandingPageAndEmptyCode) {
  EXPECT_EQ(GenerateShareLink(""), "");
  EXPECT_EQ(GenerateShareLink("ab_1"), LandingPage() + "?ref=ab_1");
  EXPECT_TRUE(LandingPage().ends_with("/deck"));
}

// The sources in order: platform, hub, the needs-login marker.
TEST(PromoterGetInfo, SourcesInOrder) {
  struct Case {
    std::string name;
    bool source;  // a referral source is installed
    Result<std::optional<PlatformReferral>> platform;
    bool hubBuilds;
    Result<HubUser> hubUser;
    std::string wantCode, wantCurrency, wantErr;
    bool wantNeedsLogin, recorded, hubAsked;
  };
  const Result<std::optional<PlatformReferral>> signedOut = Fail(ErrNotSignedIn());
  const Result<std::optional<PlatformReferral>> platformCode = std::optional(PlatformReferral{"PLAT", 9, 88.5});
  const Result<std::optional<PlatformReferral>> noRecord = std::optional<PlatformReferral>();
  const Result<std::optional<PlatformReferral>> netDown = Fail(Error("无法连接到平台计费服务"));
  const Result<HubUser> hubFails = Fail(Error("Hub 返回错误: no"));
  Case cases[] = {
      {"platform code", true, platformCode, true, HubUser{"HUBCODE"}, "PLAT", "CNY", "", false, true, false},
      {"signed out, hub code", true, signedOut, true, HubUser{"HUBCODE"}, "HUBCODE", "USD", "", false, true, true},
      {"no record, hub code", true, noRecord, true, HubUser{"HUBCODE"}, "HUBCODE", "USD", "", false, true, true},
      {"signed out, hub fails", true, signedOut, true, hubFails, "", "", "", true, false, true},
      {"signed out, no hub client", true, signedOut, false, HubUser{"X"}, "", "", "", true, false, false},
      {"signed out, hub without code", true, signedOut, true, HubUser{""}, "", "", "", true, false, true},
      {"platform down, hub without code", true, netDown, true, HubUser{""}, "", "", "get referral: 无法连接到平台计费服务",
       false, false, true},
      {"platform down, hub code", true, netDown, true, HubUser{"HUBCODE"}, "HUBCODE", "USD", "", false, true, true},
      {"no source, hub fails", false, noRecord, true, hubFails, "", "", "get user info: Hub 返回错误: no", false, false,
       true},
      {"no source, no client", false, noRecord, false, HubUser{""}, "", "",
       "billing client: user token not configured", false, false, false},
      {"no source, hub without code", false, noRecord, true, HubUser{""}, "", "USD", "", false, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.hubBuilds = c.hubBuilds;
    f.hub->user = c.hubUser;
    if (c.source) {
      auto answer = c.platform;
      f.svc->SetReferralSource([answer](const Context&) { return answer; });
    }
    auto got = f.svc->GetInfo(Context());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->AffCode, c.wantCode) << c.name;
      EXPECT_EQ(got->Currency, c.wantCurrency) << c.name;
      EXPECT_EQ(got->NeedsLogin, c.wantNeedsLogin) << c.name;
      EXPECT_EQ(got->ShareLink, GenerateShareLink(c.wantCode)) << c.name;
      if (c.wantNeedsLogin) {
        EXPECT_EQ(bind::detail::Encode(*got), bind::detail::Encode(NeedsLoginMarker())) << c.name;
      }
    }
    EXPECT_EQ(f.cache->Info().has_value(), c.recorded) << c.name;
    EXPECT_EQ(Exists(f.file()), c.recorded) << c.name;
    EXPECT_EQ(f.hub->calls > 0, c.hubAsked) << c.name;
  }
}

TEST(PromoterGetInfo, FiguresOfEachSource) {
  Fixture f;
  auto hub = f.svc->GetInfo(Context());
  ASSERT_TRUE(hub);
  EXPECT_EQ(bind::detail::Encode(*hub), (Json{{"aff_code", "HUBCODE"},
                              {"share_link", GenerateShareLink("HUBCODE")},
                              {"gateway_url", ""},
                              {"total_referrals", 3},
                              {"total_earned", 12.5},
                              {"pending_earned", 2.25},
                              {"stats_unavailable", false},
                              {"currency", "USD"},
                              {"needs_login", false}}));
  f.svc->SetReferralSource([](const Context&) -> Result<std::optional<PlatformReferral>> {
    return std::optional(PlatformReferral{"PLAT", 9, 88.5});
  });
  auto plat = f.svc->GetInfo(Context());
  ASSERT_TRUE(plat);
  EXPECT_EQ(plat->TotalReferrals, 9);
  EXPECT_EQ(plat->TotalEarned, 88.5);
  EXPECT_EQ(plat->PendingEarned, 0);
  EXPECT_EQ(plat->Currency, "CNY");
}

TEST(PromoterGetInfo, CachedSnapshotOnFailureAndMissingStatsNotRecorded) {
  Fixture f;
  ASSERT_TRUE(f.svc->GetInfo(Context()));
  const Json saved = bind::detail::Encode(*f.cache->Info());

  // The hub's statistics fail: the code is still shown, the cache keeps the old figures.
  f.hub->stats = Fail(Error("get affiliate stats: down"));
  auto partial = f.svc->GetInfo(Context());
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->StatsUnavailable);
  EXPECT_EQ(partial->AffCode, "HUBCODE");
  EXPECT_EQ(partial->TotalEarned, 0);
  EXPECT_EQ(partial->TotalReferrals, 0);
  EXPECT_EQ(bind::detail::Encode(*f.cache->Info()), saved);

  // Both sources fail: the cached snapshot, not the error.
  f.svc->SetReferralSource(
      [](const Context&) -> Result<std::optional<PlatformReferral>> { return Fail(Error("network down")); });
  f.hub->user = Fail(Error("hub down"));
  auto cached = f.svc->GetInfo(Context());
  ASSERT_TRUE(cached);
  EXPECT_EQ(bind::detail::Encode(*cached), saved);
  // Nobody signed in and the hub down: still the last good figures, not "sign in".
  f.svc->SetReferralSource(
      [](const Context&) -> Result<std::optional<PlatformReferral>> { return Fail(ErrNotSignedIn()); });
  auto outage = f.svc->GetInfo(Context());
  ASSERT_TRUE(outage);
  EXPECT_EQ(bind::detail::Encode(*outage), saved);
  // No hub set up at all: "sign in", even with a snapshot in the cache.
  f.hubBuilds = false;
  auto noHub = f.svc->GetInfo(Context());
  ASSERT_TRUE(noHub);
  EXPECT_TRUE(noHub->NeedsLogin);
  // A fresh start serves it from the file.
  auto again = NewService([] { return Result<std::shared_ptr<const BillingClient>>(Fail(Error("no client"))); },
                          NewCache(f.tmp.path()));
  auto fromFile = again->GetInfo(Context());
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(bind::detail::Encode(*fromFile), saved);
}

TEST(PromoterCache, HistoryEntriesAndTheirCap) {
  testutil::TempDir tmp("promoter");
  Time clock = Time::FromUnix(1'700'000'000);
  Cache c(JoinPath(tmp.path(), "promoter-cache.json"), [&] { return clock; });
  c.Record(std::nullopt);
  EXPECT_FALSE(c.Info());
  PromoterInfo p;
  p.TotalEarned = 10;
  c.Record(p);
  EXPECT_TRUE(c.History().empty()) << "the first snapshot adds no entry";
  c.Record(p);
  EXPECT_TRUE(c.History().empty()) << "the same total adds no entry";
  clock += std::chrono::minutes(1);
  p.TotalEarned = 12.5;
  c.Record(p);
  ASSERT_EQ(c.History().size(), 1u);
  EXPECT_EQ(c.History()[0].TotalEarned, 12.5);
  EXPECT_EQ(c.History()[0].Delta, 2.5);
  EXPECT_EQ(c.History()[0].Timestamp, clock);
  p.TotalEarned = std::nan("");
  c.Record(p);
  c.Record(p);
  EXPECT_EQ(c.History().size(), 3u) << "a value that is not a number always differs";
  for (int i = 0; i < 600; ++i) {
    p.TotalEarned = 100 + i;
    c.Record(p);
  }
  auto h = c.History();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.back().TotalEarned, 699);
  EXPECT_EQ(h.front().TotalEarned, 200);
}

TEST(PromoterCache, FileFormatRoundTripAndDamage) {
  testutil::TempDir tmp("promoter");
  const std::string path = JoinPath(tmp.path(), "sub/promoter-cache.json");
  // History times are written in the local zone with its offset.
  testutil::ScopedTZ zone("CST-8");
  Time clock = Time::FromUnix(1'700'000'000);
  Cache c(path, [&] { return clock; });
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(*ReadFile(path), "{\n  \"info\": null,\n  \"history\": null\n}");
  PromoterInfo p;
  p.AffCode = "A&B";
  p.TotalEarned = 1;
  c.Record(p);
  p.TotalEarned = 3;
  c.Record(p);
  ASSERT_TRUE(c.Save());
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  auto j = json::Unmarshal(*ReadFile(path));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["info"]["aff_code"], "A&B");
  ASSERT_EQ((*j)["history"].size(), 1u);
  EXPECT_EQ((*j)["history"][0]["delta"], 2);
  EXPECT_EQ((*j)["history"][0]["timestamp"], "2023-11-15T06:13:20+08:00");

  Cache back(path);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(bind::detail::Encode(*back.Info()), bind::detail::Encode(*c.Info()));
  ASSERT_EQ(back.History().size(), 1u);
  EXPECT_EQ(back.History()[0].Timestamp, clock);

  // A damaged file: Load says so, NewCache starts empty, the next save replaces it.
  ASSERT_TRUE(atomicfile::WriteFile(path, "{oops", 0600));
  auto bad = back.Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse promoter cache: ")) << bad.error().message();
  auto fresh = NewCache(ParentDir(path));
  EXPECT_FALSE(fresh->Info());
  ASSERT_TRUE(fresh->Save());
  EXPECT_TRUE(json::Unmarshal(*ReadFile(path)));
  // A missing file is no error and changes nothing.
  Cache none(JoinPath(tmp.path(), "none.json"));
  EXPECT_TRUE(none.Load());
}

TEST(PromoterReferrer, StatusReasons) {
  const Time now = Time::FromUnix(1'700'000'000);
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    std::string name;
    bool factory, factoryFails;
    Result<ReferrerState> state;
    Result<void> probe;
    bool eligible;
    std::string reason;
    int days;
  };
  const Result<void> open = Fail(statusErr(400, ""));
  const Result<void> closed = Fail(statusErr(404, ""));
  auto created = [&](std::chrono::nanoseconds ago) { return ReferrerState{false, now - ago}; };
  Case cases[] = {
      {"no factory", false, false, created(hours(1)), open, false, "signed_out", 0},
      {"factory fails", true, true, created(hours(1)), open, false, "signed_out", 0},
      {"state fails", true, false, Fail(Error("get account: down")), open, false, "error", 0},
      {"already set", true, false, ReferrerState{true, now}, open, false, "already_set", 0},
      {"no creation time", true, false, ReferrerState{false, std::nullopt}, open, false, "window_closed", 0},
      {"zero creation time", true, false, ReferrerState{false, Time()}, open, false, "window_closed", 0},
      {"seven days ago", true, false, created(hours(24 * 7)), open, false, "window_closed", 0},
      {"binding closed", true, false, created(hours(1)), closed, false, "unavailable", 0},
      {"probe succeeds", true, false, created(hours(1)), Result<void>{}, false, "unavailable", 0},
      {"created now", true, false, created(hours(0)), open, true, "", 7},
      {"6d23h left", true, false, created(hours(1)), open, true, "", 7},
      {"created 6d23h ago", true, false, created(hours(24 * 6 + 23)), open, true, "", 1},
      {"one minute left", true, false, created(hours(24 * 7) - minutes(1)), open, true, "", 1},
      {"two days left", true, false, created(hours(24 * 5)), open, true, "", 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.svc->SetClock([now] { return now; });
    auto ref = std::make_shared<FakeReferrer>();
    ref->state = c.state;
    ref->probe = c.probe;
    if (c.factory) {
      const bool fails = c.factoryFails;
      f.svc->SetReferrerClient([ref, fails]() -> Result<std::shared_ptr<const ReferrerClient>> {
        if (fails) return Fail(ErrNotSignedIn());
        return std::shared_ptr<const ReferrerClient>(ref);
      });
    }
    ReferrerStatus st = f.svc->ReferrerStatus(Context());
    EXPECT_EQ(st.Eligible, c.eligible) << c.name;
    EXPECT_EQ(st.Reason, c.reason) << c.name;
    EXPECT_EQ(st.DaysLeft, c.days) << c.name;
  }
}

TEST(PromoterReferrer, ProbeKeptAnHourWhenClosedAndForeverWhenOpen) {
  Fixture f;
  Time now = Time::FromUnix(1'700'000'000);
  f.svc->SetClock([&] { return now; });
  auto ref = std::make_shared<FakeReferrer>();
  ref->state = ReferrerState{false, now};
  ref->probe = Fail(statusErr(403, ""));
  auto factory = [ref] { return Result<std::shared_ptr<const ReferrerClient>>(ref); };
  f.svc->SetReferrerClient(factory);
  EXPECT_EQ(f.svc->ReferrerStatus(Context()).Reason, "unavailable");
  EXPECT_EQ(ref->codes, std::vector<std::string>{""}) << "the probe sends an empty code";
  now += std::chrono::minutes(59);
  ref->probe = Fail(statusErr(400, ""));
  EXPECT_EQ(f.svc->ReferrerStatus(Context()).Reason, "unavailable");
  EXPECT_EQ(ref->codes.size(), 1u) << "no new probe within the hour";
  now += std::chrono::minutes(2);
  EXPECT_TRUE(f.svc->ReferrerStatus(Context()).Eligible);
  EXPECT_EQ(ref->codes.size(), 2u);
  ref->probe = Fail(statusErr(404, ""));
  now += std::chrono::hours(5);
  ref->state = ReferrerState{false, now};
  EXPECT_TRUE(f.svc->ReferrerStatus(Context()).Eligible);
  EXPECT_EQ(ref->codes.size(), 2u) << "an open binding is never probed again";

  // Installing a factory forgets when a closed binding was last probed.
  Fixture g;
  g.svc->SetClock([&] { return now; });
  auto ref2 = std::make_shared<FakeReferrer>();
  ref2->state = ReferrerState{false, now};
  ref2->probe = Fail(statusErr(404, ""));
  auto factory2 = [ref2] { return Result<std::shared_ptr<const ReferrerClient>>(ref2); };
  g.svc->SetReferrerClient(factory2);
  EXPECT_EQ(g.svc->ReferrerStatus(Context()).Reason, "unavailable");
  g.svc->SetReferrerClient(factory2);
  EXPECT_EQ(g.svc->ReferrerStatus(Context()).Reason, "unavailable");
  EXPECT_EQ(ref2->codes.size(), 2u);
}

TEST(PromoterReferrer, BindReasons) {
  struct Case {
    std::string code;
    Result<void> answer;
    std::string wantSent;  // "" when nothing may be sent
    bool bound;
    std::string reason, err;
  };
  Case cases[] = {
      {"a.b", {}, "", false, "invalid", ""},
      {std::string(33, 'a'), {}, "", false, "invalid", ""},
      {"   ", {}, "", false, "invalid", ""},
      {"  Ab_9-x ", {}, "Ab_9-x", true, "", ""},
      {std::string(32, 'z'), {}, std::string(32, 'z'), true, "", ""},
      {"c", Fail(statusErr(409, "self_referral")), "c", false, "self", ""},
      {"c", Fail(statusErr(400, "invalid_request")), "c", false, "invalid", ""},
      {"c", Fail(statusErr(409, "mutual_referral")), "c", false, "mutual", ""},
      {"c", Fail(statusErr(404, "aff_code_not_found")), "c", false, "not_found", ""},
      {"c", Fail(statusErr(403, "bind_window_closed")), "c", false, "window_closed", ""},
      {"c", Fail(statusErr(409, "referrer_already_set")), "c", false, "already_set", ""},
      {"c", Fail(statusErr(404, "")), "c", false, "unavailable", ""},
      {"c", Fail(statusErr(404, "gone")), "c", false, "", "get wrapped"},
      {"c", Fail(statusErr(401, "expired")), "c", false, "signed_out", ""},
      {"c", Fail(statusErr(500, "")), "c", false, "", "get wrapped"},
      {"c", Fail(Error("无法连接到平台计费服务，请检查网络: refused")), "c", false, "",
       "无法连接到平台计费服务，请检查网络: refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ref = std::make_shared<FakeReferrer>();
    ref->bind = c.answer;
    f.svc->SetReferrerClient([ref] { return Result<std::shared_ptr<const ReferrerClient>>(ref); });
    auto got = f.svc->BindReferrer(Context(), c.code);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.code;
      EXPECT_EQ(got.error().message(), c.err) << c.code;
    } else {
      ASSERT_TRUE(got) << c.code;
      EXPECT_EQ(got->Bound, c.bound) << c.code;
      EXPECT_EQ(got->Reason, c.reason) << c.code;
    }
    if (c.wantSent.empty()) {
      EXPECT_TRUE(ref->codes.empty()) << c.code;
    } else {
      EXPECT_EQ(ref->codes, std::vector<std::string>{c.wantSent}) << c.code;
    }
  }
  // Nobody signed in.
  Fixture f;
  auto out = f.svc->BindReferrer(Context(), "code");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Reason, "signed_out");
}

}  // namespace
}  // namespace deck::promoter
