#include "diskkeeper/keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"
#include "diskkeeper/errors.h"
#include "diskkeeper/testtree_test.h"

namespace deck::diskkeeper {
namespace {

class KeeperTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"diskkeeper-keeper"};
  ScanHooks savedScan = scanHooks();
  StartFunc savedStart = Keeper::startHook();
  FakeClock clock{Time::FromUnix(1'800'000'000)};
  std::vector<Location> locs;
  std::atomic<int> resolved{0};

  void SetUp() override {
    scanHooks().now = [this] { return clock.Now(); };
    for (const char* id : {"a", "b"}) {
      Location l;
      l.ID = id;
      l.Category = "caches";
      l.Safety = "safe";
      l.Path = tmp.path() + "/" + id;
      testtree::file(l.Path + "/f", 10);
      locs.push_back(l);
    }
    Location file;
    file.ID = "catalog-file";
    file.Category = "deck";
    file.Path = tmp.path() + "/deck/model-catalog.json";
    testtree::file(file.Path, 3);
    locs.push_back(file);
    Location gone;
    gone.ID = "gone";
    gone.Path = tmp.path() + "/gone";
    locs.push_back(gone);
  }
  void TearDown() override {
    Keeper::joinHook() = nullptr;
    scanHooks() = savedScan;
    Keeper::startHook() = savedStart;
  }
  Keeper make() {
    return Keeper([this] {
      ++resolved;
      return locs;
    }, {}, [this] { return clock.Now(); });
  }
};

TEST_F(KeeperTest, TheReportIsKeptForTenMinutes) {
  Keeper k = make();
  int events = 0;
  auto count = [&](int, int, const std::string&) { ++events; };
  auto first = k.Scan(Context(), false, count);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(events, 4);
  testtree::file(tmp.path() + "/a/g", 5);

  clock.Advance(std::chrono::seconds(599));
  auto cached = k.Scan(Context(), false, count);
  EXPECT_EQ(events, 4);
  EXPECT_EQ(cached->ScannedAt, first->ScannedAt);
  EXPECT_EQ(cached->Locations[0].Bytes, 10);

  auto forced = k.Scan(Context(), true, count);
  EXPECT_EQ(events, 8);
  EXPECT_EQ(forced->Locations[0].Bytes, 15);

  clock.Advance(std::chrono::seconds(600));
  auto expired = k.Scan(Context(), false, count);
  EXPECT_EQ(events, 12);
  EXPECT_NE(expired->ScannedAt, forced->ScannedAt);

  k.Invalidate();
  k.Scan(Context(), false, count);
  EXPECT_EQ(events, 16);
}

TEST_F(KeeperTest, CallersShareTheRunningScan) {
  // The first scan's walk waits until the second caller has joined.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  auto real = scanHooks().listDir;
  scanHooks().listDir = [&, released](const std::string& p) {
    if (!once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return real(p);
  };
  Keeper k = make();
  std::promise<void> joined;
  std::atomic<int> joins{0};
  Keeper::joinHook() = [&] {
    if (++joins == 1) joined.set_value();
  };
  std::atomic<int> firstEvents{0}, secondEvents{0};
  auto first = std::async(std::launch::async, [&] {
    return k.Scan(Context(), false, [&](int, int, const std::string&) { ++firstEvents; });
  });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return k.Scan(Context(), true, [&](int, int, const std::string&) { ++secondEvents; });
  });
  // Forced or not, the second caller waits for the running scan.
  joined.get_future().wait();
  // A third caller whose own context has ended stops waiting with the cancel message.
  std::stop_source stop;
  stop.request_stop();
  auto third = k.Scan(Context(stop.get_token()), false);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "diskkeeper-failed: 扫描已取消: context canceled");
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ScannedAt, b->ScannedAt);
  EXPECT_EQ(firstEvents.load(), 4);
  EXPECT_EQ(secondEvents.load(), 0);
  EXPECT_EQ(resolved.load(), 1);
}

