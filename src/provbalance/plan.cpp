/*
 * Finds the vendor quota route for a base URL, fetches it with the subscription key and turns the
 * reply into usage windows. CheckPlan first matches the URL against a fixed host table;
 * checkPlanAt then sends the request, maps transport and HTTP failures to messages, and hands a
 * 2xx body to the reader stored in the table entry. The readers share one pattern: decode the
 * fields, check the decoder's bad flag, and only then build windows or report a refusal or shape
 * error. Their windows are sanitized and their IDs numbered before they reach the result, which
 * ToJSON serializes.
 */
#include "provbalance/plan.h"

#include <cmath>
#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "provbalance/decode.h"

namespace deck::provbalance {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kDay = 86400;

std::unexpected<planReadErr> shapeErr() { return std::unexpected(planReadErr{false, ""}); }

// Turns the vendor's text into a refusal, but blank text falls back to the shape error, so a
// refusal built here has something to show.
std::unexpected<planReadErr> vendorOrShape(std::string_view text) {
  std::string t = clip(text);
  if (t.empty()) return shapeErr();
  return std::unexpected(planReadErr{true, t});
}

// Accepts a JSON number or a decimal string, since quota amounts may come as 200 or "200". A null
// pointer, another JSON type or a non-finite value gives nullopt, so callers can do arithmetic on
// the result without checking for NaN.
std::optional<double> anyNumber(const Json* v) {
  if (!v) return std::nullopt;
  std::optional<double> out;
  if (v->is_number()) out = v->get<double>();
  if (v->is_string()) out = parseDecimal(TrimSpace(v->get_ref<const std::string&>()));
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

// Takes a pointer so that the result of member can be passed straight in, null included. An
// unparsable time is treated like a missing one: the window loses its reset time but is still
// reported.
std::optional<Time> rfc3339(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return *t;
}

// Treats an explicit JSON null like an absent key, and a non-object like an empty one. The pointer
// refers into obj, so it must not outlive the parsed document.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string cutRunes(std::string_view s, size_t n) { return clipRunes(s, n); }

// Kimi's fill rule: a window from an object holding a limit and a used or remaining amount.
std::optional<PlanWindow> kimiFill(const Json& o, std::string name, std::string id, int64_t span_secs) {
  auto limit = anyNumber(member(o, "limit"));
  // A limit of zero or less cannot give a percentage, so the window is dropped here, before the
  // division below.
  if (!limit || *limit <= 0) return std::nullopt;
  std::optional<double> used = anyNumber(member(o, "used"));
  if (!used) {
    auto remaining = anyNumber(member(o, "remaining"));
    if (!remaining) return std::nullopt;
    // With limit 200 and remaining 50, used becomes 150 and the window shows 75 percent.
    used = *limit - *remaining;
  }
  PlanWindow w;
  w.ID = std::move(id);
  w.Name = std::move(name);
  w.Used = clampPct(*used / *limit * 100);
  w.SpanSecs = span_secs;
  // The first spelling that holds a parsable time wins; a key with a bad value does not stop the
  // search.
  for (auto key : {"resetTime", "resetAt", "reset_at", "reset_time"}) {
    if (auto t = rfc3339(member(o, key))) {
      w.ResetsAt = *t;
      break;
    }
  }
  return w;
}

// Only an ASCII first letter changes: "speech-2" becomes "Speech-2". The test for values under 128
// also keeps the argument within the range std::toupper accepts; other runes are written back as
// they were.
std::string upperFirst(std::string_view s) {
  if (s.empty()) return "";
  auto r = DecodeRune(s, 0);
  std::string out;
  char32_t c = r.rune;
  if (c < 128) c = static_cast<char32_t>(std::toupper(static_cast<int>(c)));
  AppendRune(out, c);
  return out + std::string(s.substr(r.size));
}

// Built once on first use and shared by reference afterwards. Entries are filled by position, so
// their values must follow the field order of planSource: vendor, hosts, path, bearer, sure, read.
const std::vector<planSource>& planTable() {
  static const std::vector<planSource> table = [] {
    std::vector<planSource> t;
    // Bearer is false here, so the key goes into the Authorization header by itself. Both kinds of
    // base path reach the same quota route, but only one containing /api/coding/ marks the channel
    // as sure.
    t.push_back({"智谱",
                 {"open.bigmodel.cn", "api.z.ai"},
                 [](const URL&) -> std::optional<std::string> { return "/api/monitor/usage/quota/limit"; },
                 false,
                 [](const URL& u) { return Contains(u.path, "/api/coding/"); },
                 readZhipuPlan});
    // The host alone is not enough: without /coding in the path there is no source. That is why
    // sure can simply return true, as it is asked only after the path has matched.
    t.push_back({"Kimi",
                 {"api.kimi.com", "api.kimi.ai"},
                 [](const URL& u) -> std::optional<std::string> {
                   if (!Contains(u.path, "/coding")) return std::nullopt;
                   return "/coding/v1/usages";
                 },
                 true,
                 [](const URL&) { return true; },
                 readKimiPlan});
    t.push_back({"MiniMax",
                 {"api.minimaxi.com", "api.minimax.io"},
                 [](const URL&) -> std::optional<std::string> { return "/v1/token_plan/remains"; },
                 true,
                 nullptr,
                 readMiniMaxPlan});
    t.push_back({"Ollama",
                 {"ollama.com"},
                 [](const URL&) -> std::optional<std::string> { return "/api/balance"; },
                 true,
                 nullptr,
                 readOllamaPlan});
    return t;
  }();
  return table;
}

std::optional<URL> parseBase(std::string_view base_url) {
  std::string text(TrimSpace(base_url));
  if (text.empty()) return std::nullopt;
  if (!Contains(text, "://")) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u || u->Hostname().empty() || u->hasUser) return std::nullopt;
  return *u;
}

// Picks the user's message from the error class. A class not listed here ends in the general
// connection message, so a new one needs its own branch if it should read differently.
std::string planTransportMsg(const fetchErr& e) {
  if (e.Class == "canceled") return "额度窗口查询已取消:如需结果请重新刷新";
  if (e.Class == "toolarge") return "额度接口响应过大(超过 1MB),已放弃解析:暂不支持查询,不影响正常使用";
  if (e.Class == "crosshost") {
    return "额度接口把请求重定向到了其他站点,已拒绝跟随(防止 Key 外泄):暂不支持查询,不影响正常使用";
  }
  if (e.Class == "timeout") return "查询额度窗口超时:请检查网络或上游代理设置后点刷新重试";
  return "无法连接厂商的额度接口:请检查网络或上游代理设置后点刷新重试(不影响正常使用)";
}

// Looks for the vendor's explanation in an error body. A non-empty error.message, or error given
// as a string, takes precedence over message, which takes precedence over msg. A body that is not
// a JSON object, or whose message fields set the decoder's bad flag, yields an empty string and
// the caller leaves out the hint.
std::string vendorSaid(std::string_view body) {
  auto doc = json::Unmarshal(body);
  if (!doc || !doc->is_object()) return "";
  decoder d;
  std::string message = d.str(*doc, "message");
  std::string msg = d.str(*doc, "msg");
  if (d.bad) return "";
  std::string text = message.empty() ? msg : message;
  if (const Json* err = member(*doc, "error")) {
    if (err->is_object()) {
      const Json* m = member(*err, "message");
      if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) text = m->get<std::string>();
    } else if (err->is_string() && !err->get_ref<const std::string&>().empty()) {
      text = err->get<std::string>();
    }
  }
  return clip(text);
}

