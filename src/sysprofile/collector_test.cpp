#include "sysprofile/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "sysprofile/fakes_test_util.h"

namespace deck::sysprofile {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

// A flag the test raises; waits are bounded so a broken collector fails rather than hangs.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds d = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A clock the test moves.
struct Clock {
  std::mutex mu;
  Time now = Time::FromUnix(1767225600);
  Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now = now + d;
  }
};

sectionProbe Writes(std::string name, std::function<void(Profile&)> apply) {
  return {std::move(name), [apply](const Context&, probeCtx&) { return ProbeResult{apply, std::nullopt}; }};
}

std::shared_ptr<Collector> Make(Fixture& fx, std::vector<sectionProbe> probes, Clock* clock = nullptr,
                                std::chrono::milliseconds budget = 3500ms) {
  Deps d = fx.deps();
  if (clock) d.Now = [clock] { return clock->Now(); };
  return NewCollector(d, {[probes, budget](Collector& c) {
                            c.probeList = probes;
                            c.budget = budget;
                          }});
}

// Every list and map of the JSON is there as [] or {}: nothing is null.
void ExpectNoNull(const Json& j, const std::string& at = "") {
  ASSERT_FALSE(j.is_null()) << at;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) ExpectNoNull(it.value(), at + "." + it.key());
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) ExpectNoNull(j[i], at + "[" + std::to_string(i) + "]");
  }
}

TEST(Collector, AProbeThatNeverReturnsIsTimedOutAndTheOthersStillCount) {
  Fixture fx;
  auto c = Make(fx,
                {Writes("first", [](Profile& p) { p.OS.ProductName = "from first"; }),
                 {"stuck",
                  [](const Context& ctx, probeCtx&) {
                    // Runs until the collection, past its budget, stops it.
                    while (!ctx.token().stop_requested()) std::this_thread::sleep_for(5ms);
                    return ProbeResult{[](Profile& p) { p.Hardware.CPU.Model = "late"; }, std::nullopt};
                  }},
                 Writes("last", [](Profile& p) { p.Identity.Username = "from last"; })},
                nullptr, 300ms);
  auto p = c->Get(Context());
  ASSERT_EQ(p->Probes.size(), 3u);
  EXPECT_EQ(p->Probes[1].Name, "stuck");
  EXPECT_EQ(p->Probes[1].Error, "timed out");
  EXPECT_TRUE(p->Probes[1].TimedOut);
  EXPECT_GT(p->Probes[1].DurationMs, 0);
  EXPECT_EQ(p->Hardware.CPU.Model, "");  // its section stays empty
  EXPECT_EQ(p->OS.ProductName, "from first");
  EXPECT_EQ(p->Identity.Username, "from last");
  EXPECT_FALSE(p->Probes[0].TimedOut);
  EXPECT_EQ(p->Probes[0].Error, "");
  ExpectNoNull(Json(*p));
}

TEST(Collector, APanickingProbeShowsItsValueAndContributesNothing) {
  Fixture fx;
  auto c = Make(fx, {{"bad",
                      [](const Context&, probeCtx&) -> ProbeResult {
                        throw std::runtime_error("index out of range");
                      }},
                     Writes("good", [](Profile& p) { p.OS.ProductName = "filled"; })});
  auto p = c->Get(Context());
  EXPECT_EQ(p->Probes[0].Error, "panic: index out of range");
  EXPECT_FALSE(p->Probes[0].TimedOut);
  EXPECT_EQ(p->OS.ProductName, "filled");
}

TEST(Collector, ResultsAreAppliedInTableOrderAndAnErrorKeepsItsStep) {
  Fixture fx;
  Gate firstMayFinish;
  auto c = Make(fx, {{"slow-first",
                      [&](const Context&, probeCtx&) {
                        firstMayFinish.Wait();
                        return ProbeResult{[](Profile& p) { p.OS.Edition = "first"; }, std::nullopt};
                      }},
                     {"fast-second",
                      [&](const Context&, probeCtx&) {
                        firstMayFinish.Open();  // finishes before the first row does
                        return ProbeResult{[](Profile& p) { p.OS.Edition = "second"; }, Error("partly read")};
                      }}});
  auto p = c->Get(Context());
  EXPECT_EQ(p->OS.Edition, "second");  // the later row wins
  EXPECT_EQ(p->Probes[1].Error, "partly read");
  EXPECT_EQ(p->Probes[0].Name, "slow-first");
}

