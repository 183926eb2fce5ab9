#include "base/time.h"

#include "base/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"

namespace deck {
namespace {

using namespace std::chrono_literals;

using testutil::ScopedTZ;

TEST(TimeTest, ZeroValueIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, CivilRoundTripAcrossCalendarEdges) {
  struct Case {
    CivilTime civil;
    int64_t unix;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},          {{2000, 2, 29, 12, 0, 0, 0}, 951825600},
      {{1969, 12, 31, 23, 59, 59, 0}, -1},    {{2024, 12, 31, 23, 59, 59, 0}, 1735689599},
      {{2100, 3, 1, 0, 0, 0, 0}, 4107542400}, {{1600, 1, 1, 0, 0, 0, 0}, -11676096000},
  };
  for (const auto& c : cases) {
    Time t = Time::FromCivil(c.civil);
    EXPECT_EQ(t.Unix(), c.unix) << c.civil.year << "-" << c.civil.month << "-" << c.civil.day;
    CivilTime back = Time::FromUnix(c.unix).Civil();
    EXPECT_EQ(back.year, c.civil.year);
    EXPECT_EQ(back.month, c.civil.month);
    EXPECT_EQ(back.day, c.civil.day);
    EXPECT_EQ(back.hour, c.civil.hour);
    EXPECT_EQ(back.second, c.civil.second);
  }
  // Out-of-range fields normalise as time.Date does.
  EXPECT_EQ(Time::FromCivil({2023, 13, 1, 0, 0, 0, 0}), Time::FromCivil({2024, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Time::FromCivil({2024, 3, 0, 0, 0, 0, 0}), Time::FromCivil({2024, 2, 29, 0, 0, 0, 0}));
}

TEST(TimeTest, FormatRFC3339AndNano) {
  Time t = Time::FromCivil({2006, 1, 2, 15, 4, 5, 0});
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05Z");

  Time frac = Time::FromCivil({2006, 1, 2, 15, 4, 5, 120000000});
  EXPECT_EQ(FormatRFC3339(frac), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(frac), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 999999999)), "1970-01-01T00:00:00.999999999Z");

  // The same instant shown in other offsets.
  EXPECT_EQ(FormatRFC3339(t.WithOffset(8 * 3600)), "2006-01-02T23:04:05+08:00");
  EXPECT_EQ(FormatRFC3339(t.WithOffset(-(7 * 3600))), "2006-01-02T08:04:05-07:00");
  EXPECT_EQ(FormatRFC3339(t.WithOffset(5 * 3600 + 45 * 60)), "2006-01-02T20:49:05+05:45");
  EXPECT_EQ(FormatRFC3339Nano(frac.WithOffset(-(9 * 3600 + 30 * 60))), "2006-01-02T05:34:05.12-09:30");
  EXPECT_EQ(t.WithOffset(3600), t);
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02t15:04:05z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0},
      {"2006-01-02T23:04:05+08:00", 1136214245, 0, 8 * 3600},
      {"2006-01-02T08:04:05.000000001-07:00", 1136214245, 1, -7 * 3600},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  // Round trip keeps the offset and the fraction.
  for (std::string s : {"2026-07-04T09:08:07.0605+05:30", "1999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
}

TEST(TimeTest, ParseRFC3339Rejects) {
  const std::string bad[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",   // no zone
      "2006-01-02 15:04:05Z",  // space separator
      "2006-1-02T15:04:05Z",
      "06-01-02T15:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-02-29T15:04:05Z",  // not a leap year
      "2006-04-31T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",
      "2006-01-02T15:04:05.Z",  // dot without digits
      "2006-01-02T15:04:05.1234567891Z",
      "2006-01-02T15:04:05+0800",
      "2006-01-02T15:04:05+08",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+08:60",
      "2006-01-02T15:04:05Zjunk",
      "2006-01-02T15:04:05ZZ",
      "2006-01-02T15:04:05 Z",
      "+2006-01-02T15:04:05Z",
  };
  for (const auto& s : bad) {
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t.has_value()) << s;
    EXPECT_TRUE(t.error().message().starts_with("parsing time " + Quote(s) + ": ")) << t.error().message();
  }
  EXPECT_EQ(ParseRFC3339("2006-13-02T15:04:05Z").error().message(),
            "parsing time \"2006-13-02T15:04:05Z\": month out of range");
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time t = Time::FromUnix(100, 900000000);
  Time later = t + 200ms;
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 100000000);
  EXPECT_EQ(later - t, 200ms);
  EXPECT_EQ((t - 1s).Unix(), 99);
  EXPECT_EQ((t - 1950ms), Time::FromUnix(98, 950000000));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  EXPECT_LT(t, later);
  Time moved = t;
  moved += 1h;
  moved -= 1h;
  EXPECT_EQ(moved, t);
  // Offsets survive arithmetic and do not take part in comparison.
  EXPECT_EQ((t.WithOffset(3600) + 1s).Offset(), 3600);
  EXPECT_TRUE(t.WithOffset(3600).Equal(t));
  // Differences too large for nanoseconds saturate instead of wrapping.
  EXPECT_EQ(Time::FromUnix(0) - Time(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time() - Time::FromUnix(0), std::chrono::nanoseconds::min());
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnixMilli(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999000000);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 250ms);
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
  EXPECT_EQ(Time::FromSys(sys).UnixMilli(), 1700000000250);
}