// Returns nullopt for 200 to 299, which tells the caller to go on and read the body. The 429 text
// leaves out the vendor's words; the other messages add them when there are any.
std::optional<std::string> planStatusMsg(int status, std::string_view body, std::string_view key) {
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string said = vendorSaid(body);
  std::string hint = said.empty() ? "" : "(厂商说明:" + scrub(said, key) + ")";
  if (status == 401 || status == 403) {
    return "这个 Key 没有查询套餐额度的权限,或它不是套餐 Key" + hint +
           ":暂不支持查询,不影响正常使用;如确认是套餐 Key,请到厂商控制台核对";
  }
  if (status == 404) return "厂商的额度接口不存在(HTTP 404)" + hint + ":这是非官方接口,可能已下线,暂不支持查询";
  if (status == 429) return "额度查询过于频繁(HTTP 429):请稍等几分钟再刷新";
  return Sprintf("额度接口返回 HTTP %d%s:请稍后重试,不影响正常使用", status, hint);
}

// nlohmann/json throws exceptions derived from std::exception on type mismatches, for example.
// Catching them here turns a reader's exception into the ordinary shape error instead of letting
// it leave CheckPlan.
std::expected<planRead, planReadErr> safeRead(const planReader& read, std::string_view body, Time now) {
  try {
    return read(body, now);
  } catch (const std::exception&) {
    return shapeErr();
  }
}

