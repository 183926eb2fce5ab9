// The balance page's nine front-end methods and the JSON form of its cards.
#include <set>
#include <thread>

#include "app/balance/balance.h"
#include "app/balance/register.h"
#include "base/strings.h"

namespace deck::bind {
// Connects the page to the channel list, the settings and history stores and the query code. All
// nine calls first check for end-user mode, where the calls that return lists answer empty and the
// others refuse. Calls that show one channel look it up by id, do their work and end with a
// freshly built card. A failed query travels inside the card's err field, while a failed lookup or
// a rejected input fails the call itself. The TypeScript text and the JSON writers describe the
// same shape and have to change together.
template <>
struct TsRecord<app::BalanceCard> {
  static constexpr std::string_view kName = "BalanceCard";
  static std::string Declaration() {
    // A question mark marks a key that may be absent. trend and plan are declared nullable
    // instead, because the JSON writer always emits both keys and puts null where there is no
    // value.
    return "export interface BalanceCard {\n  channelId: string\n  name: string\n  source: string\n  host: string\n"
           "  hasKey: boolean\n  method: string\n  url: string\n  path: string\n  watch: boolean\n"
           "  lowBelow: number\n  runwayDays: number\n  checked: boolean\n  ok: boolean\n  err: string\n"
           "  balance: number\n  currency: string\n  parts: BalancePart[]\n  checkedAt: string\n  stale: boolean\n"
           "  trend: BalanceTrend | null\n  warn: string\n  planSupported: boolean\n  plan: BalancePlanCard | null\n}\n"
           "export interface BalancePart {\n  label?: string\n  sign?: string\n  value: number\n  percent?: boolean\n"
           "  text: string\n}\n"
           "export interface BalancePoint {\n  at: string\n  amount: number\n}\n"
           "export interface BalanceTrend {\n  currency: string\n  points: BalancePoint[]\n  latest?: BalancePoint\n"
           "  toppedUpAt?: string\n  fitFrom?: string\n  fitStart?: number\n  fitNow?: number\n  perDay?: number\n"
           "  runsOut?: string\n  daysLeft?: number\n}\n"
           "export interface BalancePlanWindow {\n  id: string\n  name: string\n  used: number\n  resetsAt?: string\n"
           "  spanSecs?: number\n  aside?: boolean\n  amount?: number\n  limit?: number\n  unit?: string\n}\n"
           "export interface BalancePlanCard {\n  vendor: string\n  plan: string\n  windows: BalancePlanWindow[]\n  ok: boolean\n"
           "  stale: boolean\n  err: string\n  checkedAt: string\n  unofficial: boolean\n  alert: boolean\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

using Json = nlohmann::ordered_json;

// The JSON library finds this overload through the type's namespace, which is what lets the
// balance card write its plan with Json(*c.Plan).
void to_json(Json& j, const PlanCard& c) {
  // Made an array from the start, so a plan without windows is written as [] and not as null.
  Json windows = Json::array();
  for (const auto& w : c.Windows) windows.push_back(provbalance::ToJSON(w));
  j = Json{{"vendor", c.Vendor}, {"plan", c.Plan},           {"windows", windows},
           {"ok", c.OK},         {"stale", c.Stale},         {"err", c.Err},
           {"checkedAt", c.CheckedAt}, {"unofficial", c.Unofficial}, {"alert", c.Alert}};
}

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order.
void to_json(Json& j, const BalanceCard& c) {
  Json parts = Json::array();
  for (const auto& p : c.Parts) parts.push_back(provbalance::ToJSON(p));
  j = Json::object();
  j["channelId"] = c.ChannelID;
  j["name"] = c.Name;
  j["source"] = c.Source;
  j["host"] = c.Host;
  j["hasKey"] = c.HasKey;
  j["method"] = c.Method;
  j["url"] = c.URL;
  j["path"] = c.Path;
  j["watch"] = c.Watch;
  j["lowBelow"] = c.LowBelow;
  j["runwayDays"] = c.RunwayDays;
  j["checked"] = c.Checked;
  j["ok"] = c.OK;
  j["err"] = c.Err;
  j["balance"] = c.Balance;
  j["currency"] = c.Currency;
  j["parts"] = parts;
  j["checkedAt"] = c.CheckedAt;
  j["stale"] = c.Stale;
  j["trend"] = c.Trend ? balancehist::ToJSON(*c.Trend) : Json(nullptr);
  j["warn"] = c.Warn;
  j["planSupported"] = c.PlanSupported;
  j["plan"] = c.Plan ? Json(*c.Plan) : Json(nullptr);
}

// Only the id is read back; the rest of the card keeps its defaults. A missing channelId gives an
// empty id.
void from_json(const Json& j, BalanceCard& c) { c.ChannelID = j.value("channelId", ""); }

namespace {

constexpr std::string_view kExprWithoutURL =
    "填了取值表达式但没有填查询地址:请先填写余额查询地址,或点「套用模板」";
constexpr std::string_view kKeyInURL =
    "查询地址里含有这个渠道的 API Key:地址会被保存到本地文件,请把 Key 部分改写成 {key} 占位符(如 ?key={key}),Deck "
    "查询时会自动代入";
constexpr std::string_view kNoWay =
    "这个渠道还没有可用的余额查询方式,无法开启后台查询或提醒:请先填写查询地址与取值表达式";
constexpr std::string_view kPlanAlertUnsupported =
    "这个渠道的站点不在支持查询套餐额度窗口的名单里,无法开启「额度即将重置」提醒";
constexpr std::string_view kNoKey = "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再试";

// Asked anew on each call and not stored here, so no binding works from a remembered mode.
bool endUserMode() { return balanceHooks().endUser(); }

// Returns the bare unexpected value, which converts to Result<T> for whatever T the calling
// binding has.
std::unexpected<Error> endUserRefusal() { return Fail(std::string(kBalanceEndUser)); }

}  // namespace

// Sends no query: the cards come from stored settings, cached readings and history.
Result<std::vector<BalanceCard>> BalanceListChannels() {
  if (endUserMode()) return std::vector<BalanceCard>{};
  auto list = balanceChannels();
  if (!list) return Fail(list.error());
  // A list that lacks one store must not be used for pruning, since the channels of the absent
  // store would look deleted. Pruning errors are ignored, so they cannot keep the page from
  // listing its channels.
  if (list->complete) {
    std::set<std::string, std::less<>> keep;
    for (const auto& ch : list->channels) keep.insert(ch.ID);
    BalanceDeps deps = balanceDeps();
    (void)deps.settings->Prune(keep);
    (void)deps.history->Prune(keep);
  }
  // Runs on each listing, which is harmless because the start does nothing while a watcher is
  // registered.
  startBalanceWatcher();
  std::vector<BalanceCard> cards;
  for (const auto& ch : list->channels) cards.push_back(buildBalanceCard(ch, std::nullopt));
  return cards;
}

// The false argument marks this as a user's refresh, so a repeat within the guard time is answered
// from the cache without a new query.
Result<BalanceCard> BalanceRefresh(const std::string& id) {
  if (endUserMode()) return endUserRefusal();
  auto ch = balanceChannelByID(id);
  if (!ch) return Fail(ch.error());
  return refreshChannel(balanceCtx(), false, *ch);
}

// Starts one thread per channel that can be queried. The shared query slots, not the number of
// threads, limit how many requests run at once.
Result<std::vector<BalanceCard>> BalanceRefreshAll() {
  if (endUserMode()) return std::vector<BalanceCard>{};
  auto list = balanceChannels();
  if (!list) return Fail(list.error());
  BalanceDeps deps = balanceDeps();
  const auto& channels = list->channels;
  // Sized before any thread starts: each task writes only its own element, the vector never
  // reallocates, and the cards keep the order of the channel list.
  std::vector<BalanceCard> cards(channels.size());
  std::vector<std::thread> tasks;
  Context ctx = balanceCtx();
  for (size_t i = 0; i < channels.size(); ++i) {
    const auto& ch = channels[i];
    auto cfg = deps.settings->Get(ch.ID).first;
    // Channels without a key, or with neither a balance method nor plan windows, get their card
    // without a thread. A single refresh of the latter kind puts an explanatory error on the card;
    // here it stays as it was.
    if (ch.Key.empty() || (balanceMethod(cfg, ch.BaseURL) == "none" && !provbalance::PlanSupported(ch.BaseURL))) {
      cards[i] = buildBalanceCard(ch, std::nullopt);
      continue;
    }
    // The index is captured by value because the loop changes it. The references stay valid
    // because the threads are joined before list, cards and ctx go away.
    tasks.emplace_back([&cards, &ctx, &ch, i] { cards[i] = refreshChannel(ctx, false, ch); });
  }
  for (auto& t : tasks) t.join();
  return cards;
}

// Tries the typed address and expression without keeping anything: settings, balance cache,
// history and the refresh guard are left untouched.
Result<BalanceCard> BalanceTest(const std::string& id, const std::string& url_in, const std::string& expr_in) {
  if (endUserMode()) return endUserRefusal();
  auto ch = balanceChannelByID(id);
  if (!ch) return Fail(ch.error());
  std::string url(TrimSpace(url_in)), expr(TrimSpace(expr_in));
  // Tested after trimming, so an address made only of spaces counts as missing. Both fields empty
  // is allowed and tries the built-in query.
  if (url.empty() && !expr.empty()) return Fail(std::string(kExprWithoutURL));
  if (ch->Key.empty()) {
    provbalance::Result r;
    r.Err = std::string(kNoKey);
    r.CheckedAt = balanceHooks().now();
    return buildBalanceCard(*ch, r);
  }
  // Built from the typed values alone, so the stored settings do not influence the test.
  balancehist::ChannelConfig cfg;
  cfg.ChannelID = id;
  cfg.URL = url;
  cfg.Path = expr;
  provbalance::Result r = queryBalance(balanceCtx(), *ch, cfg);
  r.Err = scrubKey(std::move(r.Err), ch->Key);
  BalanceCard card = buildBalanceCard(*ch, r);
  // The card builder fills these fields from the stored settings, so they are replaced with the
  // values just tested.
  card.URL = url;
  card.Path = expr;
  if (!url.empty()) card.Method = "custom";
  return card;
}

Result<BalanceCard> BalanceSaveConfig(const std::string& id, const std::string& url_in, const std::string& expr_in,
                                      bool watch, double low_below, double runway_days) {
  if (endUserMode()) return endUserRefusal();
  auto ch = balanceChannelByID(id);
  if (!ch) return Fail(ch.error());
  std::string url(TrimSpace(url_in)), expr(TrimSpace(expr_in));
  if (url.empty() && !expr.empty()) return Fail(std::string(kExprWithoutURL));
  // An empty address is valid and means that no custom query is set, so there is nothing to check.
  if (!url.empty()) {
    if (auto v = provbalance::ValidateCustomURL(url, ch->BaseURL); !v) return Fail(v.error().Msg);
    if (containsKey(url, ch->Key)) return Fail(std::string(kKeyInURL));
  }
  balancehist::ChannelConfig cfg;
  cfg.ChannelID = id;
  cfg.URL = url;
  cfg.Path = expr;
  cfg.Watch = watch;
  cfg.LowBelow = low_below;
  cfg.RunwayDays = runway_days;
  // Balance limits need an amount to compare, so without a balance method they are refused even if
  // plan windows are supported. For example, lowBelow 5 fails here, while watch alone passes on a
  // plan-supported site because the watcher can still query the windows. With watch off and both
  // limits 0, saving succeeds.
  if (balanceMethod(cfg, ch->BaseURL) == "none" &&
      (low_below > 0 || runway_days > 0 || (watch && !provbalance::PlanSupported(ch->BaseURL)))) {
    return Fail(std::string(kNoWay));
  }
  if (auto r = balanceDeps().settings->PutKeepPlanAlert(cfg, balanceHooks().now()); !r) return Fail(r.error());
  // Done after the store succeeds. It removes the reading fetched under the old settings and the
  // refresh time, so the next refresh queries at once.
  forgetBalanceCache(id);
  // Turning watch off stops nothing here; each watcher round reads the settings and skips such
  // channels itself.
  if (watch) startBalanceWatcher();
  return buildBalanceCard(*ch, std::nullopt);
}

// Checks the id but does not look the channel up, so settings can be cleared after the channel has
// left the list.
Result<void> BalanceClearConfig(const std::string& id) {
  if (endUserMode()) return endUserRefusal();
  if (auto r = balancehist::ValidChannelID(id); !r) return r;
  if (auto r = balanceDeps().settings->Delete(id); !r) return r;
  forgetBalanceCache(id);
  return {};
}

// Leaves the cached reading alone, so the card may still show the last balance while its trend is
// gone.
Result<void> BalanceForgetHistory(const std::string& id) {
  if (endUserMode()) return endUserRefusal();
  if (auto r = balancehist::ValidChannelID(id); !r) return r;
  return balanceDeps().history->Forget(id);
}

Result<BalanceCard> BalanceSetPlanAlert(const std::string& id, bool on) {
  if (endUserMode()) return endUserRefusal();
  auto ch = balanceChannelByID(id);
  if (!ch) return Fail(ch.error());
  // Switching off is allowed on any site, so an alert can still be removed after the channel's
  // address has changed.
  if (on && !provbalance::PlanSupported(ch->BaseURL)) return Fail(std::string(kPlanAlertUnsupported));
  if (auto r = balanceDeps().settings->SetPlanAlert(id, on, balanceHooks().now()); !r) return Fail(r.error());
  if (on) startBalanceWatcher();
  return buildBalanceCard(*ch, std::nullopt);
}

std::vector<BalanceTemplate> BalanceTemplates() {
  if (endUserMode()) return {};
  std::vector<BalanceTemplate> out;
  for (const auto& t : provbalance::Templates()) out.push_back({t.ID, t.Name, t.URLPath, t.Path, t.Note});
  return out;
}

// Stops at the first name that fails to register and returns that error. Each name list must
// follow the order of its lambda's parameters.
Result<void> RegisterBalanceBindings(bind::BindingTable& table) {
  if (auto r = table.Register("BalanceListChannels", [] { return BalanceListChannels(); }); !r) return r;
  if (auto r = table.Register("BalanceRefresh", [](std::string id) { return BalanceRefresh(id); }, {"channelId"}); !r)
    return r;
  if (auto r = table.Register("BalanceRefreshAll", [] { return BalanceRefreshAll(); }); !r) return r;
  if (auto r = table.Register(
          "BalanceTest", [](std::string id, std::string url, std::string expr) { return BalanceTest(id, url, expr); },
          {"channelId", "url", "path"});
      !r)
    return r;
  // low and runway are both doubles, so swapping them would compile without notice.
  if (auto r = table.Register(
          "BalanceSaveConfig",
          [](std::string id, std::string url, std::string expr, bool watch, double low, double runway) {
            return BalanceSaveConfig(id, url, expr, watch, low, runway);
          },
          {"channelId", "url", "path", "watch", "lowBelow", "runwayDays"});
      !r)
    return r;
  if (auto r = table.Register("BalanceClearConfig", [](std::string id) { return BalanceClearConfig(id); },
                              {"channelId"});
      !r)
    return r;
  if (auto r = table.Register("BalanceForgetHistory", [](std::string id) { return BalanceForgetHistory(id); },
                              {"channelId"});
      !r)
    return r;
  if (auto r = table.Register("BalanceSetPlanAlert", [](std::string id, bool on) { return BalanceSetPlanAlert(id, on); },
                              {"channelId", "on"});
      !r)
    return r;
  return table.Register("BalanceTemplates", [] { return BalanceTemplates(); });
}

}  // namespace deck::app
