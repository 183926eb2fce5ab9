// The remote price feed: validation, merging over the built-in rows, the
// cached copy in the data folder, and the dollar-yuan rate.
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "pricing/godecode.h"
#include "pricing/state.h"

namespace deck::pricing {

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

constexpr double kMaxPrice = 100000;
constexpr size_t kMaxPrefix = 200;
constexpr size_t kMaxFamily = 40;
constexpr std::chrono::hours kMaxAhead{48};
constexpr std::string_view kDefaultFeedHost = "releases.kavra-deck.com";

std::mutex g_feed_mu;  // serialises feed application

std::atomic<const Clock*> g_clock{nullptr};

std::mutex g_settings_mu;  // host and fetch function
std::string g_feed_host;   // empty: default
FetchFunc g_fetch;

bool validPrice(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxPrice; }

// "YYYY-MM-DD" naming a real calendar date.
std::optional<Time> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int max_day = m == 2 && leap ? 29 : kDays[m - 1];
  if (d > max_day) return std::nullopt;
  return Time::FromCivil(CivilTime{y, m, d, 0, 0, 0, 0}, 0);
}

std::optional<int> parseStatus(std::string_view s) {
  const std::string t = ToLower(TrimSpace(s));
  if (t.empty() || t == "active") return kActive;
  if (t == "legacy") return kLegacy;
  if (t == "retired") return kRetired;
  return std::nullopt;
}

Result<FeedEntry> decodeEntry(const Json& v) {
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go struct field Feed.entries of type pricing.FeedEntry", KindText(v)));
  ObjectDecoder d(v, "Feed.entries");
  FeedEntry e;
  Result<void> r;
  if (!(r = d.String("prefix", e.Prefix))) return Fail(r.error());
  if (!(r = d.String("family", e.Family))) return Fail(r.error());
  if (!(r = d.Int("tier", e.Tier))) return Fail(r.error());
  if (!(r = d.String("status", e.Status))) return Fail(r.error());
  if (!(r = d.String("currency", e.Currency))) return Fail(r.error());
  if (!(r = d.Float("input", e.Input))) return Fail(r.error());
  if (!(r = d.Float("output", e.Output))) return Fail(r.error());
  if (!(r = d.OptFloat("cacheCreate", e.CacheCreate))) return Fail(r.error());
  if (!(r = d.OptFloat("cacheRead", e.CacheRead))) return Fail(r.error());
  return e;
}

Result<Feed> decodeFeed(const Json& root) {
  if (!root.is_object()) return Fail(NotObjectError(root, "pricing.Feed"));
  ObjectDecoder d(root, "Feed");
  Feed f;
  Result<void> r;
  if (!(r = d.Int("schema", f.Schema))) return Fail(r.error());
  if (!(r = d.String("version", f.Version))) return Fail(r.error());
  if (const Json* fx = d.Find("fx")) {
    if (!fx->is_object()) return Fail(d.TypeError("fx", *fx, "pricing.FeedFX"));
    ObjectDecoder fd(*fx, "Feed.fx");
    FeedFX out;
    if (!(r = fd.Float("cnyPerUsd", out.CNYPerUSD))) return Fail(r.error());
    if (!(r = fd.String("asOf", out.AsOf))) return Fail(r.error());
    if (!(r = fd.String("note", out.Note))) return Fail(r.error());
    f.FX = out;
  }
  if (const Json* entries = d.Find("entries")) {
    if (!entries->is_array()) return Fail(d.TypeError("entries", *entries, "[]pricing.FeedEntry"));
    f.Entries.reserve(entries->size());
    for (const auto& e : *entries) {
      if (e.is_null()) {
        f.Entries.emplace_back();
        continue;
      }
      auto fe = decodeEntry(e);
      if (!fe) return Fail(fe.error());
      f.Entries.push_back(std::move(*fe));
    }
  }
  return f;
}

// The first JSON value of the text; what follows it is not looked at.
Result<Json> decodeFirstValue(std::string_view text) {
  auto whole = json::Unmarshal(text);
  if (whole) return whole;
  const auto* syn = whole.error().As<json::SyntaxError>();
  if (syn && syn->offset > 0 && Contains(syn->msg, "after top-level value")) {
    return json::Unmarshal(text.substr(0, syn->offset));
  }
  return whole;
}

std::string feedHost() {
  std::lock_guard lock(g_settings_mu);
  if (!g_feed_host.empty()) return g_feed_host;
  if (auto env = Getenv("KAVRA_PRICING_FEED_HOST"); env && !TrimSpace(*env).empty()) {
    return std::string(TrimSpace(*env));
  }
  return std::string(kDefaultFeedHost);
}

}  // namespace

namespace internal {

Time FeedNow() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? c->Now() : SystemClock().Now();
}

// The data folder lives with the rules code; these reach it.
std::string DataDirShared();

void ResetFeedForTest() {
  ActiveOverlay().Clear();
  g_clock.store(nullptr);
  std::lock_guard lock(g_settings_mu);
  g_feed_host.clear();
  g_fetch = nullptr;
}

}  // namespace internal