// Takes r with Supported, Vendor and Sure already filled in and keeps them on each early return,
// because Visible needs them to decide whether a failure is shown.
PlanResult checkPlanAt(const Context& ctx_in, const HTTPClient* client, const planSource& src,
                       const std::string& quota_url, std::string_view key_in, PlanResult r) {
  std::string key(TrimSpace(key_in));
  if (key.empty()) {
    r.Err = "未填写 API Key,无法查询额度窗口:请先在渠道里填好 Key 再重试";
    return r;
  }
  fetcher f;
  // The 15 second limit applies only when the caller's context has no deadline of its own; an
  // existing one is kept, even if it is longer.
  f.ctx = ctx_in.deadline() ? ctx_in : ctx_in.WithTimeout(15s);
  f.client = guardedClient(client);
  f.key = key;
  f.rawKey = !src.bearer;
  auto got = f.doGet(quota_url);
  if (!got) {
    r.Err = scrub(planTransportMsg(got.error()), key);
    return r;
  }
  // The status is judged before the body is parsed as a plan, so an error page with status 502 is
  // reported as HTTP 502 and not as an unexpected format.
  if (auto msg = planStatusMsg(got->second, got->first, key)) {
    r.Err = *msg;
    return r;
  }
  auto read = safeRead(src.read, got->first, clockNow());
  if (!read) {
    if (read.error().vendor) {
      r.Err = scrub("厂商拒绝了额度查询(" + read.error().msg +
                        "):暂不支持查询,不影响正常使用;如确认是套餐 Key,请到厂商控制台核对",
                    key);
    } else {
      r.Err = "额度接口返回的格式与预期不符(这是厂商未公开的接口,可能已调整):暂不支持查询,不影响正常使用";
    }
    return r;
  }
  r.OK = true;
  r.Plan = cutRunes(TrimSpace(read->plan), 40);
  // Sanitizing must come first: it cuts long IDs and can make two of them equal, and uniqueIDs
  // then numbers the repeats.
  r.Windows = uniqueIDs(sanitizeWindows(std::move(read->windows)));
  return r;
}

}  // namespace

// A success needs at least one window to be shown. A failure is shown only when the base URL was
// sure to be a plan channel, so an ordinary pay-as-you-go channel on the same host does not
// display an error.
bool PlanResult::Visible() const { return Supported && ((OK && !Windows.empty()) || (!OK && Sure)); }

double clampPct(double v) {
  // Comparisons with NaN are false, so without this test NaN would pass through the range check
  // below unchanged.
  if (std::isnan(v)) return 0;
  return v < 0 ? 0 : (v > 100 ? 100 : v);
}

// Collapses runs of whitespace, line breaks included, to single spaces before limiting the text to
// 120 runes, so padding does not use up the limit.
std::string clip(std::string_view text) { return clipRunes(Join(Fields(text), " "), 120); }

// Replaces the key as typed and in its query-escaped and path-escaped forms, since a vendor may
// echo it from a URL. Keys under 6 bytes are left alone: replacing such a short string would also
// hit ordinary words in the message.
std::string scrub(std::string text, std::string_view key) {
  if (key.size() < 6) return text;
  text = ReplaceAll(text, key, "***");
  text = ReplaceAll(text, queryEscape(key), "***");
  return ReplaceAll(text, pathEscape(key), "***");
}

