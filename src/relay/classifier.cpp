#include "relay/classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"

#include <nlohmann/json.hpp>

// The keyword table is assembled in routing_data_blob.cpp.
extern "C" const char deck_relay_routing_data_begin[];
extern "C" const char deck_relay_routing_data_end[];

namespace deck::relay {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr size_t kBodyWordsLimit = 8192;
constexpr size_t kSessionKeyLimit = 128;
constexpr nanoseconds kMaxWait = 192h;

struct Compiled {
  routingData data;
  std::unique_ptr<RE2> quota, credit, pace, model, safety, context;
};

Result<std::unique_ptr<RE2>> CompileList(std::string_view name, const std::vector<std::string>& frags) {
  std::string pattern = frags.empty() ? "$^" : "(?i)" + Join(frags, "|");
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return Fail(Sprintf("relay: routing_data.json %s: %s", name, re->error()));
  return re;
}

Result<std::unique_ptr<Compiled>> Build() {
  auto data = ParseRoutingData(EmbeddedRoutingData());
  if (!data) return Fail(data.error());
  auto c = std::make_unique<Compiled>();
  c->data = std::move(*data);
  struct Slot {
    std::string_view name;
    const std::vector<std::string>* frags;
    std::unique_ptr<RE2>* out;
  };
  const std::array<Slot, 6> slots{{
      {"quotaExhausted", &c->data.QuotaExhausted, &c->quota},
      {"outOfCredit", &c->data.OutOfCredit, &c->credit},
      {"ratePace", &c->data.RatePace, &c->pace},
      {"modelUnserved", &c->data.ModelUnserved, &c->model},
      {"safetyRefusal", &c->data.SafetyRefusal, &c->safety},
      {"contextOverflow", &c->data.ContextOverflow, &c->context},
  }};
  for (const auto& s : slots) {
    auto re = CompileList(s.name, *s.frags);
    if (!re) return Fail(re.error());
    *s.out = std::move(*re);
  }
  return c;
}

const Result<std::unique_ptr<Compiled>>& Loaded() {
  static const Result<std::unique_ptr<Compiled>> loaded = Build();
  return loaded;
}

const Compiled& Tables() {
  const auto& loaded = Loaded();
  if (!loaded) {
    // Only reachable when the start-up check was skipped: a broken table must
    // not classify every failure as something it is not.
    std::fprintf(stderr, "%s\n", loaded.error().what());
    std::abort();
  }
  return **loaded;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string StatusMessage(std::string_view head, int status, std::string_view tail) {
  std::string out(head);
  out += std::to_string(status);
  out += tail;
  return out;
}

Failure Make(std::string_view kind, std::string_view scope, bool sw, nanoseconds ra, std::string msg) {
  Failure f;
  f.Kind = std::string(kind);
  f.Scope = std::string(scope);
  f.Switch = sw;
  f.RetryAfter = ra;
  f.Message = std::move(msg);
  return f;
}

std::optional<nanoseconds> HeaderWait(const platform::http::Header& headers, std::string_view name,
                                      const Time& now) {
  std::string raw = headers.Get(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  return parseWait(v, now);
}

// A server's own Retry-After is the only header that may rest a channel early
// on a 5xx: x-ratelimit-reset* headers are informational, sent with ordinary
// answers too, and would otherwise open a channel on its first server error.
nanoseconds ServerRetryAfter(const platform::http::Header* headers, const Time& now) {
  if (!headers) return nanoseconds{0};
  auto w = HeaderWait(*headers, "retry-after", now);
  if (!w) return nanoseconds{0};
  return std::min(*w, kMaxWait);
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A small cursor over the date text; every reader fails by returning false.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t k = 0; k < N; ++k) {
      if (s.substr(i, names[k].size()) == names[k]) {
        i += names[k].size();
        if (index) *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
  bool Done() const { return i == s.size(); }
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<Time> MakeDate(int year, int month, int day, int h, int m, int s) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int dim = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > dim || h > 23 || m > 59 || s > 59) return std::nullopt;
  CivilTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = h;
  c.minute = m;
  c.second = s;
  return Time::FromCivil(c, 0);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<Time> ParseIMF(std::string_view v) {
  Cursor c{v};
  int mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!c.OneOf(kShortDays) || !c.Lit(", ") || !c.Digits(2, day) || !c.Lit(" ") || !c.OneOf(kMonths, &mon) ||
      !c.Lit(" ") || !c.Digits(4, year) || !c.Lit(" ") || !c.Clock(h, m, s) || !c.Lit(" GMT") || !c.Done())
    return std::nullopt;
  return MakeDate(year, mon + 1, day, h, m, s);
}

// "Monday, 02-Jan-06 15:04:05 GMT"; a zone abbreviation other than GMT/UTC
// is taken as UTC, which is what such senders mean in practice.
std::optional<Time> ParseRFC850(std::string_view v) {
  Cursor c{v};
  int mon = 0, day = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!c.OneOf(kLongDays) || !c.Lit(", ") || !c.Digits(2, day) || !c.Lit("-") || !c.OneOf(kMonths, &mon) ||
      !c.Lit("-") || !c.Digits(2, yy) || !c.Lit(" ") || !c.Clock(h, m, s) || !c.Lit(" "))
    return std::nullopt;
  std::string_view zone = v.substr(c.i);
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char ch : zone) {
    if (ch < 'A' || ch > 'Z') return std::nullopt;
  }
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeDate(year, mon + 1, day, h, m, s);
}

// "Mon Jan _2 15:04:05 2006"
std::optional<Time> ParseAsctime(std::string_view v) {
  Cursor c{v};
  int mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!c.OneOf(kShortDays) || !c.Lit(" ") || !c.OneOf(kMonths, &mon) || !c.Lit(" ")) return std::nullopt;
  if (c.Lit(" ")) {
    if (!c.Digits(1, day)) return std::nullopt;
  } else if (!c.Digits(2, day)) {
    return std::nullopt;
  }
  if (!c.Lit(" ") || !c.Clock(h, m, s) || !c.Lit(" ") || !c.Digits(4, year) || !c.Done()) return std::nullopt;
  return MakeDate(year, mon + 1, day, h, m, s);
}