TEST_F(KeeperTest, LocationPathAndOpen) {
  Keeper k = make();
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  Keeper::startHook() = [&](const std::string& prog, const std::vector<std::string>& args) -> Result<void> {
    started.emplace_back(prog, args);
    return {};
  };
  EXPECT_EQ(*k.LocationPath("a"), tmp.path() + "/a");
  auto missing = k.LocationPath("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "location-not-found: 没有这个位置:x");

  ASSERT_TRUE(k.Open("a").has_value());
  ASSERT_TRUE(k.Open("catalog-file").has_value());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::pair<std::string, std::vector<std::string>>{"xdg-open", {tmp.path() + "/a"}}));
  EXPECT_EQ(started[1].second, std::vector<std::string>{tmp.path() + "/deck"});

  auto gone = k.Open("gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(ErrorKind(gone.error()), "location-not-found");
  EXPECT_EQ(AsError(gone.error())->Msg, "这个位置在磁盘上不存在了,重新扫描一下看看");
  EXPECT_EQ(ErrorKind(k.Open("x").error()), "location-not-found");

  Keeper::startHook() = [](const std::string&, const std::vector<std::string>&) -> Result<void> {
    return Fail(deck::Error("no such program"));
  };
  auto failed = k.Open("a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "diskkeeper-failed: 无法打开目录 " + tmp.path() + "/a: no such program");
}

TEST_F(KeeperTest, TheRealOpenerStartsAProgramFromPath) {
  // A stand-in file manager that records its argument.
  std::string bin = tmp.path() + "/bin";
  std::string out = tmp.path() + "/opened";
  testtree::mkdirs(bin);
  {
    std::ofstream f(bin + "/xdg-open");
    f << "#!/bin/sh\nprintf '%s' \"$1\" > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto [prog, args] = openerFor("linux", tmp.path() + "/a");
  ASSERT_TRUE(Keeper::startHook()(bin + "/" + prog, args).has_value());
  std::string got;
  for (int i = 0; i < 300 && got.empty(); ++i) {
    if (auto text = ReadFile(out)) got = *text;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, tmp.path() + "/a");
  EXPECT_EQ(openerFor("windows", "C:/Users/ada").first, "explorer");
  EXPECT_EQ(openerFor("windows", "C:/Users/ada").second, std::vector<std::string>{"C:\\Users\\ada"});
  EXPECT_EQ(openerFor("darwin", "/x").first, "open");
}

TEST_F(KeeperTest, OnlyTheNewestPlanAppliesAndOnlyOnce) {
  ApplyHooks savedApply = applyHooks();
  GuardFunc savedGuard = guardHook();
  guardHook() = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  applyHooks().recycle = [&](const Context&, const std::vector<recycleItem>& items) {
    entered = true;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    std::vector<recycleOutcome> out;
    for (const auto& it : items) out.push_back({it.Path, "ok", ""});
    return std::pair{out, std::optional<deck::Error>{}};
  };
  Keeper k = make();
  ASSERT_TRUE(k.Scan(Context(), false));
  auto older = k.Plan(Context(), {"a"}, 0);
  ASSERT_TRUE(older);
  auto failed = k.Plan(Context(), {"nope"}, 0);
  EXPECT_EQ(ErrorKind(failed.error()), "plan-invalid");
  auto newer = k.Plan(Context(), {"a", "b"}, 0);
  ASSERT_TRUE(newer);
  auto stale = k.Apply(Context(), older->ID);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "plan-stale: 这个清理计划已经过期,请重新生成计划后再确认");
  EXPECT_EQ(ErrorKind(k.Apply(Context(), "  ").error()), "plan-stale");

  auto running = std::async(std::launch::async, [&] { return k.Apply(Context(), " " + newer->ID + " "); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!entered && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_TRUE(entered);
  // A plan may be built meanwhile, but not applied while the first one runs.
  auto third = k.Plan(Context(), {"b"}, 0);
  ASSERT_TRUE(third);
  auto busy = k.Apply(Context(), third->ID);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "diskkeeper-busy: 上一次清理还没结束,请稍候");
  release = true;
  auto done = running.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Moved, 2);
  EXPECT_EQ(ErrorKind(k.Apply(Context(), newer->ID).error()), "plan-stale");

  // The report is measured again after an apply.
  int events = 0;
  ASSERT_TRUE(k.Scan(Context(), false, [&](int, int, const std::string&) { ++events; }));
  EXPECT_GT(events, 0);
  applyHooks() = savedApply;
  guardHook() = savedGuard;
}

}  // namespace
}  // namespace deck::diskkeeper