// Tells seconds from milliseconds by size, with the border at 10^12. 1767225600 is read as seconds
// and 1767225600000 as milliseconds; both give the same moment.
Time epochTime(int64_t v) {
  if (v < 1000000000000) return Time::FromUnix(v).Local();
  return Time::FromUnixMilli(v).Local();
}

// Returns the display name and the ID for a span, using the largest unit that divides it evenly.
// Exactly one day stays "24h" because the day branch needs more than kDay, while 48 hours becomes
// "2d". Other positive spans are cut to whole minutes, so 90 minutes 30 seconds gives "90m"; zero
// or less means the span is unknown.
std::pair<std::string, std::string> spanName(std::chrono::seconds span) {
  int64_t s = span.count();
  if (s > kDay && s % kDay == 0) return {Sprintf("%d 天", s / kDay), Sprintf("%dd", s / kDay)};
  if (s >= 3600 && s % 3600 == 0) return {Sprintf("%d 小时", s / 3600), Sprintf("%dh", s / 3600)};
  if (s <= 0) return {"额度", "allowance"};
  return {Sprintf("%d 分钟", s / 60), Sprintf("%dm", s / 60)};
}

// Brings vendor-supplied values within limits fit for display. Implausible values are reset to
// their "unknown" form rather than dropping the window: a reset year outside 2000 to 2200 is
// removed, and a span above 3660 days becomes 0.
std::vector<PlanWindow> sanitizeWindows(std::vector<PlanWindow> windows) {
  for (auto& w : windows) {
    w.Name = cutRunes(Join(Fields(w.Name), " "), 40);
    if (w.Name.empty()) w.Name = "额度";
    if (w.ID.size() > 48) w.ID = std::string(TruncateUTF8(w.ID, 48));
    w.Used = clampPct(w.Used);
    if (w.ResetsAt) {
      int year = w.ResetsAt->Civil().year;
      if (year < 2000 || year > 2200) w.ResetsAt.reset();
    }
    if (w.SpanSecs > 316224000) w.SpanSecs = 0;
    // Amount and Limit are meaningful only as a pair, so one non-finite value clears both.
    if (!std::isfinite(w.Amount) || !std::isfinite(w.Limit)) w.Amount = w.Limit = 0;
    w.Unit = cutRunes(w.Unit, 12);
  }
  return windows;
}

// Keeps at most the first 24 windows and numbers repeated IDs in order: three windows with "5h"
// become "5h", "5h-2" and "5h-3". The count is kept under the ID as it was before the suffix.
std::vector<PlanWindow> uniqueIDs(std::vector<PlanWindow> windows) {
  if (windows.size() > 24) windows.resize(24);
  std::map<std::string, int> seen;
  for (auto& w : windows) {
    if (w.ID.empty()) w.ID = "w";
    int n = ++seen[w.ID];
    if (n > 1) w.ID += "-" + std::to_string(n);
  }
  return windows;
}

std::optional<std::pair<planSource, std::string>> planSourceFor(std::string_view base_url) {
  auto u = parseBase(base_url);
  if (!u || ToLowerASCII(u->scheme) != "https") return std::nullopt;
  // Only the default https port is accepted, whether written out or left off.
  if (!u->Port().empty() && u->Port() != "443") return std::nullopt;
  std::string host = ToLowerASCII(u->Hostname());
  // A fully qualified name may end in a dot; removing it lets "api.minimaxi.com." match the table.
  if (HasSuffix(host, ".")) host.pop_back();
  for (const auto& src : planTable()) {
    for (const auto& h : src.hosts) {
      // Hosts must match exactly, so a subdomain such as eu.ollama.com has no source.
      if (h != host) continue;
      auto path = src.path(*u);
      if (!path) return std::nullopt;
      // The URL is assembled from the table's host and path, not from the user's text, so letter
      // case, port, query and trailing dot do not carry over into the request.
      return std::make_pair(src, "https://" + h + *path);
    }
  }
  return std::nullopt;
}

