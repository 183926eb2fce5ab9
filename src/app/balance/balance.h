// The balance area: the balances and coding-plan quotas of the user's channels. One shared
// refresh state per data folder (the two balance stores, the alerter, the result caches, the
// last-refresh times and the query slots) behind one process-wide lock, the refresh of one
// channel, the background watcher that keeps history and alerts current while the page is
// closed, the cards the page shows and its nine front-end methods.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "balancehist/alert.h"
#include "balancehist/channel.h"
#include "balancehist/history.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "notify/event.h"
#include "provbalance/balance.h"
#include "provbalance/plan.h"

namespace deck::app {

// One channel whose balance can be looked at; never sent to the page.
struct balanceChannel {
  std::string ID;  // "relay:<id>" or "custom:<id>"
  std::string Name;
  std::string Source;  // "relay" or "custom"
  std::string BaseURL;
  std::string Key;
};

struct PlanCard {
  std::string Vendor;
  std::string Plan;
  std::vector<provbalance::PlanWindow> Windows;
  bool OK = false;
  bool Stale = false;
  std::string Err;
  std::string CheckedAt;
  bool Unofficial = true;
  bool Alert = false;
};

struct BalanceCard {
  std::string ChannelID;
  std::string Name;
  std::string Source;
  std::string Host;
  bool HasKey = false;
  std::string Method;
  std::string URL;
  std::string Path;
  bool Watch = false;
  double LowBelow = 0;
  double RunwayDays = 0;
  bool Checked = false;
  bool OK = false;
  std::string Err;
  double Balance = 0;
  std::string Currency;
  std::vector<provbalance::Part> Parts;
  std::string CheckedAt;
  bool Stale = false;
  std::optional<balancehist::Trend> Trend;
  std::string Warn;
  bool PlanSupported = false;
  std::optional<PlanCard> Plan;
};

void to_json(nlohmann::ordered_json& j, const PlanCard& c);
void to_json(nlohmann::ordered_json& j, const BalanceCard& c);
// Result-only records: the page never sends them back.
void from_json(const nlohmann::ordered_json& j, BalanceCard& c);

// A query template as the page sees it.
struct BalanceTemplate {
  std::string ID, Name, URLPath, Path, Note;
  static constexpr std::string_view kTsName = "BalanceTemplate";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &BalanceTemplate::ID), bind::Field("name", &BalanceTemplate::Name),
                      bind::Field("urlPath", &BalanceTemplate::URLPath), bind::Field("path", &BalanceTemplate::Path),
                      bind::Field("note", &BalanceTemplate::Note)};
  }
};

// The stores and the alerter of the current data folder.
struct BalanceDeps {
  std::shared_ptr<balancehist::Store> history;
  std::shared_ptr<balancehist::ConfigStore> settings;
  std::shared_ptr<balancehist::Alerter> alerter;
};

// Also what team sharing takes the history store from. Opening never fails.
BalanceDeps balanceDeps();

// The replaceable pieces of the refresh state and the watcher.
struct BalanceHooks {
  std::function<std::string()> dataDir;  // the per-user data folder
  std::function<Time()> now;             // the system clock
  std::function<bool()> endUser;         // the settings' app mode is "enduser"
  std::chrono::nanoseconds firstRound = std::chrono::seconds(45);
  std::chrono::nanoseconds roundEvery = std::chrono::minutes(30);
  // Waits d or until the token stops; false when it stopped.
  std::function<bool(const std::stop_token&, std::chrono::nanoseconds d)> wait;
  // One watcher round (balanceWatchOnce unless replaced).
  std::function<void(const Context&)> round;
  // Carries the balance and plan queries; null: the process default.
  std::shared_ptr<platform::http::Transport> transport;
};
BalanceHooks& balanceHooks();
// Puts every hook back to its default and drops the shared state.
void resetBalanceForTest();

// The application's notification bus: a publish function answering the deliveries made.
// Absent until a notification subsystem installs one; warnings meanwhile are dropped.
using NotificationBus = std::function<int(const Context&, const notify::Event&)>;
void SetNotificationBus(std::shared_ptr<NotificationBus> bus);
// The bus installed last, read under the lock that guards its replacement; null when none.
std::shared_ptr<NotificationBus> CurrentNotificationBus();

