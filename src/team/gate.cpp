// The balance gate: one real call through the engine and one balance reading
// per shared channel, judged against the team's minimums (or the captain's
// word where the balance cannot be read), stored per channel and for the
// team; and the runway notices of accounts forecast to run dry within a week.
#include <algorithm>
#include <cmath>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "provbalance/balance.h"
#include "team/service.h"

namespace deck::team {

namespace {

constexpr std::string_view kUnlimitedNote = "额度无上限,无法判断真实余额";
constexpr std::string_view kUnusableNote = "账号不可用";

}  // namespace

std::string money(std::string_view currency, double amount) {
  if (EqualFoldASCII(currency, "CNY")) return Sprintf("¥%.2f", amount);
  return Sprintf("$%.2f", amount);
}

std::string threshold(std::string_view currency, double minCNY, double minUSD) {
  if (EqualFoldASCII(currency, "CNY")) return Sprintf("¥%.2f", minCNY);
  return Sprintf("$%.2f", minUSD);
}

int channelVerdict(teamapi::ChannelGate& g, bool gone, bool engineReady, bool acked, double minCNY, double minUSD) {
  if (gone) {
    g.Pass = false;
    g.Reason = "在 Deck 里已被删除或改名。下一步:在「共享渠道」里重新勾选。";
    return 1;
  }
  const auto& b = g.Balance;
  const bool read = b.Supported && b.OK;
  const bool unlimited = read && HasPrefix(b.Err, kUnlimitedNote);
  const bool unusable = read && HasPrefix(b.Err, kUnusableNote);
  bool meets = false;
  if (unusable) {
    g.BelowThreshold = true;
  } else if (read && !unlimited) {
    provbalance::Result r;
    r.Supported = b.Supported;
    r.OK = b.OK;
    r.Balance = b.Amount;
    r.Currency = b.Currency;
    r.Err = b.Err;
    meets = provbalance::Meets(r, minCNY, minUSD);
    g.BelowThreshold = !meets;
  } else {
    g.NeedsAck = true;
    meets = acked;
  }
  g.Pass = meets && g.TestOK;
  if (g.Pass) {
    g.Reason.clear();
    return 0;
  }
  if (!g.TestOK) {
    if (!engineReady) {
      g.Reason = "队伍引擎没在运行,无法做真实调用。下一步:先在「队伍引擎」里启动引擎,再点「重新检查」。";
    } else {
      g.Reason = "真实调用失败:" + g.TestErr + "。下一步:检查 key 是否有效、账号是否欠费,或换一个渠道。";
    }
    return 2;
  }
  if (unusable) {
    g.Reason = std::string(TrimRight(b.Err, "。")) + "。处理好后点「重新检查」。";
    return 3;
  }
  if (g.BelowThreshold) {
    if (!b.Err.empty()) {
      g.Reason = b.Err + "。下一步:充值或处理账号问题后点「重新检查」。";
    } else {
      g.Reason = Sprintf("余额 %s 低于分享阈值 %s。下一步:充值后点「重新检查」。", money(b.Currency, b.Amount),
                         threshold(b.Currency, minCNY, minUSD));
    }
    return 3;
  }
  if (unlimited) {
    g.Reason = "中转站显示额度无上限,查不到真实余额。下一步:到中转站控制台确认账户真实余额后,点「我确认有余额」。";
    return 4;
  }
  const std::string lead = b.Supported && !b.Err.empty() ? "余额查询失败:" + b.Err : "这个厂商不支持查询余额";
  g.Reason = lead + "。下一步:确认账号里有余额后点「我确认有余额」。";
  return 4;
}

int Service::evaluateChannel(const Context& ctx, const resolvedCandidate* cand, const Time& at, double minCNY, double minUSD,
                             teamapi::SharedChannel& ch) {
  teamapi::ChannelGate g;
  g.TopUpURL = topUpURLFor(ch.PresetID);
  g.CheckedAt = at;
  if (d_.Engine->Ready()) {
    auto lat = d_.Engine->TestChannel(ctx, ch.EngineChannelID, "");
    if (lat) {
      g.TestOK = true;
      g.LatencyMs = *lat;
    } else {
      g.TestErr = lat.error().message();
    }
  } else {
    g.TestErr = teamapi::ErrEngineNotReady().message();
  }
  if (!cand) {
    g.Balance.Err = "源渠道已不存在";
    g.Balance.CheckedAt = at;
    const int code = channelVerdict(g, true, d_.Engine->Ready(), ch.BalanceAcked, minCNY, minUSD);
    ch.Gate = g;
    return code;
  }
  const std::string kind = d_.KindFor(ch.PresetID, cand->BaseURL);
  if (!kind.empty()) {
    const BalanceResult r = d_.Balance(ctx, kind, cand->BaseURL, cand->Key);
    g.Balance.Supported = r.Supported;
    g.Balance.OK = r.OK;
    g.Balance.Amount = r.Balance;
    g.Balance.Currency = r.Currency;
    g.Balance.Err = r.Err;
    g.Balance.CheckedAt = r.CheckedAt.IsZero() ? at : r.CheckedAt;
  } else {
    g.Balance.CheckedAt = at;
  }
  const auto& b = g.Balance;
  if (b.Supported && b.OK && !HasPrefix(b.Err, kUnlimitedNote) && !HasPrefix(b.Err, kUnusableNote)) {
    recordChannelBalance(ch.SourceID, b.Currency, b.Amount, b.CheckedAt);
  }
  const int code = channelVerdict(g, false, d_.Engine->Ready(), ch.BalanceAcked, minCNY, minUSD);
  ch.Gate = g;
  return code;
}

Result<teamapi::GateReport> Service::RunGate(const Context& ctx) {
  std::lock_guard gate(gateMu_);
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  auto first = store_.listChannels();
  if (!first) return Fail(first.error());
  teamapi::GateReport report;
  report.CheckedAt = now();
  if (first->empty()) {
    report.Pass = false;
    report.Reason = "还没有共享任何渠道。下一步:在「共享渠道」里勾选至少一个可共享的渠道。";
    return saveGate(report, {});
  }
  auto cands = resolvedCandidates(ctx);
  if (!cands) return Fail(cands.error());
  std::map<std::string, resolvedCandidate> bySource;
  for (auto& c : *cands) bySource.emplace(c.SourceID, c);
  resyncDriftedKeys(ctx, bySource);
  syncModelPrices(ctx, false);
  auto channels = store_.listChannels();
  if (!channels) return Fail(channels.error());
  const double minCNY = row->Team.MinBalanceCNY > 0 ? row->Team.MinBalanceCNY : 5;
  const double minUSD = row->Team.MinBalanceUSD > 0 ? row->Team.MinBalanceUSD : 1;
  report.Pass = true;
  std::map<int64_t, teamapi::ChannelGate> gates;
  int held = 0;
  for (auto& ch : *channels) {
    auto it = bySource.find(ch.SourceID);
    const int code = evaluateChannel(ctx, it == bySource.end() ? nullptr : &it->second, report.CheckedAt, minCNY, minUSD, ch);
    gates[ch.ID] = ch.Gate;
    report.Channels.push_back(ch);
    if (code == 0) continue;
    report.Pass = false;
    if (held == 0 || code < held) {
      held = code;
      report.Reason = "「" + ch.Name + "」" + ch.Gate.Reason;
    }
  }
  return saveGate(report, gates);
}

Result<teamapi::GateReport> Service::saveGate(const teamapi::GateReport& report,
                                              const std::map<int64_t, teamapi::ChannelGate>& gates) {
  std::lock_guard op(opMu_);
  if (!gates.empty()) {
    if (auto r = store_.saveChannelGates(gates); !r) return Fail(r.error());
  }
  auto copy = std::make_shared<const teamapi::GateReport>(report);
  auto r = mutateLocked([&](teamRow& row) -> Result<void> {
    row.LastGate = copy;
    return {};
  });
  if (!r) return Fail(r.error());
  return report;
}

Result<void> Service::AckChannelBalance(int64_t id, bool acked) {
  Result<void> result;
  {
    std::lock_guard op(opMu_);
    auto found = store_.setChannelAck(id, acked);
    if (!found) {
      result = Fail(found.error());
    } else if (!*found) {
      result = Fail(Error("找不到这个共享渠道。下一步:刷新页面后重试"));
    }
  }
  auditOn("team.channel.balance.ack", Sprintf("%d", id), Json(!acked), Json(acked),
          result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

void Service::recordChannelBalance(const std::string& sourceID, const std::string& currency, double amount, const Time& at) {
  if (!d_.BalanceHist || sourceID.empty()) return;
  auto r = d_.BalanceHist->Record(sourceID, currency, amount, at);
  if (!r) applog::Printf("team: 记录共享渠道余额失败(%s): %v", sourceID, r.error());
}

std::vector<runwayHit> Service::runwayHits() const {
  std::vector<runwayHit> hits;
  if (!d_.BalanceHist) return hits;
  auto channels = store_.listChannels();
  if (!channels) {
    applog::Printf("team: 读取共享渠道做跑道提示失败: %v", channels.error());
    return hits;
  }
  for (const auto& ch : *channels) {
    auto t = d_.BalanceHist->Trend(ch.SourceID);
    if (!t || !t->RunsOut || !t->DaysLeft) continue;
    const double days = *t->DaysLeft;
    if (!std::isfinite(days) || days < 0 || days > 7) continue;
    hits.push_back({ch.Name.empty() ? ch.SourceID : ch.Name, days, t->Currency});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.daysLeft < b.daysLeft; });
  return hits;
}

std::vector<std::string> Service::runwayNotices() const {
  std::vector<std::string> out;
  for (const auto& h : runwayHits()) {
    out.push_back(Sprintf("共享渠道「%s」按近期消耗约 %.0f 天内可能触线(%s)。下一步:充值或暂停分享,避免队员突然断流", h.name,
                          std::ceil(h.daysLeft), h.currency));
  }
  return out;
}

std::string Service::worstRunwayLine() const {
  auto lines = runwayNotices();
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace deck::team