// Go's strconv.ParseFloat as far as wait headers need it: nullopt when the
// text is not a number at all, a non-finite value when it is out of range.
std::optional<double> ParseNumber(std::string_view v) {
  if (v.empty()) return std::nullopt;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  if (p != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = HUGE_VAL;
  else if (ec != std::errc()) return std::nullopt;
  return neg ? -d : d;
}

}  // namespace

std::string_view EmbeddedRoutingData() {
  return std::string_view(deck_relay_routing_data_begin,
                          static_cast<size_t>(deck_relay_routing_data_end - deck_relay_routing_data_begin));
}

Result<routingData> ParseRoutingData(std::string_view text) {
  auto doc = json::Unmarshal(text);
  auto fail = [](std::string_view why) {
    return Fail(Sprintf("relay: routing_data.json 解析失败: %v", why));
  };
  if (!doc) return fail(doc.error().message());
  if (!doc->is_object()) return fail("json: cannot unmarshal into a routing table: not an object");
  routingData d;
  struct Field {
    const char* key;
    std::vector<std::string>* out;
  };
  const std::array<Field, 8> fields{{
      {"quotaExhausted", &d.QuotaExhausted},
      {"outOfCredit", &d.OutOfCredit},
      {"ratePace", &d.RatePace},
      {"modelUnserved", &d.ModelUnserved},
      {"safetyRefusal", &d.SafetyRefusal},
      {"contextOverflow", &d.ContextOverflow},
      {"retryAfterHeaders", &d.RetryAfterHeaders},
      {"sessionHeaders", &d.SessionHeaders},
  }};
  for (const auto& f : fields) {
    auto it = doc->find(f.key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_array())
      return fail(Sprintf("json: cannot unmarshal %s into Go struct field routingData.%s of type []string",
                          it->type_name(), f.key));
    for (const auto& v : *it) {
      if (!v.is_string())
        return fail(Sprintf("json: cannot unmarshal %s into Go struct field routingData.%s of type string",
                            v.type_name(), f.key));
      f.out->push_back(v.get<std::string>());
    }
  }
  return d;
}

Result<void> InitClassifier() {
  const auto& loaded = Loaded();
  if (!loaded) return Fail(loaded.error());
  return {};
}

std::string shortErr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '?') {
      out += text[i++];
      continue;
    }
    out += "?…";
    ++i;
    while (i < text.size()) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
          c == '<' || c == '>' || c == ')')
        break;
      ++i;
    }
  }
  if (RuneCount(out) <= 100) return out;
  size_t pos = 0;
  for (int n = 0; n < 100; ++n) pos += std::max<size_t>(1, DecodeRune(out, pos).size);
  return out.substr(0, pos) + "…";
}

std::string bodyWords(std::string_view body) {
  std::string_view head = TruncateUTF8(body, kBodyWordsLimit);
  if (head.find("\\u") == std::string_view::npos) return std::string(head);
  auto parsed = json::ParseValue(head);
  if (!parsed) return std::string(head);
  std::string out(head);
  std::vector<const json::Value*> stack{&*parsed};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      out += '\n';
      out += v->text();
    } else if (v->is_array()) {
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->value);
    }
  }
  return out;
}