const Error& ErrStaleFeed() {
  static const Error& err = *new Error("价目源版本不比当前价目新,已忽略");
  return err;
}

void SetClockForTest(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void SetFeedHost(std::string host) {
  std::lock_guard lock(g_settings_mu);
  g_feed_host = std::move(host);
}

std::string FeedURL() { return "https://" + feedHost() + std::string(kFeedPath); }

void SetFetchFunc(FetchFunc fn) {
  std::lock_guard lock(g_settings_mu);
  g_fetch = std::move(fn);
}

FetchFunc GetFetchFunc() {
  std::lock_guard lock(g_settings_mu);
  return g_fetch;
}

std::optional<std::string> normCurrency(std::string_view t) {
  if (t.empty() || t == "$" || t == "USD" || t == "usd") return "USD";
  if (t == "¥" || t == "CNY" || t == "cny" || t == "RMB" || t == "rmb" || t == "元") return "CNY";
  return std::nullopt;
}

Result<Feed> ParseFeed(std::string_view data) {
  if (data.empty()) return Fail("价目源内容为空");
  if (data.size() > kFeedMaxBytes) {
    return Fail(Errorf("价目源过大(%d 字节,上限 %d),已拒绝", data.size(), kFeedMaxBytes));
  }
  if (HasPrefix(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  auto root = decodeFirstValue(data);
  if (!root) return Fail(Errorf("价目源不是有效的 JSON:%w", root.error()));
  auto feed = decodeFeed(*root);
  if (!feed) return Fail(Errorf("价目源不是有效的 JSON:%w", feed.error()));
  Feed& f = *feed;

  if (f.Schema != 1) return Fail(Errorf("价目源格式版本 %d 本版本不认识(支持 %d),请升级 Deck 后再更新价目", f.Schema, 1));
  const auto date = parseDate(f.Version);
  if (!date) return Fail(Errorf("价目源版本 %q 不是 YYYY-MM-DD 日期", f.Version));
  if (*date > FeedNow() + kMaxAhead) {
    return Fail(Errorf(
        "价目源版本 %s 晚于今天太多,疑似日期写错,已拒绝(否则之后的正常更新都会被当成旧版忽略);请联系价目发布方更正",
        f.Version));
  }
  if (f.Entries.empty()) return Fail("价目源没有任何条目,已拒绝(避免把价目表清空)");
  if (f.Entries.size() > kFeedMaxEntries) {
    return Fail(Errorf("价目源条目过多(%d,上限 %d)", f.Entries.size(), kFeedMaxEntries));
  }
  if (f.FX && !(std::isfinite(f.FX->CNYPerUSD) && f.FX->CNYPerUSD >= 1 && f.FX->CNYPerUSD <= 50)) {
    return Fail(Errorf("价目源里的汇率 %v 不合法", f.FX->CNYPerUSD));
  }
  std::unordered_map<std::string, bool> seen;
  seen.reserve(f.Entries.size());
  for (size_t i = 0; i < f.Entries.size(); ++i) {
    FeedEntry& e = f.Entries[i];
    e.Prefix = ToLower(TrimSpace(e.Prefix));
    if (e.Prefix.empty() || e.Prefix.size() > kMaxPrefix) return Fail(Errorf("第 %d 条价目的 prefix 为空或过长", i + 1));
    if (!seen.emplace(e.Prefix, true).second) return Fail(Errorf("价目源里 %q 重复", e.Prefix));
    if (e.Tier < 0 || e.Tier > 9) return Fail(Errorf("%q 的 tier 应在 0 到 9 之间", e.Prefix));
    if (e.Family.size() > kMaxFamily) return Fail(Errorf("%q 的 family 过长", e.Prefix));
    if (!parseStatus(e.Status)) return Fail(Errorf("%q 的 status %q 不认识", e.Prefix, e.Status));
    if (!normCurrency(e.Currency)) return Fail(Errorf("%q 的币种 %q 不支持", e.Prefix, e.Currency));
    const std::pair<const char*, std::optional<double>> prices[] = {
        {"input", e.Input}, {"output", e.Output}, {"cacheCreate", e.CacheCreate}, {"cacheRead", e.CacheRead}};
    for (const auto& [name, v] : prices) {
      if (v && !validPrice(*v)) {
        return Fail(Errorf("%s 取值 %v 不合法(应在 0 到 %.0f 之间)", e.Prefix + " 的 " + name, *v, kMaxPrice));
      }
    }
  }
  return feed;
}

Result<FeedInfo> ApplyFeed(std::string_view data) {
  auto feed = ParseFeed(data);
  if (!feed) return Fail(feed.error());

  std::lock_guard lock(g_feed_mu);
  const Overlay* cur = ActiveOverlay().Load();
  const std::string current = cur ? cur->info.Version : std::string(kBuiltinVersion);
  if (feed->Version < current) return Fail(Errorf("%w(价目源 %s,当前 %s)", ErrStaleFeed(), feed->Version, current));

  auto ov = std::make_unique<Overlay>();
  ov->rows = BaseTable();
  std::unordered_map<std::string, size_t> index;
  index.reserve(ov->rows.size() + feed->Entries.size());
  for (size_t i = 0; i < ov->rows.size(); ++i) index.emplace(ov->rows[i].entry.Prefix, i);
  for (const FeedEntry& e : feed->Entries) {
    Row row;
    row.entry.Prefix = e.Prefix;
    row.entry.Family = e.Family;
    row.entry.Tier = static_cast<int>(e.Tier);
    row.entry.status = *parseStatus(e.Status);
    row.entry.price = Price{e.Input, e.Output, CacheWriteOr(e.CacheCreate, e.Input), CacheReadOr(e.CacheRead, e.Input)};
    row.CNY = *normCurrency(e.Currency) == "CNY";
    row.FromFeed = true;
    if (auto it = index.find(e.Prefix); it != index.end()) {
      Row& old = ov->rows[it->second];
      if (row.entry.Family.empty()) row.entry.Family = old.entry.Family;
      old = std::move(row);
    } else {
      index.emplace(e.Prefix, ov->rows.size());
      ov->rows.push_back(std::move(row));
    }
  }
  ov->index.Build(ov->rows);
  ov->fx = feed->FX;
  ov->info = FeedInfo{true, feed->Version, static_cast<int>(feed->Entries.size()), static_cast<int>(ov->rows.size()),
                      feed->FX.has_value()};
  FeedInfo info = ov->info;
  ActiveOverlay().Store(std::move(ov));
  BumpGeneration();
  return info;
}

FeedInfo CurrentFeed() {
  if (const Overlay* ov = ActiveOverlay().Load()) return ov->info;
  return FeedInfo{false, std::string(kBuiltinVersion), 0, static_cast<int>(BaseTable().size()), false};
}

RefreshResult RefreshFeed(std::stop_token cancel, const FetchFunc& fetch, const std::string& cache_path) {
  if (!fetch) return {std::nullopt, Error("价目更新通道尚未接入,当前使用内置价目;升级 Deck 可获得最新价目")};
  auto body = fetch(cancel, FeedURL());
  if (!body) {
    return {std::nullopt,
            Errorf("拉取价目更新失败:%w;检查网络或上游代理设置后重试,期间继续使用现有价目", body.error())};
  }
  auto info = ApplyFeed(*body);
  if (!info) return {std::nullopt, info.error()};
  if (!cache_path.empty()) {
    if (auto mk = MkdirAll(ParentDir(cache_path), 0700); !mk) {
      return {*info, Errorf("价目已更新,但缓存目录创建失败(下次启动将回到内置价目):%w", mk.error())};
    }
    if (auto w = atomicfile::WriteWithBak(cache_path, *body, 0600, atomicfile::JSONValid); !w) {
      return {*info, Errorf("价目已更新,但缓存写入失败(下次启动将回到内置价目):%w", w.error())};
    }
  }
  return {*info, std::nullopt};
}

Result<void> LoadFeedCache(const std::string& path) {
  auto data = atomicfile::ReadLastGood(path, atomicfile::JSONValid);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {};
    return Fail(Errorf("价目缓存读取失败,使用内置价目:%w", data.error()));
  }
  auto info = ApplyFeed(*data);
  if (!info) {
    if (info.error().Is(ErrStaleFeed())) return {};
    return Fail(Errorf("价目缓存无效,使用内置价目:%w", info.error()));
  }
  return {};
}

std::string FeedCachePath() {
  const std::string dir = DataDirShared();
  if (dir.empty()) return "";
  return JoinPath(dir, kFeedCacheFile);
}

FXInfo CurrentFX() {
  const CompiledRules* rules = ActiveRules().Load();
  if (rules && rules->cnyPerUSD > 0) return FXInfo{rules->cnyPerUSD, "user", "", "用户手动设置"};
  const Overlay* ov = ActiveOverlay().Load();
  if (ov && ov->fx) return FXInfo{ov->fx->CNYPerUSD, "feed", ov->fx->AsOf, ov->fx->Note};
  return FXInfo{kBuiltinCNYPerUSD, "default", std::string(kBuiltinFXAsOf),
                "内置近似值(量级参照中国外汇交易中心中间价,取整),非实时"};
}

double FromUSD(std::string_view currency, double usd) {
  auto c = normCurrency(currency);
  if (!c || *c != "CNY") return usd;
  return usd * CNYRate(ActiveRules().Load(), ActiveOverlay().Load());
}

nlohmann::ordered_json ToJSON(const FeedInfo& f) {
  return Json{{"active", f.Active}, {"version", f.Version}, {"entries", f.Entries}, {"total", f.Total},
              {"hasFx", f.HasFX}};
}

nlohmann::ordered_json ToJSON(const FXInfo& f) {
  Json j{{"cnyPerUsd", f.CNYPerUSD}, {"source", f.Source}};
  if (!f.AsOf.empty()) j["asOf"] = f.AsOf;
  if (!f.Note.empty()) j["note"] = f.Note;
  return j;
}

}  // namespace deck::pricing
