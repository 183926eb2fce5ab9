/*
 * Carries a plan out route by route. Run takes the ids from runnable, asks each strategy whether
 * it is available, then repeats install, verification and, after an error, rollback until the
 * route works or is given up. Strategies report through a Runtime that feeds the same Emitter, so
 * their messages carry the route and attempt Run set last. Errors of abandoned routes gather in
 * one list, from which buildFailure makes the final report; success and cancellation return from
 * inside the loop.
 */
#include "installplan/runner.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"

namespace deck::installplan {
namespace {

using std::chrono::seconds;

// Native and mirror deliver the same vendor file, so these two pass on the tool's SelfUpdates; for
// other routes the result leaves it false.
bool IsNativeRoute(std::string_view id) { return id == StrategyNative || id == StrategyMirror; }

// Emits the run's events with its context at the moment: the current route,
// its index and the attempt, and the next sequence number.
class Emitter {
 public:
  // Keeps references to the options, spec and deps, so all three must outlive the emitter.
  Emitter(const RunOptions& opts, const ToolSpec& spec, const Deps& deps, int total)
      : opts_(opts), spec_(spec), deps_(deps), total_(total) {}

  // Resets the attempt to 0, the value carried by events sent before a route's first try, such as
  // a skip.
  void Enter(StrategyID id, int index) {
    strategy_ = std::move(id);
    index_ = index;
    attempt_ = 0;
  }
  void SetAttempt(int k) { attempt_ = k; }
  // For events that concern the whole run: no route and index 0.
  void Leave() { Enter("", 0); }

  void Emit(std::string_view kind, std::string_view stage, const Text& text, int percent = -1,
            const std::optional<DownloadInfo>& download = std::nullopt, const Failure* failure = nullptr,
            const std::string& version = "") {
    if (!opts_.Emit) return;
    Event e;
    e.RunID = opts_.RunID;
    e.Tool = spec_.Tool;
    // Incremented before use, so the first event has number 1. Without a receiver the counter is
    // not touched.
    e.Seq = ++seq_;
    e.Kind = std::string(kind);
    e.Stage = std::string(stage);
    e.Strategy = strategy_;
    e.Index = index_;
    e.Total = total_;
    e.Attempt = attempt_;
    e.Text = text;
    e.Percent = percent;
    e.Download = download;
    if (failure) e.Failure = *failure;
    e.Version = version;
    e.At = deps_.Now();
    // A direct call on the running thread: the run waits until the receiver returns.
    opts_.Emit(e);
  }

 private:
  const RunOptions& opts_;
  const ToolSpec& spec_;
  const Deps& deps_;
  const int total_;
  int64_t seq_ = 0;
  StrategyID strategy_;
  int index_ = 0;
  int attempt_ = 0;
};

// Undoes one unsuccessful attempt under its own time limit, which the run's
// cancellation does not cut short; what it reports is ignored.
void rollback(Strategy& strategy, Emitter& emit) {
  emit.Emit(KindStage, StageRollback, {"正在撤销这次没成功的安装…", "Undoing the unsuccessful attempt…"});
  (void)strategy.Rollback(Context().WithTimeout(kRollbackTimeout));
}

// URL and Strategy stay empty here; buildFailure fills in the one that an offer needs.
NextStep Offer(std::string_view action, Text label) {
  return NextStep{std::string(action), std::move(label), "", ""};
}

}  // namespace

Text StrategyName(std::string_view id) {
  if (id == StrategyNative) return {"官方安装程序", "official installer"};
  if (id == StrategyMirror) return {"国内镜像下载", "China mirror download"};
  if (id == StrategyWinget) return {"winget", "winget"};
  if (id == StrategyNpm) return {"npm 软件源", "npm registry"};
  if (id == StrategyBun) return {"备用通道", "fallback channel"};
  if (id == "legacy") return {"标准安装", "standard install"};
  return {std::string(id), std::string(id)};
}

// Finds the starting point first, then filters. With StartAt "winget" and a plan of native, npm,
// bun and manual, winget is no step, so the first later-ranked one, npm, begins and the result is
// npm, bun.
std::vector<StrategyID> runnable(const Plan& plan, const RunOptions& opts) {
  const std::set<std::string, std::less<>> excluded(opts.Exclude.begin(), opts.Exclude.end());
  const auto& steps = plan.Steps;
  std::size_t start = 0;
  // An id that is neither a step nor ranked leaves the start at 0, and the whole plan is used.
  if (!opts.StartAt.empty()) {
    auto at = std::find_if(steps.begin(), steps.end(), [&](const installplan::Step& s) { return s.ID == opts.StartAt; });
    if (at != steps.end()) {
      start = static_cast<std::size_t>(at - steps.begin());
    } else if (const int rank = strategyRank(opts.StartAt); rank >= 0) {
      // A route this plan left out: begin with the first later one.
      start = steps.size();
      // If no later step turns up, start stays at the end and the result is empty.
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const int r = strategyRank(steps[i].ID);
        // A step without a rank counts as later, so it is not passed over.
        if (r < 0 || r > rank) {
          start = i;
          break;
        }
      }
    }
  }
  std::vector<StrategyID> ids;
  for (std::size_t i = start; i < steps.size(); ++i) {
    const auto& id = steps[i].ID;
    // The manual route is never attempted; the user gets its page as an offer from buildFailure.
    if (id == StrategyManual || excluded.contains(id)) continue;
    ids.push_back(id);
  }
  return ids;
}