std::optional<Time> parseHTTPDate(std::string_view value) {
  if (auto t = ParseIMF(value)) return t;
  if (auto t = ParseRFC850(value)) return t;
  return ParseAsctime(value);
}

std::optional<nanoseconds> parseWait(std::string_view value, const Time& now) {
  if (auto f = ParseNumber(value)) {
    double v = *f;
    if (!std::isfinite(v) || v < 0 || v > 1e12) return std::nullopt;
    if (v <= 1e9) return nanoseconds(static_cast<int64_t>(v * 1e9));
    nanoseconds d = Time::FromUnix(static_cast<int64_t>(v)).Sub(now);
    if (d < nanoseconds{0}) return std::nullopt;
    return d;
  }
  if (auto d = ParseDuration(value)) {
    if (*d < nanoseconds{0}) return std::nullopt;
    return *d;
  }
  if (auto t = parseHTTPDate(value)) {
    nanoseconds d = t->Sub(now);
    if (d < nanoseconds{0}) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

nanoseconds RetryAfterOf(const platform::http::Header* headers, const Time& now) {
  if (!headers) return nanoseconds{0};
  nanoseconds best{0};
  for (const auto& name : Tables().data.RetryAfterHeaders) {
    if (auto w = HeaderWait(*headers, name, now); w && *w > best) best = *w;
  }
  return std::min(best, kMaxWait);
}

std::string SessionKeyFromHeader(const platform::http::Header* headers) {
  if (!headers) return {};
  for (const auto& name : Tables().data.SessionHeaders) {
    std::string raw = headers->Get(name);
    std::string_view v = TrimSpace(raw);
    if (!v.empty()) return std::string(TruncateUTF8(v, kSessionKeyLimit));
  }
  return {};
}

Failure Classify(int status, const platform::http::Header* headers, std::string_view body,
                 const Error* transport_err, const Time& now) {
  if (transport_err) {
    return Make(kKindTransport, kScopeEndpoint, true, nanoseconds{0},
                "连不上这个渠道（" + shortErr(transport_err->message()) + "）：请检查网络与渠道地址，稍后会自动重试");
  }
  if (status >= 1 && status <= 399) return Failure{};

  const Compiled& t = Tables();
  const nanoseconds ra = RetryAfterOf(headers, now);
  const std::string words = bodyWords(body);
  const bool q = Matches(*t.quota, words);
  const bool c = Matches(*t.credit, words);
  const bool r = Matches(*t.pace, words);
  const bool f = status >= 400 && status <= 499;

  if (f && status != 429 && !r && Matches(*t.context, words))
    return Make(kKindContextOverflow, "", false, nanoseconds{0},
                "对话超出了模型的上下文长度：请压缩或新开对话，换渠道不会有帮助");
  if (f && status != 429 && !q && !c && Matches(*t.safety, words))
    return Make(kKindSafetyRefusal, "", false, nanoseconds{0},
                "上游的安全策略拒绝了这次请求内容：渠道本身没问题，请调整提问后重试");
  auto credit = [&] {
    return Make(kKindOutOfCredit, kScopeKey, true, ra,
                "这把密钥的余额不足：请充值或添加备用密钥，约半小时后自动重试");
  };
  auto rate = [&] {
    return Make(kKindRateLimited, kScopeKey, true, ra,
                "触发了上游限流：这把密钥先休息一会儿，期间改走备用密钥或其他渠道");
  };
  if (status == 402) return credit();
  if (f && q && status != 401)
    return Make(kKindQuotaExhausted, kScopeKey, true, ra,
                "这把密钥的额度已用完：到重置时间或充值后自动恢复，也可以添加备用密钥");
  if (f && c && status != 401) return credit();
  if (status == 429) return rate();
  if (f && r) return rate();
  if (f && Matches(*t.model, words) &&
      (status == 400 || status == 401 || status == 403 || status == 404 || status == 410 || status == 422))
    return Make(kKindModelUnserved, kScopeModel, true, nanoseconds{0},
                "这个渠道没有开通所请求的模型：已改走其他渠道，请到渠道页确认模型权限");
  if (status == 401 || status == 403)
    return Make(kKindAuthRejected, kScopeKey, true, ra, "这把密钥被上游拒绝（失效或无权限）：请到渠道页更换密钥");
  if (status >= 500 || status == 408)
    return Make(kKindServerError, kScopeEndpoint, true, ServerRetryAfter(headers, now),
                StatusMessage("上游服务暂时不可用（HTTP ", status, "）：稍后会自动重试"));
  return Make(kKindRequestFault, "", false, nanoseconds{0},
              StatusMessage("请求本身被上游拒绝（HTTP ", status, "）：换渠道不会有帮助，请检查请求内容"));
}

}  // namespace deck::relay