TEST(Collector, ConcurrentCallersShareOneCollection) {
  Fixture fx;
  std::atomic<int> runs{0};
  Gate started, release;
  auto c = Make(fx, {{"counted", [&](const Context&, probeCtx&) {
                        ++runs;
                        started.Open();
                        release.Wait();
                        return ProbeResult{};
                      }}});
  std::mutex mu;
  std::condition_variable cv;
  int joined = 0;
  c->onJoin = [&] {
    std::lock_guard lock(mu);
    ++joined;
    cv.notify_all();
  };
  std::shared_ptr<const Profile> a, b, forced;
  std::thread ta([&] { a = c->Get(Context()); });
  ASSERT_TRUE(started.Wait());
  // Both arrive while the first collection runs: they join it, forced or not.
  std::thread tb([&] { b = c->Get(Context()); });
  std::thread tf([&] { forced = c->Refresh(Context()); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return joined == 2; }));
  }
  release.Open();
  ta.join();
  tb.join();
  tf.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), forced.get());
  EXPECT_FALSE(a->FromCache);
  EXPECT_EQ(c->Cached().get(), a.get());
}

TEST(Collector, ACallerThatGivesUpBeforeTheFirstCollectionGetsTheEmptyProfile) {
  Fixture fx;
  Gate started, release;
  auto c = Make(fx, {{"held", [&](const Context&, probeCtx&) {
                        started.Open();
                        release.Wait();
                        return ProbeResult{[](Profile& p) { p.OS.ProductName = "done"; }, std::nullopt};
                      }}});
  std::shared_ptr<const Profile> first;
  std::thread t([&] { first = c->Get(Context()); });
  ASSERT_TRUE(started.Wait());
  std::stop_source gone;
  gone.request_stop();
  auto p = c->Get(Context(gone.get_token()));
  EXPECT_EQ(p->SchemaVersion, 1);
  EXPECT_TRUE(p->GeneratedAt.IsZero());
  EXPECT_TRUE(p->Probes.empty());
  EXPECT_EQ(p->OS.ProductName, "");
  const Json j = *p;
  ExpectNoNull(j);
  EXPECT_EQ(j["hardware"]["power"]["percent"], -1);
  EXPECT_EQ(j["network"]["cost"]["type"], "unknown");
  EXPECT_TRUE(j["products"]["mcpServers"].is_object());
  EXPECT_TRUE(j["envVars"]["vars"].is_array());
  // The collection itself went on and fills the cache.
  release.Open();
  t.join();
  EXPECT_EQ(first->OS.ProductName, "done");
  auto later = c->Get(Context());
  EXPECT_EQ(later->OS.ProductName, "done");
  EXPECT_TRUE(later->FromCache);
}

TEST(Collector, ServesTheCacheForTenMinutesAndRefreshCollectsAnew) {
  Fixture fx;
  Clock clock;
  std::atomic<int> runs{0};
  auto c = Make(fx, {{"counted", [&](const Context&, probeCtx&) {
                        ++runs;
                        return ProbeResult{};
                      }}},
                &clock);
  auto first = c->Get(Context());
  EXPECT_FALSE(first->FromCache);
  clock.Advance(9min);
  auto cached = c->Get(Context());
  EXPECT_TRUE(cached->FromCache);
  EXPECT_EQ(cached->GeneratedAt, first->GeneratedAt);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(c->Cached()->FromCache);  // the stored one stays as it was
  clock.Advance(1min);
  auto stale = c->Get(Context());
  EXPECT_FALSE(stale->FromCache);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(first->GeneratedAt < stale->GeneratedAt);
  clock.Advance(1s);
  auto fresh = c->Refresh(Context());
  EXPECT_FALSE(fresh->FromCache);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(stale->GeneratedAt < fresh->GeneratedAt);
}

