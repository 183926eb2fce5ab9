#include "app/tools/install_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "installplan/errors.h"

namespace deck::app {
namespace {

namespace ip = installplan;
using Json = nlohmann::ordered_json;

// What a run's events produced: page events by name, usage records.
struct Sent {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> records;
  std::vector<Json> activity;

  std::vector<Json> named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
};

InstallEventOutlets outletsInto(Sent& s, activity::Bus* bus) {
  InstallEventOutlets out;
  out.emit = [&s](std::string_view name, const Json& payload) { s.events.emplace_back(std::string(name), payload); };
  out.bus = bus;
  out.record = [&s](const std::string& tool, bool ok) { s.records.push_back(tool + (ok ? " ok" : " failed")); };
  return out;
}

ip::Event event(const std::string& run, const std::string& kind, int percent = -1,
                std::optional<int> download_percent = std::nullopt) {
  ip::Event e;
  e.RunID = run;
  e.Tool = "gemini";
  e.Kind = kind;
  e.Stage = "download";
  e.Text = {"正在下载", "Downloading"};
  e.Percent = percent;
  e.Index = 2;
  e.Total = 3;
  if (download_percent) e.Download = ip::DownloadInfo{"builtin", "pkg.tgz", 10, 100, *download_percent, ""};
  return e;
}

TEST(InstallRunEvents, ProgressIsSentOnlyWhenTheDownloadPercentChanges) {
  struct Case {
    std::string name;
    std::vector<ip::Event> events;
    std::vector<int> sent;  // the "tool:install:progress" percents
  } cases[] = {
      {"same percent twice", {event("r1", "progress", 5, 5), event("r1", "progress", 5, 5)}, {5}},
      {"a change", {event("r2", "progress", 5, 5), event("r2", "progress", 6, 6), event("r2", "progress", 6, 6)},
       {5, 6}},
      {"no download information", {event("r3", "progress", 40), event("r3", "stage", 40)}, {}},
      // Runs keep their own last percent.
      {"two runs", {event("r4", "progress", 5, 5), event("r5", "progress", 5, 5)}, {5, 5}},
      // The finishing event forgets the run's percent.
      {"after the end", {event("r6", "progress", 9, 9), event("r6", "succeeded"), event("r6", "progress", 9, 9)},
       {9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s;
    for (const auto& e : c.events) onInstallPlanEvent(outletsInto(s, nullptr), e);
    std::vector<int> got;
    for (const auto& p : s.named("tool:install:progress")) {
      EXPECT_EQ(p["tool"], "gemini");
      got.push_back(p["percent"].get<int>());
    }
    EXPECT_EQ(got, c.sent);
    // Every event also goes out unchanged.
    ASSERT_EQ(s.named("installplan:event").size(), c.events.size());
    EXPECT_EQ(s.named("installplan:event").front(), Json(c.events.front()));
  }
}

TEST(InstallRunEvents, FinishingKindsSendDoneAndOneUsageRecord) {
  struct Case {
    std::string kind;
    bool done;
    bool success;
  } cases[] = {
      {"succeeded", true, true}, {"failed", true, false}, {"cancelled", true, false},
      {"stage", false, false},   {"skip", false, false},  {"strategy-fail", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Sent s;
    onInstallPlanEvent(outletsInto(s, nullptr), event("d-" + c.kind, c.kind));
    auto done = s.named("tool:install:done");
    if (!c.done) {
      EXPECT_TRUE(done.empty());
      EXPECT_TRUE(s.records.empty());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].dump(), Json({{"tool", "gemini"}, {"success", c.success}}).dump());
    EXPECT_EQ(s.records, std::vector<std::string>{std::string("gemini ") + (c.success ? "ok" : "failed")});
  }
}

// The activity bus bound to a recorder of its events.
struct BoundBus {
  activity::Bus bus;
  std::mutex mu;
  std::vector<Json> seen;
  BoundBus() {
    bus.Bind([this](std::string_view, const Json& data) {
      std::lock_guard lock(mu);
      seen.push_back(data);
    });
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e["phase"].get<std::string>());
    return out;
  }
  Json last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

TEST(InstallRunEvents, TheActivityOperationFollowsTheRun) {
  ip::Failure f;
  f.Title = {"下载失败", "Download failed"};
  f.Reason = {"网络不通", "No network"};
  ip::Event failed_with = event("a-fail", "failed");
  failed_with.Failure = f;
  ip::Event failed_bare = event("a-bare", "failed");
  failed_bare.Text = {"安装没有完成", "Not finished"};
  struct Case {
    std::string name;
    std::vector<ip::Event> events;
    std::string phases;
    std::string field, text;  // of the closing activity event
  } cases[] = {
      {"cancelled before any download", {event("a-c", "cancelled")}, "start,error", "error", "已取消"},
      {"failure texts", {event("a-fail", "stage", 10), failed_with}, "start,progress,error", "error",
       "下载失败：网络不通"},
      {"failed without a failure", {failed_bare}, "start,error", "error", "安装没有完成"},
      {"succeeded", {event("a-ok", "stage", 20), event("a-ok", "progress", 60, 60), event("a-ok", "succeeded")},
       "start,progress,progress,done", "detailZh", "已安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundBus b;
    Sent s;
    for (const auto& e : c.events) onInstallPlanEvent(outletsInto(s, &b.bus), e);
    EXPECT_EQ(Join(b.phases(), ","), c.phases);
    EXPECT_EQ(b.last()["id"], "install-gemini");
    EXPECT_EQ(b.last()["titleZh"], "安装 gemini");
    EXPECT_EQ(b.last()[c.field], c.text);
  }
}

TEST(InstallRunEvents, ProgressReportsTheStepAndNeverANegativePercent) {
  BoundBus b;
  trackInstallActivity(b.bus, event("p-1", "stage", -1));
  Json e = b.last();
  EXPECT_EQ(e["phase"], "progress");
  EXPECT_EQ(e["detailZh"], "正在下载");
  EXPECT_EQ(e["detailEn"], "Downloading");
  EXPECT_FALSE(e.contains("progress"));  // 0 is left out
  EXPECT_EQ(e["total"], 3);
  EXPECT_EQ(e["step"], 2);
  trackInstallActivity(b.bus, event("p-1", "progress", 42));
  EXPECT_EQ(b.last()["progress"], 42);
  // One operation for the run: a single start.
  EXPECT_EQ(Join(b.phases(), ","), "start,progress,progress");
  trackInstallActivity(b.bus, event("p-1", "cancelled"));
}

TEST(InstallRunEvents, WithoutAnActivityBusThePageStillGetsAllThreeEvents) {
  Sent s;
  onInstallPlanEvent(outletsInto(s, nullptr), event("nb", "progress", 3, 3));
  onInstallPlanEvent(outletsInto(s, nullptr), event("nb", "succeeded"));
  EXPECT_EQ(s.named("installplan:event").size(), 2u);
  EXPECT_EQ(s.named("tool:install:progress").size(), 1u);
  EXPECT_EQ(s.named("tool:install:done").size(), 1u);
}

// The front-end methods over the controller of the process (no application
// object here), with a builder the tests swap.
ip::Builder testBuilder;
InstallPlanBuilderFactory defaultFactory;

class InstallRunMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    defaultFactory = installPlanBuilder();
    installPlanBuilder() = [](App*) {
      return [](const Context& ctx, const ip::Request& req) { return testBuilder(ctx, req); };
    };
  }
  static void TearDownTestSuite() { installPlanBuilder() = defaultFactory; }

  static ip::RunInfo waitEnd(const std::string& id) {
    auto [info, err] = installController(nullptr)->Wait(Context().WithTimeout(std::chrono::seconds(20)), id);
    EXPECT_FALSE(err) << (err ? err->message() : "");
    return info;
  }
};

TEST_F(InstallRunMethods, TheDefaultBuilderNeedsTheInstallerManager) {
  auto built = defaultFactory(nullptr)(Context(), ip::Request{"gemini", {}, {}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "installer is not initialised");
  auto preview = InstallPlanPreview("gemini");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "installer is not initialised");
}

TEST_F(InstallRunMethods, AStartWhileTheToolIsInstallingAnswersTheRunningRun) {
  std::mutex gate;
  gate.lock();
  testBuilder = [&gate](const Context&, const ip::Request&) -> Result<std::optional<ip::Prepared>> {
    std::lock_guard wait(gate);
    ip::Error busy;
    busy.Class = "unavailable";
    busy.Title = {"这个工具正在安装", "Busy"};
    busy.Reason = {"另一个安装还没结束", "no sources"};
    return Fail(busy.ToError());
  };
  auto first = InstallPlanStart("gemini");
  ASSERT_TRUE(first);
  EXPECT_TRUE(HasPrefix(first->ID, "ip-"));
  auto second = InstallPlanStart("gemini");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, first->ID);
  auto active = InstallPlanActive();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, first->ID);
  gate.unlock();