TEST(TimeTest, NowIsCloseToSystemClockAndLocal) {
  ScopedTZ tz("XST-3");
  auto before = std::chrono::system_clock::now();
  Time now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(now.ToSys(), before);
  EXPECT_LE(now.ToSys(), after);
  EXPECT_EQ(now.Offset(), 3 * 3600);
  EXPECT_EQ(SystemClock().Now().Offset(), 3 * 3600);
}

// The zone is asked once a second, but a change of TZ counts at once.
TEST(TimeTest, ZoneChangeWithinTheSameSecondIsSeen) {
  const Time at = Time::FromUnix(1700000000);
  {
    ScopedTZ tz("XST-3");
    EXPECT_EQ(at.Local().Offset(), 3 * 3600);
  }
  {
    ScopedTZ tz("YST+5");
    EXPECT_EQ(at.Local().Offset(), -5 * 3600);
    EXPECT_EQ(Now().Offset(), -5 * 3600);
  }
}

TEST(TimeTest, LocalUsesZoneOfThatInstant) {
  // A zone with summer time: +01:00 in winter, +02:00 from the last Sunday in March.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Time winter = Time::FromCivil({2024, 1, 15, 12, 0, 0, 0});
  Time summer = Time::FromCivil({2024, 7, 15, 12, 0, 0, 0});
  EXPECT_EQ(winter.Local().Offset(), 3600);
  EXPECT_EQ(summer.Local().Offset(), 7200);
  EXPECT_EQ(FormatRFC3339(summer.Local()), "2024-07-15T14:00:00+02:00");
  EXPECT_EQ(summer.Local().UTC().Offset(), 0);
  EXPECT_EQ(StampLocal(summer), "20240715-140000");
  EXPECT_EQ(StampUTC(summer.Local()), "20240715T120000Z");
}

TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {150ms, "150ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3723s, "1h2m3s"},
      {2h, "2h0m0s"},
      {-1min, "-1m0s"},
      {-1500ns, "-1.5\u00b5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParseAccepts) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"150ms", 150ms},
      {"1.5s", 1500ms},
      {"-2m", -2min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.0000000001s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
  // Every formatted duration parses back to itself.
  const std::chrono::nanoseconds samples[] = {1ns, 1500ns, 150ms, 90s, 3723s + 5ms, -2h};
  for (auto d : samples) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
}

TEST(DurationTest, ParseRejects) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1d\xFF", "time: unknown unit \"d\\xff\" in duration \"1d\\xff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"--1s", "time: invalid duration \"--1s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock(Time::FromUnix(1000));
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), Time::FromUnix(1000));
  EXPECT_EQ(as_clock.Now(), Time::FromUnix(1000));
  clock.Advance(1500ms);
  EXPECT_EQ(as_clock.Now(), Time::FromUnix(1001, 500000000));
  clock.Set(Time::FromUnix(5));
  EXPECT_EQ(as_clock.Now(), Time::FromUnix(5));
}

TEST(FakeClockTest, ConcurrentAdvancesAreNotLost) {
  FakeClock clock(Time::FromUnix(0));
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&clock] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ms);
        (void)clock.Now();
      }
    }));
  }
  for (auto& f : workers) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(clock.Now(), Time::FromUnix(4));
}

}  // namespace
}  // namespace deck
