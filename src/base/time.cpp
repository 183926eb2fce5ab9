#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/fmt.h"

namespace deck {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Shift the year to start in March so the leap day is the last day.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

int32_t SystemOffsetAt(int64_t unix_sec) {
  // The C library looks the zone up under a lock of its own, and a request asks
  // the time many times over: each thread keeps the last second's answer, as
  // long as TZ says the same.
  struct Cached {
    int64_t sec = INT64_MIN;
    std::string tz;
    bool has_tz = false;
    int32_t offset = 0;
  };
  thread_local Cached cached;
  const char* tz = std::getenv("TZ");
  if (cached.sec == unix_sec && cached.has_tz == (tz != nullptr) && (!tz || cached.tz == tz)) return cached.offset;
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  cached.sec = unix_sec;
  cached.has_tz = tz != nullptr;
  cached.tz = tz ? tz : "";
  cached.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return cached.offset;
}

void AppendWithFraction(std::string& out, const Time& t, bool with_fraction) {
  CivilTime c = t.Civil();
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (with_fraction && c.nanosecond != 0) {
    char frac[9];
    int64_t ns = c.nanosecond;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  int32_t off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds of an offset are not representable here and are dropped.
  int32_t minutes = off / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

std::string FormatWithFraction(const Time& t, bool with_fraction) {
  std::string out;
  out.reserve(36);
  AppendWithFraction(out, t, with_fraction);
  return out;
}

// Reads exactly n digits at s[pos]; false if any is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Go's time package quotes inputs in its errors with \x escapes for anything
// outside printable ASCII.
std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixMilli(int64_t msec) {
  return FromUnix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1'000'000);
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::FromCivil(const CivilTime& c, int32_t offset_seconds) {
  int64_t month0 = static_cast<int64_t>(c.month) - 1;
  int64_t year = c.year + FloorDiv(month0, 12);
  int month = static_cast<int>(FloorMod(month0, 12)) + 1;
  int64_t days = DaysFromCivil(year, month, 1) + (static_cast<int64_t>(c.day) - 1);
  int64_t secs = days * kSecondsPerDay + static_cast<int64_t>(c.hour) * 3600 +
                 static_cast<int64_t>(c.minute) * 60 + c.second - offset_seconds;
  Time t = FromUnix(secs, c.nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

int64_t Time::UnixNano() const {
  __int128 v = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

std::chrono::system_clock::time_point Time::ToSys() const {
  auto d = std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

CivilTime Time::Civil() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  CivilTime c;
  int64_t year;
  CivilFromDays(days, year, c.month, c.day);
  c.year = static_cast<int>(year);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Local() const { return WithOffset(SystemOffsetAt(sec_)); }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  Time t = FromUnix(sec_ + ns / kNanosPerSecond, static_cast<int64_t>(nsec_) + ns % kNanosPerSecond);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  __int128 v = static_cast<__int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (v > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(v));
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now()).Local(); }

std::string FormatRFC3339(const Time& t) { return FormatWithFraction(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return FormatWithFraction(t, true); }
void AppendRFC3339Nano(std::string& out, const Time& t) { AppendWithFraction(out, t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("parsing time %q: %s", s, why)); };
  const std::string_view kShape = "not in the form 2006-01-02T15:04:05Z07:00";
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return fail(kShape);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail("fraction has more than 9 digits");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail("missing digits after the decimal point");
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  if (pos >= s.size()) return fail("missing time zone offset");
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return fail(kShape);
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(kShape);
  }
  if (pos != s.size()) return fail(Sprintf("extra text %q", s.substr(pos)));

  CivilTime c{year, month, day, hour, minute, second, nanos};
  return Time::FromCivil(c, offset);
}

std::string StampLocal(const Time& t) {
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return StampUTC(t);
  std::string out;
  AppendPadded(out, tm.tm_year + 1900LL, 4);
  AppendPadded(out, tm.tm_mon + 1, 2);
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back('-');
  AppendPadded(out, tm.tm_hour, 2);
  AppendPadded(out, tm.tm_min, 2);
  AppendPadded(out, tm.tm_sec, 2);
  return out;
}

std::string StampUTC(const Time& t) {
  CivilTime c = t.UTC().Civil();
  std::string out;
  AppendPadded(out, c.year, 4);
  AppendPadded(out, c.month, 2);
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  AppendPadded(out, c.minute, 2);
  AppendPadded(out, c.second, 2);
  out.push_back('Z');
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteTimeText(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    // Integer part; must fit below 2^63.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what a uint64 can hold cannot change the result.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (saturated) continue;
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (frac > (kLimit - 1) / 10 || next > kLimit) {
          saturated = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalid();

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Fail("time: missing unit in duration " + QuoteTimeText(orig));
    std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);

    uint64_t unit;
    if (unit_name == "ns")
      unit = 1;
    else if (unit_name == "us" || unit_name == "\u00b5s" || unit_name == "\u03bcs")
      unit = 1'000;
    else if (unit_name == "ms")
      unit = 1'000'000;
    else if (unit_name == "s")
      unit = 1'000'000'000;
    else if (unit_name == "m")
      unit = 60'000'000'000;
    else if (unit_name == "h")
      unit = 3'600'000'000'000;
    else {
      return Fail("time: unknown unit " + QuoteTimeText(unit_name) + " in duration " + QuoteTimeText(orig));
    }

    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = ~u + 1;
  if (u == 0) return "0s";

  // Built right to left: unit, then the number with its fraction.
  std::string rev;
  auto put_fraction = [&](int digits) {
    bool printed = false;
    for (int i = 0; i < digits; ++i) {
      auto digit = static_cast<char>('0' + u % 10);
      printed = printed || digit != '0';
      if (printed) rev.push_back(digit);
      u /= 10;
    }
    if (printed) rev.push_back('.');
  };
  auto put_int = [&](uint64_t v) {
    do {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  };

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int digits;
    if (u < 1'000) {
      digits = 0;
      rev = "sn";
    } else if (u < 1'000'000) {
      digits = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte-wise
    } else {
      digits = 6;
      rev = "sm";
    }
    put_fraction(digits);
    put_int(u);
  } else {
    rev.push_back('s');
    put_fraction(9);
    put_int(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        put_int(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

const Clock& SystemClock() {
  struct System final : Clock {
    Time Now() const override { return deck::Now(); }
  };
  static const System clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace deck
