// Sharing on and off: the checks before the first member may call, and the
// patrol that re-runs the balance gate while sharing, pausing the team by
// itself when an upstream fails or runs dry and resuming it once the gate
// passes again.
#include "applog/applog.h"
#include "base/fmt.h"
#include "team/service.h"

namespace deck::team {

using namespace std::chrono_literals;

namespace {
constexpr auto kPassDeadline = 180s;
}  // namespace

Service::PrepareResult Service::PrepareSharing(const Context& ctx) {
  auto fail = [](Error e) { return PrepareResult{nullptr, std::move(e)}; };
  auto row = teamSnapshot();
  if (!row) return fail(ErrNoTeam());
  const auto& t = row->Team;
  if (t.Reach == teamapi::kReachKavra) {
    return fail(Error("官方中转(Kavra)还没开放。下一步:在队伍设置里改选「局域网」「自备隧道」或「Tailscale 组网」"));
  }
  if (t.Reach == teamapi::kReachTailscale && t.PublicURL.empty()) {
    return fail(Error("Tailscale 组网还没有本机地址。下一步:确认 Tailscale 已登录后重新保存可达方式"));
  }
  if (t.Reach == teamapi::kReachBYO && t.PublicURL.empty()) {
    return fail(Error("自备隧道模式还没填公网地址。下一步:在队伍设置里填写隧道地址"));
  }
  if (!d_.Engine->Ready()) return fail(engineNotReadyErr("开始分享"));
  if (auto r = syncBudget(ctx); !r) return fail(Errorf("同步全队预算失败:%v。下一步:确认引擎在运行后重试", r.error()));
  auto links = store_.listLinks();
  if (!links) return fail(links.error());
  if (t.PublicRiskAckAt.IsZero()) {
    const Time at = now();
    for (const auto& l : *links) {
      if (!linkUsable(l, at)) return fail(ErrPublicRiskUnacked());
    }
  }
  auto gate = RunGate(ctx);
  if (!gate) return fail(gate.error());
  auto report = std::make_shared<const teamapi::GateReport>(*gate);
  if (!gate->Pass) return PrepareResult{report, Errorf("余额门未通过,不能开始分享:%s", gate->Reason)};
  auto left = d_.Engine->BudgetRemainingUSD(ctx);
  if (!left) return PrepareResult{report, Errorf("读取全队剩余预算失败:%v。下一步:确认引擎在运行后重试", left.error())};
  if (*left <= 0) {
    return PrepareResult{report, Error("全队预算为 0(还没设预算或已用完)。下一步:在队伍设置里设定或追加预算")};
  }
  applyAutoPause("", "");
  return PrepareResult{report, std::nullopt};
}

void Service::SetSharing(bool on) {
  std::shared_ptr<patrol> p;
  {
    std::lock_guard lock(mu_);
    if (sharing_ == on) return;
    sharing_ = on;
    if (on) {
      patrol_ = std::make_shared<patrol>();
      p = patrol_;
    } else {
      p = std::move(patrol_);
      patrol_.reset();
    }
  }
  if (!p) return;
  if (on) {
    p->task = std::thread([this, p] { patrolLoop(p); });
    return;
  }
  {
    std::lock_guard lock(p->mu);
    p->stopped = true;
    p->pass.request_stop();
  }
  p->cv.notify_all();
  if (p->task.joinable()) p->task.join();
}

void Service::patrolLoop(const std::shared_ptr<patrol>& p) {
  const auto interval = d_.PatrolInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    Context ctx;
    {
      std::unique_lock lock(p->mu);
      if (p->cv.wait_until(lock, next, [&] { return p->stopped; })) return;
      // Every pass gets a fresh context of its own; turning sharing off cancels it.
      p->pass = std::stop_source();
      ctx = Context(p->pass.get_token()).WithTimeout(kPassDeadline);
    }
    try {
      PatrolOnce(ctx);
    } catch (const std::exception& e) {
      applog::Printf("PANIC [team-patrol]: %v", std::string(e.what()));
    }
    // A ticker's next beat: a pass longer than the interval skips the beats it missed.
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + interval;
  }
}

void Service::PatrolOnce(const Context& ctx) {
  if (!teamSnapshot()) return;
  auto gate = RunGate(ctx);
  if (!gate) {
    if (ctx.Done()) return;
    applog::Printf("team: 巡检余额门失败: %v", gate.error());
    return;
  }
  std::string reason, detail;
  if (!gate->Pass) {
    bool low = false;
    for (const auto& ch : gate->Channels) low = low || ch.Gate.BelowThreshold;
    reason = std::string(low ? teamapi::kPauseLowBalance : teamapi::kPauseGateFailed);
    detail = gate->Reason;
  } else if (d_.Engine->Ready()) {
    if (auto left = d_.Engine->BudgetRemainingUSD(ctx); left && *left <= 0) reason = std::string(teamapi::kPauseBudgetExhausted);
  }
  if (ctx.Done()) return;
  applyAutoPause(reason, detail);
  maybeCheckUsageSpike(ctx);
  maybeSendDigest(ctx);
}

}  // namespace deck::team
