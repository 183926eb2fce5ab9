// The team close guard and the download guard together, as sequences of
// close attempts, answers and clock moves, with a fake download guard
// standing for the download host and a fake team layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/teamengine/team_close.h"
#include "closegrant/closegrant.h"

namespace deck::app::teamclose {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time::FromUnixNano(1'700'000'000'000'000'000);

struct World {
  std::mutex mu;
  Time now = t0;
  std::vector<std::string> events;  // "name" or "name members tray"
  bool sharing = false;
  int64_t members = 2;
  bool locked = false;
  bool tray = false;
  std::string stopErr;
  int stops = 0, shows = 0, hides = 0, quits = 0;
  std::vector<bool> quitKept;  // what each quit's before-close answered

  void emit(const std::string& name, const Json& data) {
    std::lock_guard lock(mu);
    if (data.is_null()) {
      events.push_back(name);
    } else {
      events.push_back(name + " " + std::to_string(data.at("members").get<int64_t>()) + " " + (data.at("tray").get<bool>() ? "tray" : "no-tray"));
    }
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Shaped like the download host's guard: its own grant and dialog.
class fakeDownloads final : public closegrant::DownloadGuard {
 public:
  explicit fakeDownloads(World& w) : w_(w) {}
  bool TakeAllow(const Time& now) override {
    std::lock_guard lock(mu_);
    return grant_.take(now);
  }
  bool Ask(const WindowContext&) override {
    std::lock_guard lock(mu_);
    if (open_) return true;
    if (!running_) return false;
    open_ = true;
    w_.emit("dl:close-request", nullptr);
    return true;
  }
  void RestoreHeld(const Time& now) override {
    std::lock_guard lock(mu_);
    grant_.hold(now);
  }
  void SettleHeld(const WindowContext&, bool keep) override {
    bool withdrawn = false;
    {
      std::lock_guard lock(mu_);
      withdrawn = grant_.settle(closegrant::Now(), keep, 15s) && !open_;
    }
    if (withdrawn) w_.emit("dl:close-request-expired", nullptr);
  }
  // The download dialog's answers.
  void quitAnswer() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
      running_ = false;
      grant_.give(closegrant::Now(), 15s);
    }
    closegrant::TeamSettleHeld(WindowContext(), true);
  }
  void cancelAnswer() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    closegrant::TeamSettleHeld(WindowContext(), false);
  }
  void setRunning(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
  }
  bool grantValid() {
    std::lock_guard lock(mu_);
    return grant_.valid(closegrant::Now());
  }

 private:
  World& w_;
  std::mutex mu_;
  closegrant::Grant grant_;
  bool open_ = false;
  bool running_ = false;
};

enum class Op {
  Close,        // want: keep the window
  Resolve,      // arg: choice; text: wanted error ("" = success)
  Advance,      // n seconds
  Share,        // flag: sharing on or off
  Lock,         // flag: captain lock
  Downloads,    // flag: downloads running
  DlQuit,       // the download dialog's quit answer
  DlCancel,     // the download dialog's cancel answer
  WaitIdle,     // the team dialog's wait task has finished
  WaitQuits,    // n quits have run
  Events,       // list: the events since the last check
  DlGrant,      // flag: the download grant is valid now
  Stops,        // n
};

struct Step {
  Op op;
  bool flag = false;
  std::string arg;
  std::string text;
  int n = 0;
  std::vector<std::string> list;
};

Step close(bool keep) { return {Op::Close, keep}; }
Step resolve(std::string choice, std::string err = "") { return {Op::Resolve, false, std::move(choice), std::move(err)}; }
Step advance(int s) { return {Op::Advance, false, "", "", s}; }
Step share(bool on) { return {Op::Share, on}; }
Step events(std::vector<std::string> l) { return {Op::Events, false, "", "", 0, std::move(l)}; }

const std::string kExpired = "这次确认已过期。下一步:重新关闭窗口,再选一次";
const std::string kNoTray = "这台电脑上没有系统托盘,窗口收起后没法再打开。下一步:选「停止分享并退出」,或「取消」回到窗口";
const std::string kAsk = "team:close-request 2 no-tray";

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  std::chrono::milliseconds askWait = std::chrono::milliseconds(120'000);
  bool quitRunsClose = true;  // the shell's quit asks before-close again
};

template <class F>
bool pollUntil(F&& f) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