bool PlanSupported(std::string_view base_url) { return planSourceFor(base_url).has_value(); }

PlanResult CheckPlan(const Context& ctx, const HTTPClient* client, std::string_view base_url, std::string_view key) {
  PlanResult r;
  r.CheckedAt = clockNow();
  auto found = planSourceFor(base_url);
  // An unknown base returns before any request, with Supported false and only the check time set.
  if (!found) return r;
  const auto& [src, quota_url] = *found;
  r.Supported = true;
  r.Vendor = src.vendor;
  // The dereference relies on planSourceFor having just parsed the same text successfully.
  if (src.sure) r.Sure = src.sure(*parseBase(base_url));
  return checkPlanAt(ctx, client, src, quota_url, key, std::move(r));
}

std::expected<planRead, planReadErr> readZhipuPlan(std::string_view body, Time) {
  auto doc = json::Unmarshal(body);
  if (!doc) return shapeErr();
  decoder d;
  const Json& top = d.root(*doc);
  std::optional<bool> success = d.boolean(top, "success");
  std::string msg = d.str(top, "msg");
  const Json* data = d.object(top, "data");
  struct limit {
    std::string type;
    int64_t unit = 0, number = 0, next = 0;
    // Kept optional so that a missing percentage passes through decoding; it is later shown as 0
    // percent used.
    std::optional<double> pct;
  };
  std::string level;
  std::vector<limit> limits;
  if (data) {
    level = d.str(*data, "level");
    if (const Json* list = d.array(*data, "limits")) {
      for (const Json& item : *list) {
        const Json& o = d.element(item);
        limits.push_back({d.str(o, "type"), d.integer(o, "unit").value_or(0), d.integer(o, "number").value_or(0),
                          d.integer(o, "nextResetTime").value_or(0), d.number(o, "percentage")});
      }
    }
  }
  // The flag is checked once after all fields are read, so one field of the wrong type rejects the
  // whole reply instead of giving a partial list.
  if (d.bad) return shapeErr();
  // A missing success field counts as accepted as long as data is there. Missing data, or success
  // false, is a refusal if msg has text and a shape error otherwise.
  if ((success && !*success) || !data) return vendorOrShape(msg);
  planRead out;
  out.plan = level;
  for (const auto& l : limits) {
    PlanWindow w;
    w.Used = l.pct ? clampPct(*l.pct) : 0;
    if (l.next > 0) w.ResetsAt = epochTime(l.next);
    // The type is tested before the unit, so a TIME_LIMIT entry becomes the monthly tool window
    // whatever its unit says.
    if (EqualFold(l.type, "TIME_LIMIT")) {
      w.ID = "mcp-month";
      w.Name = "工具调用 · 月";
      w.Aside = true;
    } else if (l.unit == 3) {
      // A missing or non-positive number falls back to 5 hours, giving "5h" and a span of 18000
      // seconds.
      int64_t hours = l.number > 0 ? l.number : 5;
      std::tie(w.Name, w.ID) = spanName(std::chrono::hours(hours));
      w.SpanSecs = hours * 3600;
    } else if (l.unit == 6) {
      w.ID = "7d";
      w.Name = "7 天";
      w.SpanSecs = 7 * kDay;
    } else {
      w.ID = "allowance";
      w.Name = "额度";
    }
    out.windows.push_back(std::move(w));
  }
  return out;
}

