// Instants, RFC 3339 text, durations and an injectable clock, with the
// semantics of Go's time package so stored timestamps and duration texts read
// the same as the files and messages they interoperate with.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck {

// Civil fields of a Time in its own UTC offset.
struct CivilTime {
  int year = 1;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
};

// A UTC instant with nanosecond precision plus the UTC offset it is shown in.
// Comparison looks at the instant only: the same moment in two offsets is
// equal. A default Time is Go's zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;

  // Seconds and nanoseconds since the Unix epoch (nsec may be out of range;
  // it is normalised), shown in UTC.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The instant named by civil fields in the given offset (fields may be
  // out of range and are normalised, as time.Date).
  static Time FromCivil(const CivilTime& c, int32_t offset_seconds = 0);

  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  // Saturates outside the years 1678-2262 that fit int64 nanoseconds.
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  bool IsZero() const;
  std::chrono::system_clock::time_point ToSys() const;
  CivilTime Civil() const;

  // Same instant shown in UTC, in the system zone (for that instant), or
  // with a fixed offset.
  Time UTC() const { return WithOffset(0); }
  Time Local() const;
  Time WithOffset(int32_t offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturated to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend Time operator+(const Time& t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(const Time& t, std::chrono::nanoseconds d) { return t.Add(-d); }
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b) { return a.Sub(b); }
  Time& operator+=(std::chrono::nanoseconds d) { return *this = Add(d); }
  Time& operator-=(std::chrono::nanoseconds d) { return *this = Add(-d); }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// The current instant in the system zone (as Go's time.Now).
Time Now();

// "2006-01-02T15:04:05Z07:00": "Z" for offset 0, "+08:00" otherwise.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with the fraction of a second, trailing zeros trimmed and
// no dot when it is zero.
std::string FormatRFC3339Nano(const Time& t);
// FormatRFC3339Nano's text appended to out, for writers that build a larger text.
void AppendRFC3339Nano(std::string& out, const Time& t);
// Either form; 1-9 fraction digits; "Z", "z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view s);

// "YYYYMMDD-HHMMSS" in the system zone (TZ respected), for file names.
std::string StampLocal(const Time& t);
// "YYYYMMDDTHHMMSSZ".
std::string StampUTC(const Time& t);

// Go's time.ParseDuration: "1h30m", "150ms", "1.5s", "-2m"; units ns, us,
// µs, ms, s, m, h. FormatDuration (its inverse) is declared in base/fmt.h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A source of the current time, passed to code that needs one so tests can
// control it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The process-wide real clock.
const Clock& SystemClock();

// A clock that moves only when told to; safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000)) : now_(start) {}

  // Clock
  Time Now() const override;

  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace deck