void run(const Sequence& seq) {
  SCOPED_TRACE(seq.name);
  World w;
  auto dl = std::make_shared<fakeDownloads>(w);
  std::mutex tasksMu;
  std::vector<std::jthread> tasks;
  Hooks h;
  h.active = [&] {
    std::lock_guard lock(w.mu);
    return std::pair<bool, int64_t>{w.sharing, w.members};
  };
  h.stop = [&]() -> Result<void> {
    std::lock_guard lock(w.mu);
    if (!w.stopErr.empty()) return Fail(Error(w.stopErr));
    ++w.stops;
    w.sharing = false;
    return {};
  };
  h.locked = [&] { std::lock_guard lock(w.mu); return w.locked; };
  h.tray = [&] { std::lock_guard lock(w.mu); return w.tray; };
  h.show = [&](const WindowContext&) { std::lock_guard lock(w.mu); ++w.shows; };
  h.hide = [&](const WindowContext&) { std::lock_guard lock(w.mu); ++w.hides; };
  h.quit = [&, runsClose = seq.quitRunsClose](const WindowContext& ctx) {
    const bool kept = runsClose && beforeClose(ctx);
    std::lock_guard lock(w.mu);
    ++w.quits;
    w.quitKept.push_back(kept);
  };
  h.emit = [&](const WindowContext&, const std::string& name, const Json& data) { w.emit(name, data); };
  h.go = [&](std::string, std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(tasksMu);
    tasks.emplace_back([fn = std::move(fn)](std::stop_token st) { fn(st); });
  };
  h.context = [] { return WindowContext(); };
  h.askWait = seq.askWait;
  SetHooks(h);
  closegrant::SetDownloads(dl);
  closegrant::SetClock([&] { std::lock_guard lock(w.mu); return w.now; });

  for (size_t i = 0; i < seq.steps.size(); ++i) {
    const Step& s = seq.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.op) {
      case Op::Close: EXPECT_EQ(beforeClose(WindowContext()), s.flag); break;
      case Op::Resolve: {
        auto r = TeamResolveClose(s.arg);
        if (s.text.empty()) {
          EXPECT_TRUE(r) << (r ? "" : r.error().message());
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), s.text);
        }
        break;
      }
      case Op::Advance: { std::lock_guard lock(w.mu); w.now = w.now + std::chrono::seconds(s.n); break; }
      case Op::Share: { std::lock_guard lock(w.mu); w.sharing = s.flag; break; }
      case Op::Lock: { std::lock_guard lock(w.mu); w.locked = s.flag; break; }
      case Op::Downloads: dl->setRunning(s.flag); break;
      case Op::DlQuit: dl->quitAnswer(); break;
      case Op::DlCancel: dl->cancelAnswer(); break;
      case Op::WaitIdle: EXPECT_TRUE(pollUntil([] { return !teamDialogOpen(); })); break;
      case Op::WaitQuits: {
        EXPECT_TRUE(pollUntil([&] { std::lock_guard lock(w.mu); return w.quits >= s.n; }));
        std::lock_guard lock(w.mu);
        for (bool kept : w.quitKept) EXPECT_FALSE(kept) << "the renewed close kept the window";
        break;
      }
      case Op::Events: {
        // Events of a background task may follow the state it changed.
        (void)pollUntil([&] { std::lock_guard lock(w.mu); return w.events.size() >= s.list.size(); });
        EXPECT_EQ(w.takeEvents(), s.list);
        break;
      }
      case Op::DlGrant: EXPECT_EQ(dl->grantValid(), s.flag); break;
      case Op::Stops: { std::lock_guard lock(w.mu); EXPECT_EQ(w.stops, s.n); break; }
    }
  }
  // Every dialog's wait task ends with the test.
  {
    std::lock_guard lock(tasksMu);
    for (auto& t : tasks) t.request_stop();
  }
  for (;;) {
    std::jthread t;
    {
      std::lock_guard lock(tasksMu);
      if (tasks.empty()) break;
      t = std::move(tasks.back());
      tasks.pop_back();
    }
  }
  SetHooks(h);
  closegrant::SetDownloads(nullptr);
  closegrant::SetClock(nullptr);
}