std::expected<planRead, planReadErr> readKimiPlan(std::string_view body, Time) {
  auto doc = json::Unmarshal(body);
  if (!doc) return shapeErr();
  decoder d;
  const Json& top = d.root(*doc);
  const Json* usage = d.object(top, "usage");
  // Holds pointers into doc, which therefore has to stay alive until the loop below is done.
  std::vector<std::pair<const Json*, const Json*>> limits;
  if (const Json* list = d.array(top, "limits")) {
    for (const Json& item : *list) {
      const Json& o = d.element(item);
      limits.emplace_back(d.object(o, "window"), d.object(o, "detail"));
    }
  }
  if (d.bad) return shapeErr();
  planRead out;
  // Stands in for a missing window object, so the lookups below need no null checks; it then
  // yields no duration and no unit.
  static const Json kEmpty = Json::object();
  for (const auto& [window, detail] : limits) {
    const Json& win = window ? *window : kEmpty;
    auto duration = anyNumber(member(win, "duration"));
    int64_t n = duration ? static_cast<int64_t>(std::trunc(*duration)) : 0;
    const Json* unit_v = member(win, "timeUnit");
    std::string unit = unit_v && unit_v->is_string() ? unit_v->get<std::string>() : "";
    // The unit is matched by substring, so "TIME_UNIT_MINUTE" works: duration 300 gives 18000
    // seconds, which spanName calls "5h". An unknown unit leaves the span 0 and the window gets
    // the generic allowance name.
    int64_t span = 0;
    if (Contains(unit, "MINUTE")) span = n * 60;
    else if (Contains(unit, "HOUR")) span = n * 3600;
    else if (Contains(unit, "DAY")) span = n * kDay;
    auto [name, id] = spanName(std::chrono::seconds(span));
    // When there is no detail object, the limit and usage are looked up in the window object
    // itself.
    if (auto w = kimiFill(detail ? *detail : win, name, id, span)) out.windows.push_back(std::move(*w));
  }
  // The top-level usage is reported as the 7 day window and comes after the entries from limits.
  if (usage) {
    if (auto w = kimiFill(*usage, "7 天", "7d", 7 * kDay)) out.windows.push_back(std::move(*w));
  }
  // Unlike the other readers, this one treats a reply without a usable window as a shape error,
  // not as an empty success.
  if (out.windows.empty()) return shapeErr();
  return out;
}

// The count may mean used or remaining, so both readings are compared with the remaining percent.
// Count 20 of 100 with 80 percent remaining fits "used" and returns 20; with 20 percent remaining
// it fits "left" and returns 80. If neither reading is within one point, or the inputs are
// incomplete or out of range, there is no answer.
std::optional<double> miniMaxCount(std::optional<double> count, std::optional<double> total,
                                   std::optional<double> remaining) {
  if (!count || !total || !remaining || *total <= 0 || *count < 0 || *count > *total) return std::nullopt;
  double d1 = std::fabs((*total - *count) / *total * 100 - *remaining);
  double d2 = std::fabs(*count / *total * 100 - *remaining);
  if (std::min(d1, d2) > 1) return std::nullopt;
  return d1 < d2 ? *count : *total - *count;
}

