// The download close question with a fake world: summary, tray, pausing and
// the clock are injected; background tasks are run by the test when it wants.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/downloads/dl_close.h"
#include "closegrant/closegrant.h"
#include "dlengine/errors.h"

namespace deck::app::dlclose {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time::FromUnixNano(1'700'000'000'000'000'000);

struct World {
  Time now = t0;
  dlengine::Summary summary{1, 0, 0, 0};
  bool locked = false, tray = false;
  std::optional<deck::Error> pauseErr;
  int pauses = 0, shows = 0, hides = 0, quits = 0;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> tasks;
  std::vector<std::pair<std::string, bool>> teamSettles;

  explicit World(std::chrono::nanoseconds askWait = 120s) {
    closegrant::SetClock([this] { return now; });
    closegrant::SetTeamSettle([this](const WindowContext&, bool keep) { teamSettles.emplace_back("team", keep); });
    Hooks h;
    h.summary = [this] { return summary; };
    h.locked = [this] { return locked; };
    h.tray = [this] { return tray; };
    h.pauseAll = [this](std::chrono::nanoseconds) -> Result<void> {
      ++pauses;
      if (pauseErr) return Fail(*pauseErr);
      return {};
    };
    h.show = [this](const WindowContext&) { ++shows; };
    h.hide = [this](const WindowContext&) { ++hides; };
    h.quit = [this](const WindowContext&) { ++quits; };
    h.emit = [this](const WindowContext&, const std::string& name, const Json& data) {
      events.push_back(data.is_null() ? name : name + " " + data.dump());
    };
    h.go = [this](std::string name, std::function<void(std::stop_token)> fn) { tasks.emplace_back(name, std::move(fn)); };
    h.context = [] { return WindowContext(); };
    h.askWait = askWait;
    SetHooks(h);
  }
  ~World() {
    closegrant::SetClock(nullptr);
    closegrant::SetTeamSettle(nullptr);
  }
  // Runs the started tasks in order and names them.
  std::vector<std::string> runTasks() {
    std::vector<std::string> names;
    auto todo = std::exchange(tasks, {});
    for (auto& [name, fn] : todo) {
      names.push_back(name);
      fn(std::stop_token());
    }
    return names;
  }
};

std::string textOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(DlCloseTest, NoQuestionWithoutDownloadsOrInTheEndUserMode) {
  struct Case {
    const char* name;
    dlengine::Summary summary;
    bool locked;
    bool asks;
  } cases[] = {
      {"idle", {0, 0, 0, 0}, false, false},
      {"one active", {1, 0, 0, 0}, false, true},
      {"one queued", {0, 1, 0, 0}, false, true},
      {"end-user mode", {3, 2, 0, 0}, true, false},
  };
  for (const auto& c : cases) {
    World w;
    w.summary = c.summary;
    w.locked = c.locked;
    EXPECT_EQ(dlAsk(WindowContext()), c.asks) << c.name;
    EXPECT_EQ(w.events.size(), c.asks ? 1u : 0u) << c.name;
  }
}

TEST(DlCloseTest, ASecondCloseIsSwallowedAndTrayNeedsATray) {
  World w;
  ASSERT_TRUE(dlAsk(WindowContext()));
  EXPECT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(w.events, (std::vector<std::string>{R"(dl:close-request {"active":1,"queued":0,"tray":false})"}));
  EXPECT_EQ(w.shows, 1);
  EXPECT_EQ(textOf(DlResolveClose("tray")),
            "dl-engine-config: 这台电脑上没有系统托盘，窗口收起后没法再打开。请选「暂停下载并退出」，或「取消」回到窗口。");
  EXPECT_EQ(textOf(DlResolveClose("sideways")), "dl-engine-config: 未知的关闭选项: sideways");
  // The question is still open.
  EXPECT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(w.events.size(), 1u);
  w.tray = true;
  EXPECT_EQ(textOf(DlResolveClose("tray")), "");
  EXPECT_EQ(w.hides, 1);
  EXPECT_EQ(w.runTasks(), (std::vector<std::string>{"dl-close-wait"}));
  EXPECT_EQ(w.events.size(), 1u) << "an answer ends the wait without expiry";
  EXPECT_EQ(w.teamSettles, (std::vector<std::pair<std::string, bool>>{{"team", false}}));
  EXPECT_FALSE(dlTakeAllow(w.now)) << "the tray answer lets no close through";
}

TEST(DlCloseTest, PauseQuitGrantsOneCloseForFifteenSeconds) {
  World w;
  ASSERT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(textOf(DlResolveClose("pause-quit")), "");
  EXPECT_EQ(w.pauses, 1);
  EXPECT_EQ(w.runTasks(), (std::vector<std::string>{"dl-close-wait", "dl-close-quit"}));
  EXPECT_EQ(w.quits, 1);
  EXPECT_EQ(w.teamSettles, (std::vector<std::pair<std::string, bool>>{{"team", true}}));
  w.now = t0.Add(14s);
  EXPECT_TRUE(dlTakeAllow(w.now));
  EXPECT_FALSE(dlTakeAllow(w.now)) << "a grant lets exactly one close through";

  // A close 16 s after the answer asks again.
  ASSERT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(textOf(DlResolveClose("pause-quit")), "");
  w.runTasks();
  w.now = w.now.Add(16s);
  EXPECT_FALSE(dlTakeAllow(w.now));
}

TEST(DlCloseTest, PausingErrorsOtherThanAStoppedEngineKeepTheQuestion) {
  {
    World w;
    w.pauseErr = dlengine::MakeError(dlengine::kKindBusy, "engine stopped");
    ASSERT_TRUE(dlAsk(WindowContext()));
    EXPECT_EQ(textOf(DlResolveClose("pause-quit")), "");
    EXPECT_TRUE(dlTakeAllow(w.now));
  }
  World w;
  w.pauseErr = dlengine::MakeError(dlengine::kKindTimeout, "no answer");
  ASSERT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(textOf(DlResolveClose("pause-quit")), "dl-timeout: no answer");
  EXPECT_FALSE(dlTakeAllow(w.now));
  EXPECT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(w.events.size(), 1u);
}

TEST(DlCloseTest, AnUnansweredQuestionExpires) {
  World w(0s);
  ASSERT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(w.runTasks(), (std::vector<std::string>{"dl-close-wait"}));
  EXPECT_EQ(w.events.back(), "dl:close-request-expired");
  EXPECT_EQ(w.teamSettles, (std::vector<std::pair<std::string, bool>>{{"team", false}}));
  EXPECT_EQ(textOf(DlResolveClose("cancel")), "");
  EXPECT_EQ(textOf(DlResolveClose("tray")), "dl-timeout: 这次确认已过期，请重新关闭窗口。");
  EXPECT_EQ(textOf(DlResolveClose("pause-quit")), "dl-timeout: 这次确认已过期，请重新关闭窗口。");
  EXPECT_EQ(w.pauses, 0);
  // A new close asks anew.
  EXPECT_TRUE(dlAsk(WindowContext()));
  EXPECT_EQ(w.events.back().rfind("dl:close-request {", 0), 0u);
}

TEST(DlCloseTest, AHeldGrantFollowsTheTeamAnswer) {
  World w;
  // Kept: still valid, it becomes a fresh 15 s grant.
  dlRestoreHeld(w.now);
  w.now = t0.Add(100s);
  dlSettleHeld(WindowContext(), true);
  w.now = w.now.Add(14s);
  EXPECT_TRUE(dlTakeAllow(w.now));
  // Not kept: withdrawn, and the page forgets the earlier answer.
  dlRestoreHeld(w.now);
  dlSettleHeld(WindowContext(), false);
  EXPECT_FALSE(dlTakeAllow(w.now));
  EXPECT_EQ(w.events, (std::vector<std::string>{"dl:close-request-expired"}));
  // A grant not held is left alone.
  dlSettleHeld(WindowContext(), false);
  EXPECT_EQ(w.events.size(), 1u);
}

}  // namespace
}  // namespace deck::app::dlclose