  // The builder's error fails the run through the controller's own path.
  ip::RunInfo end = waitEnd(first->ID);
  EXPECT_EQ(end.State, "failed");
  ASSERT_TRUE(end.Result && end.Result->Failure);
  EXPECT_EQ(end.Result->Failure->Class, "unavailable");
  EXPECT_EQ(end.Result->Failure->Reason.EN, "no sources");
  ASSERT_EQ(end.Result->Failure->Next.size(), 1u);
  EXPECT_EQ(end.Result->Failure->Next[0].Action, "retry");
  EXPECT_FALSE(InstallPlanCancel(first->ID));
  auto latest = InstallPlanLatest("gemini");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, first->ID);
  EXPECT_TRUE(InstallPlanActive().empty());

  // A retry is a new run of the same tool, starting where asked.
  auto retried = InstallPlanRetry(first->ID, "bun");
  ASSERT_TRUE(retried);
  EXPECT_NE(retried->ID, first->ID);
  EXPECT_EQ(retried->Request.From, "bun");
  waitEnd(retried->ID);
}

TEST_F(InstallRunMethods, ErrorsOfTheMethods) {
  testBuilder = [](const Context&, const ip::Request&) -> Result<std::optional<ip::Prepared>> {
    return std::optional<ip::Prepared>();
  };
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string want;
  } cases[] = {
      {"status of an unknown run", [] { auto r = InstallPlanStatus("nope"); return r ? std::nullopt : std::optional(r.error()); },
       "not-found: install run nope"},
      {"empty tool", [] { auto r = InstallPlanStart(""); return r ? std::nullopt : std::optional(r.error()); },
       "installplan: tool is required"},
      {"retry of an unknown run",
       [] { auto r = InstallPlanRetry("ip-1-999", ""); return r ? std::nullopt : std::optional(r.error()); },
       "installplan: unknown run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.want);
  }
  EXPECT_FALSE(InstallPlanLatest("never-installed"));
  EXPECT_FALSE(InstallPlanCancel("nope"));
}

TEST_F(InstallRunMethods, EveryCallerSharesOneController) {
  EXPECT_EQ(installController(nullptr).get(), installController(nullptr).get());
}

}  // namespace
}  // namespace deck::app
