/*
 * Drives the activity bus and the frontend error logger against real code, with a fake clock and
 * an in-memory recorder where the window would be. The bus tests build a Bus on the fixture's
 * clock, bind the recorder's emitter and compare what was emitted as text lines. The logger tests
 * write to an audit journal in a temporary folder and read the newest entry back.
 */
#include "activity/activity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::activity {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The emitter captures this, so a Recorder has to outlive the bus it is bound to; as a fixture
// member it does, since the buses are locals of the tests. The mutex matters once several threads
// emit.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;

  EmitFunc Func() {
    return [this](std::string_view name, const Json& data) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), data);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // ordered_json keeps insertion order, so comparing these lines also checks the order of the
    // keys.
    for (const auto& [name, data] : events) out.push_back(name + " " + json::Marshal(data, {.indent = ""}));
    return out;
  }
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 09:30:15 local time, whatever the zone.
    CivilTime c{2024, 3, 5, 9, 30, 15, 250000000};
    // The first conversion serves to learn the zone's offset; the second reads the same civil
    // fields with that offset, so generated ids contain 093015 in any zone.
    Time probe = Time::FromCivil(c);
    clock_.Set(Time::FromCivil(c, probe.Local().Offset()).Local());
    start_ = Stamp(clock_.Now());
  }
  static std::string Stamp(const Time& t) { return FormatRFC3339Nano(t.Local()); }

  FakeClock clock_;
  std::string start_;
  Recorder rec_;
};

TEST_F(BusTest, NothingIsEmittedBeforeBind) {
  Bus bus(clock_);
  Op op = bus.Op("", "安装", "Install");
  op.Progress("a", "b", 10, 0, 0);
  op.Done("", "");
  op.Error("x");
  bus.Bind(rec_.Func());
  // The earlier operation's owner may still finish it once the window is there.
  op.Done("", "");
  // The start, progress, done and error from before Bind were dropped, not queued: the one line is
  // the late Done.
  ASSERT_EQ(rec_.Lines().size(), 1u);
  bus.Bind(nullptr);
  bus.Op("late", "a", "b");
  EXPECT_EQ(rec_.Lines().size(), 1u);
}

TEST_F(BusTest, IdsAreGeneratedFromTimeOfDayAndCounter) {
  Bus bus(clock_);
  EXPECT_EQ(bus.Op("given-id", "a", "b").id(), "given-id");
  // An id given by the caller uses up no number, so the first generated one ends in 1.
  EXPECT_EQ(bus.Op("", "a", "b").id(), "act-093015-1");
  EXPECT_EQ(bus.Op("", "a", "b").id(), "act-093015-2");
  // 09:30:15 plus 1h 1s gives 103016, while the counter runs on to 3 instead of restarting.
  clock_.Advance(1h + 1s);
  EXPECT_EQ(bus.Op("", "a", "b").id(), "act-103016-3");
}

TEST_F(BusTest, EventsCarryThePhasePayload) {
  Bus bus(clock_);
  bus.Bind(rec_.Func());
  Op op = bus.Op("op-1", "下载", "Download");
  clock_.Advance(2s);
  std::string t1 = Stamp(clock_.Now());
  op.Progress("第二步", "step two", 50, 4, 2);
  // Empty details and a zero total and step leave their keys out of the event; 37 stays.
  op.Progress("", "", 37, 0, 0);
  clock_.Advance(1s);
  std::string t2 = Stamp(clock_.Now());
  op.Done("", "");
  op.Done("完成", "finished");
  op.Error("network down");

  std::string head = R"(activity:event {"id":"op-1","phase":")";
  std::string titles = R"(","titleZh":"下载","titleEn":"Download")";
  auto times = [&](const std::string& updated) {
    return R"("startedAt":")" + start_ + R"(","updatedAt":")" + updated + "\"}";
  };
  std::vector<std::string> want = {
      head + "start" + titles + "," + times(start_),
      head + "progress" + titles + R"(,"detailZh":"第二步","detailEn":"step two","progress":50,"total":4,"step":2,)" +
          times(t1),
      head + "progress" + titles + R"(,"progress":37,)" + times(t1),
      head + "done" + titles + R"(,"progress":100,)" + times(t2),
      head + "done" + titles + R"(,"detailZh":"完成","detailEn":"finished","progress":100,)" + times(t2),
      head + "error" + titles + R"(,"error":"network down",)" + times(t2),
  };
  EXPECT_EQ(rec_.Lines(), want);
  // 250000000 ns prints as .25, without trailing zeros.
  EXPECT_NE(start_.find(":15.25"), std::string::npos) << start_;
}

TEST_F(BusTest, ConcurrentOpsNeverShareAnId) {
  Bus bus(clock_);
  bus.Bind(rec_.Func());
  std::mutex mu;
  std::set<std::string> ids;
  {
    // The jthreads join at the end of this block, so ids can be read below without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          std::string id = bus.Op("", "a", "b").id();
          // Locked after the id is made, so the calls into the bus itself can overlap.
          std::lock_guard lock(mu);
          ids.insert(id);
        }
      });
    }
  }
  EXPECT_EQ(ids.size(), 1000u);
  // The clock stands still, so the counter alone tells ids apart; 4 x 250 calls must reach exactly
  // 1000.
  EXPECT_TRUE(ids.count("act-093015-1000"));
  EXPECT_EQ(rec_.Lines().size(), 1000u);
}

TEST_F(BusTest, AFailingEmitterDoesNotReachTheCaller) {
  Bus bus(clock_);
  // Throws on start, progress and error alike; an exception that escaped would fail the test
  // before its last line.
  bus.Bind([](std::string_view, const Json&) { throw std::runtime_error("window gone"); });
  Op op = bus.Op("", "a", "b");
  op.Progress("", "", 1, 0, 0);
  op.Error("x");
  SUCCEED();
}

class FrontendErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/activity-test-XXXXXX";
    // mkdtemp replaces the X's in place, hence a writable array and not a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(FrontendErrorTest, RecordsASystemEntryPerReport) {
  auto j = audit::NewJournal(dir_);
  ASSERT_TRUE(j.has_value());
  struct Case {
    const char* boundary;
    const char* target;
  };
  // The boundary is trimmed, and one that is blank after that becomes "unknown".
  const Case cases[] = {{"  SettingsPage ", "SettingsPage"}, {"   ", "unknown"}, {"", "unknown"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(LogFrontendError(j->get(), c.boundary, " msg ", "at x\n", "/settings").has_value());
    audit::Entry e = (*j)->List(1, {})[0];
    EXPECT_EQ(e.principal, "frontend");
    EXPECT_EQ(e.operation, "frontend_error");
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.outcome, "ok");
    EXPECT_FALSE(e.caps_held);
    EXPECT_FALSE(e.before);
    ASSERT_TRUE(e.after);
    // Unlike the boundary, message and stack keep their outer whitespace.
    EXPECT_EQ(json::Marshal(*e.after, {.indent = ""}),
              Sprintf(R"({"boundary":"%s","message":" msg ","page":"/settings","stack":"at x\n"})", c.target));
  }
}

TEST_F(FrontendErrorTest, WithoutJournal) {
  auto r = LogFrontendError(nullptr, "b", "m", "s", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "audit journal not initialised");
}

}  // namespace
}  // namespace deck::activity
