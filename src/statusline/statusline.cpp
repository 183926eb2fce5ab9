/*
 * Builds the status line from the agent's JSON input and a cached quota, and handles the files
 * behind it. A streaming parser reduces the input to three facts, and Render joins them with what
 * balanceSegment makes of the cache. The cache is stored as JSON, and its fingerprint ties it to
 * one base address and key, so a cache from another source shows nothing and counts as stale.
 * NeedsRefresh decides whether the cache is too old, and ClaimRefresh takes a lease file for a
 * refresh. Times are nanoseconds since the Unix epoch, with kZeroTime standing for never.
 */
#include "statusline/statusline.h"

#include <fcntl.h>
// SHA256_Init and its kin skip the EVP layer's start-up (see source.cpp).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace deck::statusline {

namespace {

using json = nlohmann::ordered_json;

constexpr int64_t kSecond = 1000000000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  // A result that does not fit buf is printed again at its exact size: n leaves out the closing
  // NUL, hence the extra byte that resize then drops.
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads the three members the line needs as the parser meets them, so a
// document cut off or broken later still yields what came before.
class InputSax : public nlohmann::json_sax<json> {
 public:
  explicit InputSax(Input& in) : in_(in) {}

  bool null() override {
    if (At("context_window", "used_percentage")) in_.UsedPercentage.reset();
    return Done();
  }
  bool boolean(bool) override { return Done(); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t& v) override {
    if (At("model", "id")) in_.ModelID = v;
    if (At("model", "display_name")) in_.ModelDisplayName = v;
    return Done();
  }
  bool binary(binary_t&) override { return Done(); }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{true, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    // The frame is popped first, so closing the outermost value leaves the stack empty and Done
    // stops the parser before any text that follows.
    return Done();
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{false, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return Done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::string key;
  };
  // True only two objects deep, with these very keys: in {"model":{"id":"x"}} the stack holds
  // "model" and "id" when x arrives. An id nested deeper or inside an array does not match.
  bool At(std::string_view outer, std::string_view inner) const {
    return stack_.size() == 2 && stack_[0].object && stack_[1].object && stack_[0].key == outer &&
           stack_[1].key == inner;
  }
  bool Number(double v) {
    if (At("context_window", "used_percentage")) in_.UsedPercentage = v;
    return Done();
  }
  // One value only: once the top-level value is complete, stop.
  bool Done() const { return !stack_.empty(); }

  Input& in_;
  std::vector<Frame> stack_;
};

int64_t NowFromFileTime(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
}

std::string ReadSmallFile(const std::string& path, bool* missing = nullptr) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = (errno == ENOENT);
    return {};
  }
  std::string out;
  char buf[16384];
  while (out.size() < (8u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double Float(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Display DefaultDisplay() {
  Display d;
  d.Type = "USD";
  d.QuotaPerUnit = 500000;
  return d;
}

std::array<unsigned char, 32> Sha256Of(std::string_view data) {
  std::array<unsigned char, 32> out{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(out.data(), &c);
  return out;
}

std::string Source::Fingerprint() const {
  // Without both parts there is no source to name, and the empty result makes balanceSegment show
  // nothing.
  if (BaseURL.empty() || APIKey.empty()) return {};
  std::string data = BaseURL;
  // The NUL keeps the parts apart; without it "ab" with "c" and "a" with "bc" would hash alike.
  data.push_back('\0');
  data += APIKey;
  const auto digest = Sha256Of(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Input ParseInputText(std::string_view text) {
  Input in;
  InputSax sax(in);
  (void)json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  return in;
}

Input ParseInput(int fd) {
  std::string data;
  char buf[65536];
  bool eof = false;
  while (data.size() < kMaxInput) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxInput - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // Entered only when kMaxInput was reached before the end of the input. The rest is read and
  // thrown away, so that a writer on a pipe can finish instead of blocking or meeting a closed
  // pipe.
  while (!eof) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  return ParseInputText(data);
}

Labels LabelsFor(std::string_view language) {
  if (Lower(language).starts_with("en")) return Labels{"ctx", "balance", "low — top up", "key rejected"};
  return Labels{"上下文", "余额", "余额不足,请续费", "密钥失效"};
}

std::string compactInt(int64_t n) {
  if (n > 999999) return Format("%.1fM", static_cast<double>(n) / 1000000.0);
  if (n < 1000) return std::to_string(n);
  return Format("%.1fK", static_cast<double>(n) / 1000.0);
}

// With 500000 units per dollar a quota of 250000 is 0.5: $0.50, or ¥3.55 at a rate of 7.1. A CNY
// rate that is not positive is replaced by 7.3, and a custom currency lacking a rate or symbol
// falls back to dollars.
std::string FormatQuota(int64_t quota, const Display& d) {
  const std::string type = Lower(d.Type);
  if (d.QuotaPerUnit <= 0 || type == "tokens") return compactInt(quota);
  const double value = static_cast<double>(quota) / d.QuotaPerUnit;
  if (type == "cny") return Format("¥%.2f", value * (d.USDRate > 0 ? d.USDRate : 7.3));
  if (type == "custom" && d.CustomRate > 0 && !d.CustomSymbol.empty()) {
    return d.CustomSymbol + Format("%.2f", value * d.CustomRate);
  }
  return Format("$%.2f", value);
}

std::vector<std::string> balanceSegment(const std::optional<Cache>& cache, std::string_view fingerprint,
                                        int64_t now, const Labels& labels) {
  if (fingerprint.empty() || !cache || cache->Fingerprint != fingerprint || cache->State == kStateUnsupported) {
    return {};
  }
  // Comes before the age check, so a rejected key is shown however old the balance is.
  if (cache->State == kStateAuth) return {labels.Balance + " — (" + labels.Rejected + ")"};
  // Age is taken from BalanceAt, since a failed refresh moves UpdatedAt but keeps the old balance.
  // At exactly 900 seconds the amount is still shown.
  if (cache->BalanceAt == kZeroTime || now - cache->BalanceAt > 900 * kSecond) return {labels.Balance + " —"};
  std::vector<std::string> out{labels.Balance + " " + FormatQuota(cache->Remaining, cache->display)};
  const Display& d = cache->display;
  // The threshold is one unit before any exchange rate: 250000 of 500000 is 0.5 and warns,
  // whatever currency is displayed.
  if (d.QuotaPerUnit > 0 && Lower(d.Type) != "tokens" && static_cast<double>(cache->Remaining) / d.QuotaPerUnit < 1) {
    out.push_back("⚠ " + labels.Low);
  }
  return out;
}

std::string Render(const Input& in, const std::optional<Cache>& cache, std::string_view fingerprint, int64_t now,
                   const Labels& labels) {
  std::vector<std::string> parts;
  if (!Blank(in.ModelDisplayName)) {
    parts.push_back(in.ModelDisplayName);
  } else if (!Blank(in.ModelID)) {
    parts.push_back(in.ModelID);
  }
  if (in.UsedPercentage) {
    // llround has no defined result beyond the range of long long, hence the limit of 9e18, just
    // below 2^63. 12.5 gives 13. NaN is not below zero, so it takes the upper bound.
    const double pct = *in.UsedPercentage;
    // Halves away from zero; a value no integer holds is shown at its bound.
    long long whole = std::isfinite(pct) && std::fabs(pct) < 9e18 ? std::llround(pct) : (pct < 0 ? INT64_MIN : INT64_MAX);
    parts.push_back(labels.Context + " " + std::to_string(whole) + "%");
  }
  for (auto& s : balanceSegment(cache, fingerprint, now, labels)) parts.push_back(std::move(s));
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += " · ";
    line += parts[i];
  }
  return line;
}

std::string FormatTime(int64_t unix_nanos) {
  if (unix_nanos == kZeroTime) return "0001-01-01T00:00:00Z";
  int64_t secs = unix_nanos / kSecond;
  int64_t frac = unix_nanos % kSecond;
  // Division truncates towards zero, so times before 1970 need a borrow: -1500000000 splits into
  // -1 and -500000000, corrected to -2 and 500000000.
  if (frac < 0) {
    frac += kSecond;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                static_cast<int>((off / 60) % 60));
  return out + zone;
}

std::optional<int64_t> ParseTime(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // 20 characters is the shortest form, ending in Z, and checking that first lets the fixed
  // positions be read without further bounds checks.
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  size_t at = 19;
  int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // Digits past the ninth are skipped, not rounded; fewer are scaled up afterwards, so .5
      // becomes 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[at] - '0');
        ++n;
      }
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, om)) return std::nullopt;
    // Local time is ahead of UTC for a positive offset, so it is subtracted below: 12:00+05:30 is
    // 06:30 UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const int y = year - (mon <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end. An era is 400 years or
  // 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01, y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(mon + (mon > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  // 9000000000 seconds are 9e18 nanoseconds, which still fit int64_t, so the multiplication below
  // cannot overflow. The text 0001-01-01T00:00:00Z falls outside and comes back as kZeroTime,
  // matching FormatTime.
  const int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // Nothing this far back is a real refresh: it reads as never.
  if (secs < -9000000000LL || secs > 9000000000LL) return kZeroTime;
  return secs * kSecond + frac;
}

std::string EncodeCache(const Cache& c) {
  json d = json::object();
  d["type"] = c.display.Type;
  d["quotaPerUnit"] = c.display.QuotaPerUnit;
  d["usdRate"] = c.display.USDRate;
  d["customRate"] = c.display.CustomRate;
  d["customSymbol"] = c.display.CustomSymbol;
  json j = json::object();
  j["fingerprint"] = c.Fingerprint;
  j["state"] = c.State;
  j["updatedAt"] = FormatTime(c.UpdatedAt);
  j["balanceAt"] = FormatTime(c.BalanceAt);
  j["remaining"] = c.Remaining;
  j["display"] = std::move(d);
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  // With replace, invalid UTF-8, which Detail could carry, is substituted; the default handler
  // would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Strict about times and the balance, lenient about the rest. An absent or null time or balance
// keeps its default, but one of the wrong kind rejects the whole cache, even 5.0 for remaining; a
// wrong display member just reads as 0 or empty.
std::optional<Cache> DecodeCache(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Cache c;
  c.Fingerprint = Str(j, "fingerprint");
  c.State = Str(j, "state");
  c.Detail = Str(j, "detail");
  for (auto [key, field] : {std::pair{"updatedAt", &c.UpdatedAt}, std::pair{"balanceAt", &c.BalanceAt}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    auto t = ParseTime(it->get<std::string>());
    if (!t) return std::nullopt;
    *field = *t;
  }
  if (auto it = j.find("remaining"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    c.Remaining = it->get<int64_t>();
  }
  if (auto it = j.find("display"); it != j.end() && it->is_object()) {
    c.display.Type = Str(*it, "type");
    c.display.QuotaPerUnit = Float(*it, "quotaPerUnit");
    c.display.USDRate = Float(*it, "usdRate");
    c.display.CustomRate = Float(*it, "customRate");
    c.display.CustomSymbol = Str(*it, "customSymbol");
  }
  return c;
}

std::optional<Cache> LoadCache(const std::string& path) {
  bool missing = false;
  std::string data = ReadSmallFile(path, &missing);
  if (missing) return std::nullopt;
  return DecodeCache(data);
}

bool NeedsRefresh(const std::optional<Cache>& cache, std::string_view fingerprint, int64_t now) {
  if (!cache || cache->Fingerprint != fingerprint) return true;
  // A rejected key or an unsupported relay waits an hour between tries, other states a minute. The
  // count runs from UpdatedAt, which a failed refresh moves too, so a failure is not retried at
  // each redraw.
  const int64_t allowed = (cache->State == kStateAuth || cache->State == kStateUnsupported) ? 3600 : 60;
  return now - cache->UpdatedAt >= allowed * kSecond;
}

// Returns true to the caller that may start the refresh. The file's modification time holds the
// moment of the claim, and a lease younger than max_age_nanos turns the caller away, as does
// failing to create the directory or the file.
bool ClaimRefresh(const std::string& lease_path, int64_t now, int64_t max_age_nanos) {
  struct stat st {};
  if (::stat(lease_path.c_str(), &st) == 0) {
    if (now - NowFromFileTime(st) < max_age_nanos) return false;
    (void)::unlink(lease_path.c_str());
  }
  if (auto slash = lease_path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = lease_path.substr(0, slash);
    for (size_t at = 1; at <= dir.size(); ++at) {
      if (at == dir.size() || dir[at] == '/') {
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
      }
    }
  }
  // O_EXCL makes the open fail if another process has created the lease since the check.
  int fd = ::open(lease_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // The file is stamped with the caller's now, so the next claim compares times from the same
  // clock instead of the file system's.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now / kSecond);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(now % kSecond);
  (void)::utimensat(AT_FDCWD, lease_path.c_str(), times, 0);
  return true;
}

std::string statuslineCachePath(const std::string& data_dir) { return data_dir + "/statusline-cache.json"; }
std::string statuslineLeasePath(const std::string& data_dir) { return data_dir + "/statusline-refresh.lease"; }

}  // namespace deck::statusline