// The try number shows from the second attempt on: index 1 of 3 for native gives "Way 1/3:
// official installer", and attempt 2 adds " (try 2)".
Text stepTitle(std::string_view id, int index, int total, int attempt) {
  const Text name = StrategyName(id);
  const std::string zh_try = attempt >= 2 ? Sprintf("（第 %d 次）", attempt) : "";
  const std::string en_try = attempt >= 2 ? Sprintf(" (try %d)", attempt) : "";
  return {Sprintf("办法 %d/%d：%s%s", index, total, name.ZH, zh_try),
          Sprintf("Way %d/%d: %s%s", index, total, name.EN, en_try)};
}

deck::Result<Verified> verifyInstalled(const Context& ctx, const ToolSpec& spec) {
  // Without a Verify function a clean install is enough, and the details stay at their defaults.
  if (!spec.Verify) return Verified{};
  auto found = spec.Verify(ctx);
  if (found) return found;
  // Cancellation and errors that already have a class keep their own meaning. Only an unexplained
  // one is wrapped, with the original kept in Err.
  if (auto e = ctxError(ctx, found.error())) return Fail(e->ToError());
  if (IsEngineError(found.error())) return Fail(found.error());
  const Error e{.Class = std::string(ClassVerify),
                .Title = {"装完了，但找不到这个工具", "Installed, but the tool cannot be found"},
                .Reason = {"安装程序没报错，可是在常见位置没找到可运行的程序",
                           "The installer reported no error, but no runnable program was found in the usual places"},
                .Err = found.error()};
  return Fail(e.ToError());
}