TEST(Collector, FillsIdentityAndPlatformBeforeTheProbes) {
  struct Case {
    std::vector<std::string> env;
    bool hostFails;
    std::string user, host;
  };
  const Case cases[] = {
      {{"USERNAME=alice", "USER=bob"}, false, "alice", "box"},
      {{"USERNAME=", "USER=bob"}, false, "bob", "box"},
      {{"USER=bob"}, true, "bob", ""},
  };
  for (const auto& tc : cases) {
    Fixture fx;
    fx.environ = tc.env;
    Deps d = fx.deps();
    if (tc.hostFails) d.Hostname = [] { return Result<std::string>(Fail(Error("no name"))); };
    auto c = NewCollector(d, {[](Collector& col) { col.probeList = {Writes("none", [](Profile&) {})}; }});
    auto p = c->Get(Context());
    EXPECT_EQ(p->Identity.Username, tc.user);
    EXPECT_EQ(p->Identity.Hostname, tc.host);
    EXPECT_TRUE(p->Identity.Personal);
    EXPECT_EQ(p->OS.Platform, "linux");
    EXPECT_EQ(p->OS.Arch, buildArch());
    EXPECT_EQ(p->Probes[0].Error, "");
  }
}

TEST(Collector, SectionsByNameInAnyCaseAndAnUnknownNameIsAnError) {
  Fixture fx;
  auto c = Make(fx, {Writes("os", [](Profile& p) { p.OS.ProductName = "Debian"; })});
  struct Case {
    std::string name;
    std::function<bool(const Json&)> check;
  };
  const Case cases[] = {
      {"ENVVARS", [](const Json& j) { return j.is_object() && j.contains("vars"); }},
      {"devenv", [](const Json& j) { return j.is_object() && j.contains("tools"); }},
      {"OS", [](const Json& j) { return j["productName"] == "Debian"; }},
      {"facts", [](const Json& j) { return j.is_array(); }},
      {"Probes", [](const Json& j) { return j.is_array() && j.size() == 1 && j[0]["name"] == "os"; }},
  };
  for (const auto& tc : cases) {
    auto s = c->Section(Context(), tc.name);
    ASSERT_TRUE(s) << tc.name;
    EXPECT_TRUE(tc.check(*s)) << tc.name << ": " << s->dump();
  }
  auto bad = c->Section(Context(), "disk");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown profile section \"disk\"");
}

TEST(Collector, PrewarmFillsTheCacheInTheBackground) {
  Fixture fx;
  auto c = Make(fx, {Writes("os", [](Profile& p) { p.OS.ProductName = "warm"; })});
  EXPECT_EQ(c->Cached(), nullptr);
  c->Prewarm(Context());
  std::shared_ptr<const Profile> got;
  for (int i = 0; i < 3000 && !(got = c->Cached()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->OS.ProductName, "warm");
}

TEST(Collector, TheDefaultTableRunsItsRowsInOrder) {
  std::vector<std::string> names;
  for (const auto& p : defaultProbes()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"os", "hardware", "gpu-nvidia-smi", "peripherals", "devenv", "network",
                                             "proxy-candidates", "power", "netcost", "ports", "envvars", "products"}));
}

TEST(Limiter, HoldsAtMostItsSlotsAndAWaiterGivesUpWithItsContext) {
  Limiter l(2);
  ASSERT_TRUE(l.Acquire(Context()));
  ASSERT_TRUE(l.Acquire(Context()));
  EXPECT_FALSE(l.Acquire(Context().WithTimeout(20ms)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(l.Acquire(Context(stop.get_token())));
  l.Release();
  EXPECT_TRUE(l.Acquire(Context().WithTimeout(5s)));
}

}  // namespace
}  // namespace deck::sysprofile
