// The background loop of the sync: a run every two minutes or when kicked,
// then, when the server has dialogue waiting and the transcripts have been
// quiet for a while, a request to synthesise memory items from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "recallo/client.h"
#include "recallo/memsync/syncer.h"

namespace deck::recallo::memsync {

struct TriggerOptions {
  std::chrono::nanoseconds Interval{0};  // 120 s
  std::chrono::nanoseconds IdleFor{0};   // 600 s
  std::chrono::nanoseconds MinGap{0};    // 1800 s
  std::function<Time()> Now;             // the system clock
  std::function<Result<PersonalStatus>(const Context&)> Status;
  std::function<Result<SyncReport>(const Context&)> Sync;
  std::function<Result<void>(const Context&)> Synthesize;
  std::function<Time()> LatestChange;  // unset: no idle check
  std::function<bool()> BudgetSoft;
  std::function<void(std::string_view stage, const Error&)> OnError;
  std::function<bool()> Locked;
};

struct TickResult {
  bool Synced = false;
  bool Synthesized = false;
  std::string Skipped;
};

class Trigger {
 public:
  explicit Trigger(TriggerOptions o);

  TickResult Tick(const Context& ctx);
  // One tick at once, then one per interval or kick, one after another,
  // until the context ends.
  void Run(const Context& ctx);
  // Never waits: a kick already waiting absorbs this one.
  void Kick();

  bool kickPendingForTest();

 private:
  TriggerOptions o_;
  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;  // the queue of one
  std::mutex mu_;
  Time lastAttempt_;
};

std::unique_ptr<Trigger> NewTrigger(TriggerOptions o);

}  // namespace deck::recallo::memsync