// The failed list holds routes that were really attempted, in order. Skipped routes do not enter
// it, so an empty list means that no install was even started.
Failure buildFailure(const std::vector<StrategyID>& runnable_ids,
                     const std::vector<std::pair<StrategyID, Error>>& failed, const ToolSpec& spec) {
  Failure f;
  if (failed.empty()) {
    f.Class = ClassUnavailable;
    f.Title = {"现在没有可用的安装办法", "No way to install is available right now"};
    f.Reason = {"每种办法都被跳过了：网络、系统或软件源条件不满足",
                "Every way was skipped: the network, system or package source does not qualify"};
  } else {
    // The most severe cause; on equal rank the route tried first.
    const auto* worst = &failed.front();
    for (const auto& pair : failed) {
      // The comparison is strict so that a tie keeps the earlier route: with ranks 1, 3, 3 the
      // second one is reported.
      if (classRank(pair.second.Class) > classRank(worst->second.Class)) worst = &pair;
    }
    f.Class = worst->second.Class;
    f.Title = worst->second.Title;
    f.Reason = worst->second.Reason;
    f.Detail = worst->second.Detail;
    f.Strategy = worst->first;
  }

  // The class decides the leading offers. Another route and the manual page are appended
  // afterwards, so this assignment must come before those additions.
  if (f.Class == ClassDisk) {
    f.Next = {Offer(ActionFreeSpace, {"清理磁盘空间", "Free up disk space"}),
              Offer(ActionRetry, {"清理后重试", "Retry after cleaning"})};
  } else if (f.Class == ClassBlocked) {
    f.Next = {Offer(ActionAllowFile, {"查看如何放行", "How to allow it"}),
              Offer(ActionRetry, {"放行后重试", "Retry after allowing"})};
  } else if (f.Class == ClassNetwork || f.Class == ClassTimeout || f.Class == ClassUnavailable) {
    f.Next = {Offer(ActionEnableMirror, {"切换到国内镜像再试", "Switch to the China mirror and retry"}),
              Offer(ActionRetry, {"重新检测并重试", "Re-check and retry"})};
  } else if (f.Class == ClassIntegrity) {
    f.Next = {Offer(ActionRetry, {"重新下载", "Download again"})};
  } else {
    f.Next = {Offer(ActionRetry, {"重试", "Retry"})};
  }

  if (!f.Strategy.empty()) {
    // The alternative is the route after the reported one in the runnable order. With native, npm,
    // bun and npm as the cause, bun is offered; the last route has no successor and adds no offer.
    auto at = std::find(runnable_ids.begin(), runnable_ids.end(), f.Strategy);
    if (at != runnable_ids.end() && at + 1 != runnable_ids.end()) {
      const Text next = StrategyName(*(at + 1));
      NextStep s = Offer(ActionRetryFrom, {"改用" + next.ZH + "试试", "Try " + next.EN + " instead"});
      // The route id goes along with the offer, in the form that RunOptions::StartAt takes.
      s.Strategy = *(at + 1);
      f.Next.push_back(std::move(s));
    }
  }
  if (!spec.ManualURL.empty()) {
    // The tool's own hint is used in both languages as soon as its Chinese text is set.
    NextStep s = Offer(ActionOpenURL, spec.ManualHint.ZH.empty()
                                         ? Text{"打开官方安装说明", "Open the official install guide"}
                                         : spec.ManualHint);
    s.URL = spec.ManualURL;
    f.Next.push_back(std::move(s));
  }
  return f;
}