std::expected<planRead, planReadErr> readMiniMaxPlan(std::string_view body, Time) {
  auto doc = json::Unmarshal(body);
  if (!doc) return shapeErr();
  decoder d;
  const Json& top = d.root(*doc);
  const Json* base = d.object(top, "base_resp");
  int64_t code = base ? d.integer(*base, "status_code").value_or(0) : 0;
  std::string status_msg = base ? d.str(*base, "status_msg") : "";
  struct candidate {
    int64_t start = 0, end = 0, status = 0;
    std::optional<double> remaining, total, count;
  };
  struct bucket {
    std::string model;
    candidate interval, weekly;
  };
  std::vector<bucket> buckets;
  // Reads timestamps as numbers and cuts any fraction. A missing one becomes 0, which the checks
  // for values of at least 1 below treat as absent.
  auto epoch = [&](const Json& o, std::string_view key) {
    auto v = d.number(o, key);
    return v ? static_cast<int64_t>(*v) : 0;
  };
  if (const Json* list = d.array(top, "model_remains")) {
    for (const Json& item : *list) {
      const Json& o = d.element(item);
      bucket b;
      b.model = d.str(o, "model_name");
      b.interval = {epoch(o, "start_time"), epoch(o, "end_time"), d.integer(o, "current_interval_status").value_or(0),
                    d.number(o, "current_interval_remaining_percent"), d.number(o, "current_interval_total_count"),
                    d.number(o, "current_interval_usage_count")};
      b.weekly = {epoch(o, "weekly_start_time"), epoch(o, "weekly_end_time"),
                  d.integer(o, "current_weekly_status").value_or(0), d.number(o, "current_weekly_remaining_percent"),
                  d.number(o, "current_weekly_total_count"), d.number(o, "current_weekly_usage_count")};
      buckets.push_back(std::move(b));
    }
  }
  if (d.bad || !base) return shapeErr();
  // The status code is examined only after the shape check. A non-zero code is a refusal if
  // status_msg has text.
  if (code != 0) return vendorOrShape(status_msg);
  planRead out;
  for (const auto& b : buckets) {
    std::string model(TrimSpace(b.model));
    if (model.empty()) continue;
    if (b.interval.status == 3 && b.weekly.status == 3 && b.interval.total && *b.interval.total == 0 &&
        b.weekly.total && *b.weekly.total == 0) {
      continue;
    }
    bool general = EqualFold(model, "general");
    for (int i = 0; i < 2; ++i) {
      bool weekly = i == 1;
      const candidate& c = weekly ? b.weekly : b.interval;
      // Status 3 yields no window. Without a remaining percent a window can be shown only for
      // status 2, which is reported as fully used whatever the percent says.
      if (c.status == 3 || (!c.remaining && c.status != 2)) continue;
      PlanWindow w;
      w.Used = c.status == 2 ? 100 : clampPct(100 - c.remaining.value_or(0));
      int64_t span = 0;
      // The span comes from the bucket's own times when they are in order: 1767225600 to
      // 1767243600 is 18000 seconds, hence "5h". Otherwise a weekly bucket assumes 7 days and an
      // interval stays 0, named as a plain allowance.
      if (c.start >= 1 && c.start < c.end) {
        span = std::chrono::duration_cast<std::chrono::seconds>(epochTime(c.end) - epochTime(c.start)).count();
      } else if (weekly) {
        span = 7 * kDay;
      }
      w.SpanSecs = span;
      if (c.end >= 1) w.ResetsAt = epochTime(c.end);
      if (weekly) {
        w.Name = "7 天";
        w.ID = "7d";
      } else {
        std::tie(w.Name, w.ID) = spanName(std::chrono::seconds(span));
      }
      if (auto used = miniMaxCount(c.count, c.total, c.remaining)) {
        // For status 2 the amount is set to the whole total, so that it agrees with the 100
        // percent above.
        w.Amount = c.status == 2 ? *c.total : *used;
        w.Limit = *c.total;
      }
      // Windows of a specific model carry its name in both label and ID, for example
      // "speech-2:allowance", which keeps them apart from the general ones, and they are marked as
      // side windows.
      if (!general) {
        w.Name = upperFirst(model) + " · " + w.Name;
        w.ID = ToLower(model) + ":" + w.ID;
        w.Aside = true;
      }
      out.windows.push_back(std::move(w));
    }
  }
  return out;
}

