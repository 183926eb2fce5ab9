#include "recallo/memsync/trigger.h"

#include <stop_token>

namespace deck::recallo::memsync {

using namespace std::chrono_literals;

Trigger::Trigger(TriggerOptions o) : o_(std::move(o)) {
  if (o_.Interval <= 0ns) o_.Interval = 120s;
  if (o_.IdleFor <= 0ns) o_.IdleFor = 600s;
  if (o_.MinGap <= 0ns) o_.MinGap = 1800s;
  if (!o_.Now) o_.Now = [] { return deck::Now(); };
}

std::unique_ptr<Trigger> NewTrigger(TriggerOptions o) { return std::make_unique<Trigger>(std::move(o)); }

TickResult Trigger::Tick(const Context& ctx) {
  TickResult out;
  auto skip = [&](std::string why) {
    out.Skipped = std::move(why);
    return out;
  };
  if (o_.Locked && o_.Locked()) return skip("locked");
  auto status = o_.Status(ctx);
  if (!status) return skip("status_unavailable");
  // A user who turned both off gets no uploads at all.
  if (!status->Settings_.SearchChats && !status->Settings_.Generate) return skip("both_off");
  if (auto r = o_.Sync(ctx); !r) {
    if (o_.OnError) o_.OnError("sync", r.error());
    return skip("sync_failed");
  }
  if (auto again = o_.Status(ctx)) status = std::move(again);
  out.Synced = true;
  if (!status->Settings_.Generate || status->PendingMessages <= 0) return out;
  if (!status->Synthesis.ModelConfigured) return skip("no_model");
  if (status->Synthesis.State == "running") return skip("running");
  const Time now = o_.Now();
  if (o_.LatestChange) {
    Time latest = o_.LatestChange();
    if (!latest.IsZero() && now - latest < o_.IdleFor) return skip("not_idle");
  }
  {
    std::lock_guard lock(mu_);
    if (!lastAttempt_.IsZero() && now - lastAttempt_ < o_.MinGap) return skip("min_gap");
  }
  if (o_.BudgetSoft && o_.BudgetSoft()) return skip("budget");
  {
    // Recorded before the call, so a failed attempt also holds the next one back.
    std::lock_guard lock(mu_);
    lastAttempt_ = now;
  }
  if (auto r = o_.Synthesize(ctx); !r) {
    if (o_.OnError) o_.OnError("synthesize", r.error());
    return out;
  }
  out.Synthesized = true;
  return out;
}

void Trigger::Run(const Context& ctx) {
  (void)Tick(ctx);
  // Wakes the wait below when the context's token is stopped.
  std::stop_callback wake(ctx.token(), [this] {
    std::lock_guard lock(kickMu_);
    kickCv_.notify_all();
  });
  while (true) {
    {
      std::unique_lock lock(kickMu_);
      kickCv_.wait_for(lock, o_.Interval, [&] { return kicked_ || ctx.Done(); });
      kicked_ = false;
    }
    if (ctx.Done()) return;
    (void)Tick(ctx);
  }
}

void Trigger::Kick() {
  std::lock_guard lock(kickMu_);
  kicked_ = true;
  kickCv_.notify_all();
}

bool Trigger::kickPendingForTest() {
  std::lock_guard lock(kickMu_);
  return kicked_;
}

}  // namespace deck::recallo::memsync
