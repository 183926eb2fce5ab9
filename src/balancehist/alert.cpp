/*
 * Decides when a channel deserves a warning, records the decision in the store and then calls the
 * notify function. Evaluate passes balance and runway through step, which limits repeats by the
 * time of the last send. EvaluatePlan instead records the reset time it warned about, so one reset
 * gives one warning. Both hold mu_ from look-up to notification, so concurrent calls cannot both
 * send; the notify function must therefore not call back into the same Alerter.
 */
#include "balancehist/alert.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "balancehist/channel.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::balancehist {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxPlanWarnings = 3;

// Compares decoded code points, not bytes, so a UTF-8 continuation byte between 0x80 and 0x9F
// inside a longer character is not taken for a control.
bool isControl(char32_t r) { return r <= 31 || (r >= 127 && r <= 159); }

std::string dropControls(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!isControl(r.rune)) out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

// Counts code points, so no multi-byte character is split. The ellipsis comes on top of n.
std::string cutRunes(const std::string& s, size_t n) {
  if (RuneCount(s) <= n) return s;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) pos += DecodeRune(s, pos).size;
  return s.substr(0, pos) + "…";
}

// Rounding comes before the suffix check, so 6.96 becomes "7.0" and then "7".
std::string oneDecimal(double v) {
  std::string t = Sprintf("%.1f", v);
  if (HasSuffix(t, ".0")) t.resize(t.size() - 2);
  return t;
}

bool validWindowID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Keeps the earliest error; later ones are dropped.
void keepFirst(std::optional<Error>& first, const Result<void>& r) {
  if (!r && !first) first = r.error();
}

}  // namespace

// Controls go first, since one at the edge would shield the spaces behind it from the trim.
std::string cleanName(std::string_view name) {
  std::string s(TrimSpace(dropControls(name)));
  if (s.empty()) return "未命名渠道";
  return cutRunes(s, 40);
}

std::string cleanWindowName(std::string_view name) {
  std::string s = Join(Fields(dropControls(name)), " ");
  if (s.empty()) return "长期";
  return cutRunes(s, 24);
}

std::string formatAmount(std::string_view currency, double v) {
  std::string num = Sprintf("%.2f", v);
  std::string code = ToUpperASCII(TrimSpace(currency));
  if (code.empty() || code == "%") return num;
  if (code == "CNY" || code == "RMB") return "¥" + num;
  if (code == "USD") return "$" + num;
  if (code == "EUR") return "€" + num;
  if (code == "GBP") return "£" + num;
  return ToUpperASCII(currency) + " " + num;
}

std::string formatDays(double d) {
  if (!std::isfinite(d)) return "?";
  return oneDecimal(d);
}

// Rounds halves up and changes to days at 48 hours, so 47 h 40 min still reads as 48 hours.
std::string formatLeadTime(std::chrono::nanoseconds d) {
  if (d < 1h) return "不到 1 小时";
  double hours = std::chrono::duration<double>(d).count() / 3600.0;
  if (d >= 48h) return Sprintf("%d 天", static_cast<int64_t>(std::floor(hours / 24 + 0.5)));
  return Sprintf("%d 小时", static_cast<int64_t>(std::floor(hours + 0.5)));
}

std::string formatPct(double pct) { return oneDecimal(pct); }

bool wasteDue(const PlanWindowInput& w, Time now) {
  if (w.Aside || w.Span < 24h || w.ResetsAt.IsZero()) return false;
  auto remaining = w.ResetsAt - now;
  if (remaining <= 0s) return false;
  // A seventh of the span, kept between 12 and 72 hours: 7 days give 24 h, 1 day gives about 3.4 h
  // raised to 12 h, 30 days give about 103 h lowered to 72 h.
  auto lead = std::clamp<std::chrono::nanoseconds>(w.Span / 7, 12h, 72h);
  return remaining <= lead && w.Used >= 0 && w.Used <= 100 && 100 - w.Used >= 50;
}

void Alerter::notify(std::string_view kind, const std::string& title, const std::string& body) const {
  if (notify_) notify_(kind, title, body);
}

