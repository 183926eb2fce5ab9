#include "closegrant/closegrant.h"

#include <mutex>

namespace deck::closegrant {

void Grant::give(const Time& now, std::chrono::nanoseconds span) {
  ok = true;
  until = now + span;
  held = false;
}

bool Grant::take(const Time& now) {
  const bool was = valid(now);
  *this = Grant{};
  return was;
}

void Grant::hold(const Time& now) {
  ok = true;
  until = now + kHoldSpan;
  held = true;
}

void Grant::holdIfValid(const Time& now) {
  if (valid(now)) hold(now);
}

bool Grant::settle(const Time& now, bool keep, std::chrono::nanoseconds span) {
  if (!held) return false;
  if (keep && valid(now)) {
    give(now, span);
    return false;
  }
  *this = Grant{};
  return true;
}

namespace {

class noDownloads final : public DownloadGuard {
 public:
  bool TakeAllow(const Time&) override { return false; }
  bool Ask(const platform::shell::WindowContext&) override { return false; }
  void RestoreHeld(const Time&) override {}
  void SettleHeld(const platform::shell::WindowContext&, bool) override {}
};

std::mutex mu;
Clock clock;
std::shared_ptr<DownloadGuard> downloads;
std::function<void(const platform::shell::WindowContext&, bool)> teamSettle;

}  // namespace

Time Now() {
  Clock c;
  {
    std::lock_guard lock(mu);
    c = clock;
  }
  return c ? c() : deck::Now();
}

void SetClock(Clock c) {
  std::lock_guard lock(mu);
  clock = std::move(c);
}

std::shared_ptr<DownloadGuard> Downloads() {
  std::lock_guard lock(mu);
  if (!downloads) downloads = std::make_shared<noDownloads>();
  return downloads;
}

void SetDownloads(std::shared_ptr<DownloadGuard> guard) {
  std::lock_guard lock(mu);
  downloads = std::move(guard);
}

void TeamSettleHeld(const platform::shell::WindowContext& ctx, bool keep) {
  std::function<void(const platform::shell::WindowContext&, bool)> fn;
  {
    std::lock_guard lock(mu);
    fn = teamSettle;
  }
  if (fn) fn(ctx, keep);
}

void SetTeamSettle(std::function<void(const platform::shell::WindowContext&, bool)> fn) {
  std::lock_guard lock(mu);
  teamSettle = std::move(fn);
}

}  // namespace deck::closegrant