// At most this many balance or plan queries run at once in the process.
class QuerySlots {
 public:
  explicit QuerySlots(int n) : free_(n) {}
  // False when the context ended before a slot was free.
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};
inline constexpr int kBalanceQuerySlots = 4;
std::shared_ptr<QuerySlots> balanceQuerySlots();

inline constexpr size_t kBalanceCacheMax = 128;
inline constexpr size_t kLastRefreshMax = 256;
inline constexpr auto kUserRefreshGuard = std::chrono::seconds(15);
inline constexpr auto kBalanceQueryTimeout = std::chrono::seconds(20);
inline constexpr auto kNotifyDeadline = std::chrono::seconds(20);

// The cached readings (test and card access).
std::optional<provbalance::Result> cachedBalanceOf(std::string_view id);
struct cachedPlan {
  provbalance::PlanResult last;
  std::optional<provbalance::PlanResult> good;
  Time at;
  std::string sig;
};
std::optional<cachedPlan> cachedPlanOf(std::string_view id);
size_t balanceCacheSize();
// Drops a channel's cached balance and last-refresh time.
void forgetBalanceCache(std::string_view id);

std::string planSig(const balanceChannel& ch);
BalanceCard refreshChannel(const Context& ctx, bool watcher, const balanceChannel& ch);
std::string refreshPlan(const Context& ctx, balancehist::Alerter& alerter, const balanceChannel& ch,
                        const balancehist::ChannelConfig& cfg);
void balanceNotify(std::string_view kind, std::string_view title, std::string_view body);
// "balance-" and the nanoseconds in base 36.
std::string balanceEventID(Time t);

void startBalanceWatcher();
void stopBalanceWatcher();
bool balanceWatcherRunning();
void balanceWatchOnce(const Context& ctx);

// The application's context, or one that never ends without it.
Context balanceCtx();

// Channels, queries and cards.
struct BalanceChannelList {
  std::vector<balanceChannel> channels;
  bool complete = false;
};
Result<BalanceChannelList> balanceChannels();
Result<balanceChannel> balanceChannelByID(std::string_view id);
std::string balanceMethod(const balancehist::ChannelConfig& cfg, std::string_view base_url);
BalanceCard buildBalanceCard(const balanceChannel& ch, const std::optional<provbalance::Result>& given);
std::optional<PlanCard> buildPlanCard(const balanceChannel& ch, const balancehist::ChannelConfig& cfg);
provbalance::Result queryBalance(const Context& ctx, const balanceChannel& ch, const balancehist::ChannelConfig& cfg);
provbalance::PlanResult queryPlan(const Context& ctx, const balanceChannel& ch);
std::string hostForDisplay(std::string_view text);
bool containsKey(std::string_view url, std::string_view key);
std::string scrubKey(std::string text, std::string_view key);

inline constexpr std::string_view kBalanceUnknownChannel = "找不到这个渠道:它可能已被删除,请刷新渠道列表后重试";
inline constexpr std::string_view kBalanceEndUser =
    "该模式下不可用:白标版本的渠道由经销商统一管理,无需也无法自行配置余额查询";

// The front-end methods, callable directly by tests.
Result<std::vector<BalanceCard>> BalanceListChannels();
Result<BalanceCard> BalanceRefresh(const std::string& id);
Result<std::vector<BalanceCard>> BalanceRefreshAll();
Result<BalanceCard> BalanceTest(const std::string& id, const std::string& url, const std::string& expr);
Result<BalanceCard> BalanceSaveConfig(const std::string& id, const std::string& url, const std::string& expr,
                                      bool watch, double low_below, double runway_days);
Result<void> BalanceClearConfig(const std::string& id);
Result<void> BalanceForgetHistory(const std::string& id);
Result<BalanceCard> BalanceSetPlanAlert(const std::string& id, bool on);
std::vector<BalanceTemplate> BalanceTemplates();

}  // namespace deck::app