// Returns true when the caller should send. A failed write only fills err, so the warning still
// goes out. Clearing a record takes both the re-arm level and 6 hours since the send; after that
// the next breach warns at once instead of waiting out the 24 hours.
bool Alerter::step(std::string_view channel_id, std::string_view kind, bool condition, bool rearmed, Time now,
                   std::optional<Error>& err) {
  Time sent = store_->alertSentAt(channel_id, kind);
  if (condition) {
    if (!sent.IsZero() && now - sent < 24h) return false;
    keepFirst(err, store_->markAlert(channel_id, kind, now));
    return true;
  }
  // Between the threshold and the re-arm level nothing changes, so a value hovering around the
  // threshold does not warn over and over.
  if (rearmed && !sent.IsZero() && now - sent >= 6h) keepFirst(err, store_->clearAlert(channel_id, kind));
  return false;
}

Alerted Alerter::Evaluate(std::string_view channel_id, std::string_view channel_name, std::string_view currency,
                          const std::optional<Trend>& trend, double balance, double low_below, double runway_days) {
  Alerted out;
  if (!store_ || !ValidChannelID(channel_id) || !std::isfinite(balance) || std::fabs(balance) > 1e12) return out;
  std::lock_guard lock(mu_);
  Time now = clock_ ? clock_() : Now();
  std::string name = cleanName(channel_name);
  if (low_below > 0 &&
      step(channel_id, "low", balance < low_below, balance >= 1.1 * low_below, now, out.err)) {
    notify("low", Sprintf("渠道「%s」余额不足", name),
           Sprintf("当前余额 %s,低于你设置的 %s。请及时充值,以免请求中断。", formatAmount(currency, balance),
                   formatAmount(currency, low_below)));
    out.sent.push_back("low");
  }
  // An empty or overdrawn balance has no days left to forecast, so only the low check applies to
  // it.
  if (runway_days > 0 && balance > 0) {
    // A missing forecast counts as endless: it cannot trigger the warning, and it does count as
    // recovered for re-arming.
    double left = trend && trend->DaysLeft ? *trend->DaysLeft : std::numeric_limits<double>::infinity();
    if (step(channel_id, "runway", runway_days >= left, left > 1.5 * runway_days, now, out.err)) {
      notify("runway", Sprintf("渠道「%s」余额预计 %s 天内用完", name, formatDays(runway_days)),
             Sprintf("当前余额 %s,按近期用量约 %s 天后耗尽(预测值,仅供参考)。", formatAmount(currency, balance),
                     formatDays(left)));
      out.sent.push_back("runway");
    }
  }
  return out;
}

Alerted Alerter::EvaluatePlan(std::string_view channel_id, std::string_view channel_name,
                              const std::vector<PlanWindowInput>& windows, Time now) {
  Alerted out;
  if (!store_ || !ValidChannelID(channel_id)) return out;
  std::lock_guard lock(mu_);
  if (now.IsZero()) now = clock_ ? clock_() : Now();
  std::vector<const PlanWindowInput*> due;
  for (const auto& w : windows) {
    if (validWindowID(w.ID) && wasteDue(w, now)) due.push_back(&w);
  }
  // Fixes which windows win the limited places, whatever order the input came in.
  std::sort(due.begin(), due.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });
  std::string name = cleanName(channel_name);
  for (const auto* w : due) {
    // Windows past the cap are not recorded, so a later evaluation can still warn about them.
    if (out.sent.size() >= kMaxPlanWarnings) break;
    std::string kind = "waste:" + w->ID;
    Time stored = store_->alertSentAt(channel_id, kind);
    if (!stored.IsZero()) {
      // The stored value is a reset time, not a send time. A reported reset that drifts by up to
      // 10 minutes either way counts as the same one.
      auto apart = stored - w->ResetsAt;
      if (apart <= 10min && apart >= -10min) continue;
    }
    keepFirst(out.err, store_->markAlert(channel_id, kind, w->ResetsAt));
    out.sent.push_back(w->ID);
    notify("waste", Sprintf("渠道「%s」的%s额度即将重置", name, cleanWindowName(w->Name)),
           Sprintf("约 %s 后重置,当前已用 %s%%,还剩 %s%%。剩余额度重置时不结转(读数来自非官方接口,仅供参考,无需刻意用完)。",
                   formatLeadTime(w->ResetsAt - now), formatPct(w->Used), formatPct(100 - w->Used)));
  }
  return out;
}

}  // namespace deck::balancehist