Result Run(const Context& ctx, const ToolSpec& spec, const Plan& plan, const Strategies& strategies,
           RunOptions opts) {
  const Deps deps = opts.Deps ? opts.Deps->WithDefaults() : DefaultDeps();
  const int max_attempts = opts.MaxAttempts < 1 ? 2 : opts.MaxAttempts;
  // Attempts count from 1, so the pauses are 2, 5 and 8 seconds. With the default of two attempts
  // only the first is used.
  if (!opts.Backoff) opts.Backoff = [](int k) -> nanoseconds { return seconds(3 * k - 1); };

  // Excluded routes and the manual one are gone here, so n is the total shown in titles. If it is
  // 0, the loop below does not run and the report says that nothing is available.
  const std::vector<StrategyID> ids = runnable(plan, opts);
  const int n = static_cast<int>(ids.size());
  Emitter emit(opts, spec, deps, n);
  Result result;

  emit.Emit(KindStage, StagePlan,
            {Sprintf("准备安装：共 %d 种办法，依次尝试", n), Sprintf("Preparing: %d ways to try, in order", n)});
  // Routes the plan ruled out are recorded first, with 0 tries and index 0, because they are not
  // among the n numbered ways.
  for (const auto& skip : plan.Skipped) {
    result.Tried.push_back(Attempt{skip.ID, 0, "", skip.Reason, true});
    emit.Enter(skip.ID, 0);
    emit.Emit(KindSkip, StagePlan, skip.Reason);
  }
  emit.Leave();

  Runtime rt;
  // Captures the emitter by reference, so a strategy must not keep the Runtime for use after Run
  // has returned.
  rt.emit = [&emit](const EventKind& kind, const installplan::Stage& stage, const Text& text, int percent,
                    const std::optional<DownloadInfo>& download) { emit.Emit(kind, stage, text, percent, download); };

  std::vector<std::pair<StrategyID, Error>> failed;
  for (int i = 1; i <= n; ++i) {
    const StrategyID& id = ids[static_cast<std::size_t>(i - 1)];
    auto found = strategies.find(id);
    // A missing or null strategy is noted in Tried only. It sends no event and stays out of
    // failed, so it cannot become the reported cause.
    if (found == strategies.end() || !found->second) {
      result.Tried.push_back(Attempt{id, 0, "", {"没有实现", "Not implemented"}, true});
      continue;
    }
    Strategy& strategy = *found->second;
    emit.Enter(id, i);

    // Asked when the route's turn comes, since conditions may differ from those at planning. A
    // refusal is a skip: nothing was installed, so there is nothing to undo.
    if (auto avail = strategy.Available(ctx); !avail) {
      const Error e = AsError(avail.error());
      result.Tried.push_back(Attempt{id, 0, e.Class, e.Reason, true});
      emit.Emit(KindSkip, StagePlan, e.Reason);
      continue;
    }

    // Ends the run as cancelled after `tries` attempts of this route.
    auto cancelled = [&](int tries, const Text& text) {
      // Returning through this lambda bypasses the Cleanup that follows the attempt loop, so it
      // has to happen here.
      strategy.Cleanup();
      result.Cancelled = true;
      result.Tried.push_back(Attempt{id, tries, std::string(ClassCancelled), {}, false});
      emit.Emit(KindCancelled, StageDone, text);
      return result;
    };

    std::optional<Error> route_error;
    int k = 1;
    // The counter lives outside the loop because the attempt record needs it afterwards. With a
    // limit of 2, a retryable error at k = 1 leads to a pause, and another at k = 2 ends the route
    // with 2 tries.
    for (;; ++k) {
      emit.SetAttempt(k);
      emit.Emit(KindStage, StageInstall, stepTitle(id, i, n, k));
      std::optional<deck::Error> err;
      if (auto installed = strategy.Install(ctx, rt); installed) {
        emit.Emit(KindStage, StageCheck, {"正在确认装好了没有…", "Checking that it works…"});
        // A clean return from Install is not enough. A verification error takes the same path
        // below as an install error, so that attempt is rolled back too.
        auto verified = verifyInstalled(ctx, spec);
        if (verified) {
          strategy.Cleanup();
          result.Success = true;
          result.Strategy = id;
          result.Version = verified->Version;
          result.Path = verified->Path;
          result.SelfUpdates = spec.SelfUpdates && IsNativeRoute(id);
          result.Tried.push_back(Attempt{id, k, "", {}, false});
          emit.Emit(KindSucceeded, StageDone, {"安装完成", "Installed"}, 100, std::nullopt, nullptr,
                    result.Version);
          return result;
        }
        err = verified.error();
      } else {
        err = installed.error();
      }
      const Error e = AsError(*err);

      // The context is checked as well as the class, because a command interrupted by cancellation
      // may report some other error. The rollback comes first, as the message says the attempt was
      // undone.
      if (ctx.Done() || e.Class == ClassCancelled) {
        rollback(strategy, emit);
        return cancelled(k, {"已取消，已撤销这次改动", "Cancelled; this attempt was undone"});
      }
      // Happens before the retry decision, so the next attempt or the next route does not start on
      // top of this one's remains.
      rollback(strategy, emit);
      if (!e.Retryable() || k >= max_attempts) {
        route_error = e;
        break;
      }

      const nanoseconds pause = opts.Backoff(k);
      // Whole seconds serve the message only; the sleep uses the full pause. A Backoff of 2500 ms
      // shows 2 and waits 2.5 seconds.
      const int64_t whole = std::chrono::duration_cast<seconds>(pause).count();
      emit.Emit(KindStage, StageInstall,
                {Sprintf("网络不稳，%d 秒后重试…", whole), Sprintf("Network is flaky; retrying in %ds…", whole)});
      // The attempt was already undone; nothing more to roll back.
      if (auto slept = deps.Sleep(ctx, pause); !slept) return cancelled(k, {"已取消", "Cancelled"});
    }

    strategy.Cleanup();
    // The optional is set by now: the only break out of the loop assigns it first, and the other
    // ways out return.
    failed.emplace_back(id, *route_error);
    result.Tried.push_back(Attempt{id, k, route_error->Class, route_error->Reason, false});
    emit.Emit(KindStrategyFail, StageInstall, route_error->Reason);
    // Such an error ends the whole run, leaving later routes untried. It is already in failed, so
    // buildFailure takes it into account.
    if (route_error->HardStop) break;
  }

  emit.Leave();
  Failure failure = buildFailure(ids, failed, spec);
  // Copied in before the event is sent, so a receiver of the failure gets the full list of
  // attempts and skips with it.
  failure.Tried = result.Tried;
  result.Failure = failure;
  emit.Emit(KindFailed, StageDone, failure.Title, -1, std::nullopt, &failure);
  return result;
}

}  // namespace deck::installplan
