// The channel list, the two rate-limited queries and the cards the balance page shows.
#include "app/balance/balance.h"
#include "app/services.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::app {

namespace {

// Merges the relay and custom provider stores into one channel list, runs queries through shared
// slots and assembles cards from settings, cached readings and history. The ids made here are the
// keys for all of that data. The code only reads the caches; refreshing fills them. Error texts
// from readings pass through scrubKey before they reach a card.
std::string utcStamp(const Time& t) { return FormatRFC3339(t.UTC()); }

}  // namespace

Result<BalanceChannelList> balanceChannels() {
  Services& s = Core();
  BalanceChannelList out;
  if (s.relayStore) {
    auto eps = s.relayStore->ListEndpoints();
    if (!eps) return Fail(Errorf("读取渠道列表失败:%w。请重启 Deck 后重试", eps.error()));
    for (const auto& e : *eps) {
      if (!e.ServesOnlyModelPrefix.empty()) continue;
      auto keys = e.Keys();
      // The prefix keeps ids from the two stores apart: id 7 in each becomes relay:7 and custom:7.
      // Only the endpoint's first key is used, and no keys gives an empty string.
      out.channels.push_back({"relay:" + e.ID, e.Name, "relay", e.URL, keys.empty() ? "" : keys.front()});
    }
  }
  if (s.customProviderStore) {
    for (const auto& p : s.customProviderStore->List()) {
      out.channels.push_back({"custom:" + p.ID, p.Name, "custom", p.BaseURL, std::string(TrimSpace(p.APIKey))});
    }
  }
  // Tells the listing whether pruning is allowed; one absent store makes it false.
  out.complete = s.relayStore && s.customProviderStore;
  return out;
}

Result<balanceChannel> balanceChannelByID(std::string_view id) {
  auto list = balanceChannels();
  if (!list) return Fail(list.error());
  for (auto& ch : list->channels) {
    // Moving out is fine because the list is a local copy that is dropped on return.
    if (ch.ID == id) return std::move(ch);
  }
  return Fail(std::string(kBalanceUnknownChannel));
}

// A custom address wins over built-in support. "none" speaks only of the balance; plan windows may
// still be available.
std::string balanceMethod(const balancehist::ChannelConfig& cfg, std::string_view base_url) {
  if (!cfg.URL.empty()) return "custom";
  if (!provbalance::KindFor("", base_url).empty()) return "builtin";
  return "none";
}

std::string scrubKey(std::string text, std::string_view key) {
  // Replacing a very short or empty key would mangle ordinary text, so such keys leave it
  // unchanged.
  if (key.size() < 6) return text;
  return ReplaceAll(text, key, "***");
}

std::string hostForDisplay(std::string_view text) {
  auto u = ParseURL(TrimSpace(text));
  if (!u) return "";
  return u->host;
}

// Also looks for the escaped forms, since a key with a character such as + or / may stand in an
// address only as %2B or %2F.
bool containsKey(std::string_view url, std::string_view key) {
  if (key.size() < 6) return false;
  return url.find(key) != std::string_view::npos ||
         url.find(provbalance::queryEscape(key)) != std::string_view::npos ||
         url.find(provbalance::pathEscape(key)) != std::string_view::npos;
}

std::optional<PlanCard> buildPlanCard(const balanceChannel& ch, const balancehist::ChannelConfig& cfg) {
  if (!provbalance::PlanSupported(ch.BaseURL)) return std::nullopt;
  auto cached = cachedPlanOf(ch.ID);
  // A changed base URL or key changes the signature, so windows read for another account are not
  // shown.
  if (!cached || cached->sig != planSig(ch)) return std::nullopt;
  const provbalance::PlanResult& last = cached->last;
  auto fromReading = [&](const provbalance::PlanResult& r) {
    PlanCard c;
    c.Vendor = r.Vendor;
    c.Plan = r.Plan;
    c.Windows = r.Windows;
    c.OK = r.OK;
    c.Err = scrubKey(r.Err, ch.Key);
    c.CheckedAt = utcStamp(r.CheckedAt);
    c.Alert = cfg.PlanAlert;
    return c;
  };
  if (last.OK && !last.Windows.empty()) return fromReading(last);
  // After a failure the last good windows stay visible. Good at 10:00 and failed at 10:15 gives
  // the 10:00 windows and time, ok false, stale true and the 10:15 error.
  if (!last.OK && cached->good) {
    PlanCard c = fromReading(*cached->good);
    c.OK = false;
    c.Stale = true;
    c.Err = scrubKey(last.Err, ch.Key);
    return c;
  }
  if (!last.Visible()) return std::nullopt;
  return fromReading(last);
}