std::expected<planRead, planReadErr> readOllamaPlan(std::string_view body, Time) {
  auto doc = json::Unmarshal(body);
  if (!doc) return shapeErr();
  decoder d;
  const Json& top = d.root(*doc);
  const Json* included = d.object(top, "included");
  const Json* period = d.object(top, "period");
  const Json* session = d.object(top, "session");
  const Json* weekly = d.object(top, "weekly");
  const Json* purchased = d.object(top, "purchased");
  std::optional<std::string> from, until;
  if (period) {
    from = d.optStr(*period, "from");
    until = d.optStr(*period, "until");
  }
  // The returned strings are dropped; the calls are there for their effect on d, whose flag is
  // checked next. The value itself is read again later through rfc3339.
  for (const Json* o : {session, weekly}) {
    if (o) d.optStr(*o, "resets_at");
  }
  if (d.bad) return shapeErr();
  planRead out;
  // A reply without included is a success with no windows, even if session or weekly are present.
  if (!included) return out;
  bool aside = false;
  if (purchased) {
    auto bought = anyNumber(member(*purchased, "balance_usd"));
    // A positive purchased balance marks every window of this reply as a side window.
    aside = bought && *bought > 0;
  }
  // Adds a window only when a remaining percent can be read; 40 percent remaining becomes 60
  // percent used.
  auto limited = [&](const Json* o, std::string id, std::string name, int64_t span) {
    if (!o) return;
    auto rp = anyNumber(member(*o, "remaining_percent"));
    if (!rp) return;
    PlanWindow w;
    w.ID = std::move(id);
    w.Name = std::move(name);
    w.SpanSecs = span;
    w.Aside = aside;
    w.Used = clampPct(100 - *rp);
    w.ResetsAt = rfc3339(member(*o, "resets_at"));
    out.windows.push_back(std::move(w));
  };
  limited(session, "session", "会话限额", 0);
  limited(weekly, "7d", "7 天", 7 * kDay);
  auto allowance = anyNumber(member(*included, "allowance_usd"));
  auto balance = anyNumber(member(*included, "balance_usd"));
  if (allowance && balance && *allowance > 0) {
    // A balance above the allowance would give negative use and a negative balance more than the
    // whole, so the result is held between 0 and the allowance. Allowance 20 with balance 5 gives
    // 15 used, or 75 percent.
    double used = std::clamp(*allowance - *balance, 0.0, *allowance);
    PlanWindow w;
    w.ID = "allowance";
    w.Name = "套餐额度";
    w.Unit = "USD";
    w.Amount = used;
    w.Limit = *allowance;
    w.Used = clampPct(used / *allowance * 100);
    w.Aside = aside;
    if (period) {
      // Wraps the strings in JSON values so that rfc3339 can be reused; a missing one becomes JSON
      // null, which it rejects.
      Json u = until ? Json(*until) : Json();
      Json f = from ? Json(*from) : Json();
      auto until_t = rfc3339(&u);
      if (until_t) w.ResetsAt = *until_t;
      auto from_t = rfc3339(&f);
      if (until_t && from_t && *until_t > *from_t) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*until_t - *from_t).count();
        w.SpanSecs = secs;
        double days = static_cast<double>(secs) / kDay;
        // The range covers calendar months of 28 to 31 days with a day to spare on either side. A
        // period of 30 days becomes "month"; other lengths keep the ID "allowance" but still
        // report their span.
        if (days >= 27 && days <= 32) {
          w.ID = "month";
          w.Name = "月度额度";
        }
      }
    }
    out.windows.push_back(std::move(w));
  }
  return out;
}

// Leaves out fields at their default value, so a consumer must read a missing amount, limit or
// spanSecs as 0 and a missing aside as false. An unused allowance of 20 is written with limit but
// without amount. The ordered JSON type keeps the keys in the order they are set here.
Json ToJSON(const PlanWindow& w) {
  Json j = Json::object();
  j["id"] = w.ID;
  j["name"] = w.Name;
  j["used"] = w.Used;
  if (w.ResetsAt) j["resetsAt"] = FormatRFC3339Nano(*w.ResetsAt);
  if (w.SpanSecs != 0) j["spanSecs"] = w.SpanSecs;
  if (w.Aside) j["aside"] = true;
  if (w.Amount != 0) j["amount"] = w.Amount;
  if (w.Limit != 0) j["limit"] = w.Limit;
  if (!w.Unit.empty()) j["unit"] = w.Unit;
  return j;
}

Json ToJSON(const PlanResult& r) {
  Json j = Json::object();
  j["supported"] = r.Supported;
  j["vendor"] = r.Vendor;
  j["sure"] = r.Sure;
  j["unofficial"] = r.Unofficial;
  j["ok"] = r.OK;
  if (!r.Plan.empty()) j["plan"] = r.Plan;
  // Starts as an array so that a result without windows is written as [] and not as null.
  Json ws = Json::array();
  for (const auto& w : r.Windows) ws.push_back(ToJSON(w));
  j["windows"] = ws;
  if (!r.Err.empty()) j["err"] = r.Err;
  j["checkedAt"] = FormatRFC3339Nano(r.CheckedAt);
  return j;
}

}  // namespace deck::provbalance