TEST(TeamCloseTest, Sequences) {
  const std::vector<Sequence> seqs = {
      {"sharing off, no downloads: closes at once, nothing emitted", {close(false), events({})}},
      {"captain lock on: no dialog while sharing", {share(true), {Op::Lock, true}, close(false), events({})}},
      {"sharing on: one dialog, a second close emits nothing more",
       {share(true), close(true), events({kAsk}), close(true), events({})}},
      {"the answers while a dialog is open, then after cancel",
       {share(true), close(true), resolve("tray", kNoTray), resolve("bogus", "不认识的关闭选项「bogus」。下一步:关掉这个对话框,再关闭一次窗口重新选择"),
        resolve("Cancel", "不认识的关闭选项「Cancel」。下一步:关掉这个对话框,再关闭一次窗口重新选择"), resolve("cancel"), {Op::WaitIdle},
        resolve("tray", kExpired), resolve("stop-quit", kExpired), resolve("cancel"), {Op::Stops, false, "", "", 0}, events({kAsk})}},
      {"no answer within the wait: expired, dialog cleared, a new close asks again",
       {share(true), close(true), {Op::WaitIdle}, events({kAsk, "team:close-request-expired"}), resolve("tray", kExpired), close(true),
        events({kAsk})},
       std::chrono::milliseconds(50)},
      {"stop-quit: sharing stops and the renewed close goes through the team grant",
       {share(true), close(true), resolve("stop-quit"), {Op::WaitQuits, false, "", "", 1}, {Op::Stops, false, "", "", 1}, events({kAsk})}},
      {"both, download dialog first; cancel on the team dialog withdraws the held download grant",
       {share(true), {Op::Downloads, true}, close(true), events({"dl:close-request"}), {Op::DlQuit}, close(true), events({kAsk}),
        {Op::DlGrant, true}, advance(100), {Op::DlGrant, true}, resolve("cancel"), {Op::DlGrant, false}, events({"dl:close-request-expired"})}},
      // The quit runs in the background and uses up the grant as it closes, so the grant is
      // not looked at in between: a close that found it withdrawn would keep the window
      // (WaitQuits) and ask about the downloads again (the events).
      {"both, download dialog first; stop-quit keeps the held download grant and closes",
       {share(true), {Op::Downloads, true}, close(true), {Op::DlQuit}, close(true), advance(100), resolve("stop-quit"),
        {Op::WaitQuits, false, "", "", 1}, {Op::DlGrant, false}, events({"dl:close-request", kAsk})}},
      {"both; the team dialog expires and withdraws the held download grant",
       {share(true), {Op::Downloads, true}, close(true), {Op::DlQuit}, close(true), {Op::WaitIdle}, {Op::DlGrant, false},
        events({"dl:close-request", kAsk, "dl:close-request-expired", "team:close-request-expired"})},
       std::chrono::milliseconds(50)},
      {"team grant held while a download dialog opens; the download cancel withdraws it",
       {share(true), close(true), resolve("stop-quit"), {Op::WaitQuits, false, "", "", 1}, {Op::WaitIdle}, {Op::Downloads, true}, close(true),
        advance(100), {Op::DlCancel}, events({kAsk, "dl:close-request", "team:close-request-expired"}), {Op::Downloads, false}, share(true),
        close(true), events({kAsk})},
       std::chrono::milliseconds(120'000), false},
      {"team grant held while a download dialog opens; the download quit keeps it for the short span",
       {share(true), close(true), resolve("stop-quit"), {Op::WaitQuits, false, "", "", 1}, {Op::WaitIdle}, {Op::Downloads, true}, close(true),
        advance(100), {Op::DlQuit}, advance(14), close(false), events({kAsk, "dl:close-request"})},
       std::chrono::milliseconds(120'000), false},
      {"the team grant lapses after its span; sharing is off by then, so the window closes without a dialog",
       {share(true), close(true), resolve("stop-quit"), {Op::WaitQuits, false, "", "", 1}, {Op::WaitIdle}, advance(15), close(false),
        events({kAsk})},
       std::chrono::milliseconds(120'000), false},
  };
  for (const auto& s : seqs) run(s);
}

TEST(TeamCloseTest, AFailedStopKeepsTheDialogAndSaysWhy) {
  World w;
  Hooks h = DefaultHooks();
  h.active = [] { return std::pair<bool, int64_t>{true, 3}; };
  h.stop = []() -> Result<void> { return Fail(Error("door stuck")); };
  h.locked = [] { return false; };
  h.tray = [] { return true; };
  h.show = h.hide = h.quit = [](const WindowContext&) {};
  h.emit = [&](const WindowContext&, const std::string& name, const Json& data) { w.emit(name, data); };
  std::vector<std::jthread> tasks;
  h.go = [&](std::string, std::function<void(std::stop_token)> fn) { tasks.emplace_back([fn](std::stop_token st) { fn(st); }); };
  h.context = [] { return WindowContext(); };
  SetHooks(h);
  EXPECT_TRUE(beforeClose(WindowContext()));
  EXPECT_EQ(w.takeEvents(), std::vector<std::string>{"team:close-request 3 tray"});
  auto r = TeamResolveClose("stop-quit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "停止分享失败:door stuck。下一步:在小队长页面点「停止分享」后再退出,或选「取消」");
  EXPECT_TRUE(teamDialogOpen());
  EXPECT_TRUE(TeamResolveClose("tray"));  // with a tray, hiding is allowed
  EXPECT_TRUE(pollUntil([] { return !teamDialogOpen(); }));
  tasks.clear();
  SetHooks(DefaultHooks());
}

}  // namespace
}  // namespace deck::app::teamclose