BalanceCard buildBalanceCard(const balanceChannel& ch, const std::optional<provbalance::Result>& given) {
  BalanceDeps deps = balanceDeps();
  auto cfg = deps.settings->Get(ch.ID).first;
  BalanceCard c;
  c.ChannelID = ch.ID;
  c.Name = ch.Name;
  c.Source = ch.Source;
  c.Host = hostForDisplay(ch.BaseURL);
  c.HasKey = !ch.Key.empty();
  c.Method = balanceMethod(cfg, ch.BaseURL);
  c.URL = cfg.URL;
  c.Path = cfg.Path;
  c.Watch = cfg.Watch;
  c.LowBelow = cfg.LowBelow;
  c.RunwayDays = cfg.RunwayDays;
  c.Trend = deps.history->Trend(ch.ID);
  c.PlanSupported = provbalance::PlanSupported(ch.BaseURL);
  c.Plan = buildPlanCard(ch, cfg);

  // A given result wins over the cache even when it is a failure.
  std::optional<provbalance::Result> result = given ? given : cachedBalanceOf(ch.ID);
  if (result) {
    c.Checked = true;
    c.OK = result->OK;
    c.Err = scrubKey(result->Err, ch.Key);
    c.Balance = result->Balance;
    c.Currency = result->Currency;
    c.Parts = result->Parts;
    c.CheckedAt = utcStamp(result->CheckedAt);
  } else if (c.Trend && c.Trend->Latest) {
    // With no reading in memory, as after a restart, the latest history point is shown and marked
    // stale. It supplies no parts.
    c.Checked = c.OK = c.Stale = true;
    c.Balance = c.Trend->Latest->Amount;
    c.Currency = c.Trend->Currency;
    c.CheckedAt = utcStamp(c.Trend->Latest->At);
  }
  c.Warn = deps.history->LoadErr();
  if (c.Warn.empty()) c.Warn = deps.settings->LoadErr();
  return c;
}

namespace {

// Holds one query slot for its lifetime.
struct SlotHold {
  // Shared ownership returns the slot to the object it came from, even if the refresh state has
  // been replaced meanwhile.
  std::shared_ptr<QuerySlots> slots;
  ~SlotHold() { slots->Release(); }
};

provbalance::HTTPClient queryClient() {
  provbalance::HTTPClient c;
  c.timeout = kBalanceQueryTimeout;
  c.transport = balanceHooks().transport;
  return c;
}

}  // namespace

provbalance::Result queryBalance(const Context& ctx, const balanceChannel& ch, const balancehist::ChannelConfig& cfg) {
  auto slots = balanceQuerySlots();
  if (!slots->Acquire(ctx)) {
    provbalance::Result r;
    r.Err = "余额查询已取消:如需结果请重新发起查询";
    r.CheckedAt = balanceHooks().now();
    return r;
  }
  // Created only after a successful Acquire; otherwise its destructor would add a slot that was
  // never taken.
  SlotHold hold{slots};
  auto client = queryClient();
  // The timeout starts once the slot is held, so time spent queueing does not shorten the request.
  Context child = ctx.WithTimeout(kBalanceQueryTimeout);
  if (!cfg.URL.empty()) return provbalance::CheckCustom(child, &client, cfg.URL, cfg.Path, ch.BaseURL, ch.Key);
  return provbalance::Check(child, &client, provbalance::KindFor("", ch.BaseURL), ch.BaseURL, ch.Key);
}

provbalance::PlanResult queryPlan(const Context& ctx, const balanceChannel& ch) {
  // The same slots serve balance queries, so both kinds count towards one limit.
  auto slots = balanceQuerySlots();
  if (!slots->Acquire(ctx)) {
    provbalance::PlanResult r;
    r.Err = "额度窗口查询已取消:如需结果请重新刷新";
    r.CheckedAt = balanceHooks().now();
    return r;
  }
  SlotHold hold{slots};
  auto client = queryClient();
  return provbalance::CheckPlan(ctx.WithTimeout(kBalanceQueryTimeout), &client, ch.BaseURL, ch.Key);
}

}  // namespace deck::app
