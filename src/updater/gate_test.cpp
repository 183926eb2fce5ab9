/*
 * Exercises the health gate against real files in a temporary folder, with the process start and
 * restart replaced by callbacks. Short strings such as "old" and "new" stand in for binaries, so
 * reading a path shows which build it holds. Supervise runs with a fake build that writes a
 * marker, exits or stays silent, and the tests then check the outcome, the files left behind and
 * the number of kills. The swap, file and environment functions are also called directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "updater/gate.h"

namespace deck::updater {
namespace {

void Put(const std::string& path, std::string_view data) {
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next line reads it.
  std::ofstream(path, std::ios::binary) << data;
}

// A failed read gives a visible placeholder, so a comparison reports a missing file instead of
// crashing.
std::string Get(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// Starts from the state just after a swap: the executable holds "new", its previous copy "old",
// and the plan is on disk.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = JoinPath(dir_.path(), "kavra-deck");
    plan_.exePath = exe_;
    plan_.previousPath = exe_ + ".previous";
    plan_.stateDir = JoinPath(dir_.path(), "state");
    plan_.fromVersion = "1.0.0";
    // The leading "v" is deliberate input: the markers below report versions without it and must
    // still match.
    plan_.toVersion = "v1.1.0";
    plan_.nonce = "abc";
    plan_.healthTimeoutMs = 300;
    Put(exe_, "new");
    Put(plan_.previousPath, "old");
    ASSERT_TRUE(WritePlan(plan_));
  }
  // A fake new build: `behave` runs at its start with the environment it got.
  SuperviseDeps Deps(std::function<void(const std::map<std::string, std::string>&, ExitNotice&)> behave) {
    SuperviseDeps d;
    d.Poll = std::chrono::milliseconds(10);
    d.Start = [this, behave](const std::string& exe, const std::vector<std::string>& env) -> Result<StartedBuild> {
      started_.push_back(exe);
      std::map<std::string, std::string> vars;
      // Splits at the first '=' only, so a value that contains '=' stays whole.
      for (const auto& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
      StartedBuild b;
      b.exited = std::make_shared<ExitNotice>();
      // Killing delivers the exit notice at once, as a real death would. Without it each kill
      // would be followed by the full 10-second wait.
      b.kill = [this, n = b.exited] {
        ++kills_;
        n->Deliver("signal: killed");
      };
      // Runs before Start returns, so a marker or exit made here is already present at the
      // supervisor's first look.
      behave(vars, *b.exited);
      return b;
    };
    d.Restart = [this](const std::string& exe) -> Result<void> {
      // Records what the executable holds, not its path, which proves that the old build was back
      // before the restart.
      restarted_.push_back(Get(exe));
      return {};
    };
    return d;
  }
  void WriteMarker(const std::string& path, std::string_view nonce, std::string_view version) {
    Put(path, json::Marshal(nlohmann::ordered_json{{"version", version}, {"pid", 1}, {"nonce", nonce}, {"at", "2026-01-01T00:00:00Z"}}));
  }

  testutil::TempDir dir_;
  std::string exe_;
  GatePlan plan_;
  std::vector<std::string> started_;
  std::vector<std::string> restarted_;
  int kills_ = 0;
};

TEST_F(GateTest, HealthyMarkerKeepsTheNewBuild) {
  // "1.1.0+build.7" is accepted for "v1.1.0": neither the prefix nor the build suffix counts as a
  // difference.
  auto out = Supervise(Deps([this](const auto& env, ExitNotice&) {
                         EXPECT_EQ(env.at("KAVRA_DECK_HEALTH_NONCE"), "abc");
                         WriteMarker(env.at("KAVRA_DECK_HEALTH_MARKER"), "abc", "1.1.0+build.7");
                       }),
                       plan_);
  EXPECT_EQ(out.kind, "healthy");
  EXPECT_EQ(Get(exe_), "new");
  EXPECT_EQ(Get(plan_.previousPath), "old") << "the previous build stays for a later rollback";
  EXPECT_FALSE(Exists(plan_.PlanPath()));
  EXPECT_FALSE(Exists(plan_.MarkerPath()));
  // Success is told by the return value alone; only a rollback or a failed one leaves an outcome
  // file.
  EXPECT_FALSE(Exists(plan_.OutcomePath()));
  EXPECT_EQ(kills_, 0);
}

TEST_F(GateTest, RejectedBuildsRollBack) {
  // The two exit cases need no kill because the build is already gone. The wrong nonce is treated
  // as no marker, so it runs into the 300 ms timeout, shown as 0 whole seconds, and is killed
  // once.
  struct Case {
    const char* name;
    std::function<void(const std::map<std::string, std::string>&, ExitNotice&)> behave;
    std::string reason;
    int kills;
  } cases[] = {
      {"exits at once", [](const auto&, ExitNotice& n) { n.Deliver(std::nullopt); }, "新版本启动后立即退出", 0},
      {"exits with a status", [](const auto&, ExitNotice& n) { n.Deliver("exit status 3"); },
       "新版本启动后立即退出: exit status 3", 0},
      {"wrong nonce", [this](const auto& env, ExitNotice&) { WriteMarker(env.at("KAVRA_DECK_HEALTH_MARKER"), "other", "1.1.0"); },
       "新版本在 0 秒内未报告就绪", 1},
      // A validly started older build cannot stay as a downgrade.
      {"older version", [this](const auto& env, ExitNotice&) { WriteMarker(env.at("KAVRA_DECK_HEALTH_MARKER"), "abc", "0.9.0"); },
       "新版本报告的版本 0.9.0 与要更新到的 v1.1.0 不一致", 1},
  };
  for (const auto& c : cases) {
    // Each rollback uses up the previous copy and the plan, so the files are laid out afresh for
    // every case. The counters are not part of SetUp and are reset by hand.
    SetUp();
    kills_ = 0;
    restarted_.clear();
    auto out = Supervise(Deps(c.behave), plan_);
    EXPECT_EQ(out.kind, "rolled_back") << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_EQ(kills_, c.kills) << c.name;
    EXPECT_EQ(Get(exe_), "old") << c.name;
    EXPECT_EQ(Get(exe_ + ".failed"), "new") << c.name;
    EXPECT_FALSE(Exists(plan_.previousPath)) << c.name;
    EXPECT_EQ(restarted_, std::vector<std::string>{"old"}) << c.name;
    // Reads the record back through the file, as the restarted old build would.
    auto outcome = ConsumeOutcome(plan_.stateDir);
    ASSERT_TRUE(outcome && *outcome) << c.name;
    EXPECT_EQ((*outcome)->kind, "rolled_back");
    EXPECT_EQ((*outcome)->reason, c.reason);
    EXPECT_EQ((*outcome)->fromVersion, "1.0.0");
    EXPECT_FALSE(Exists(plan_.PlanPath()));
    EXPECT_FALSE(Exists(plan_.MarkerPath()));
  }
}

TEST_F(GateTest, TimeoutNamesTheSecondsAndMissingPreviousFailsTheRollback) {
  plan_.healthTimeoutMs = 5000;
  EXPECT_EQ(plan_.HealthTimeout(), std::chrono::seconds(5));
  plan_.healthTimeoutMs = 0;
  EXPECT_EQ(plan_.HealthTimeout(), std::chrono::seconds(90));
  // 1200 ms is long enough to give a nonzero figure and shows the cut to whole seconds: the text
  // says 1.
  plan_.healthTimeoutMs = 1200;
  // Without a previous copy RestorePrevious stops before it touches the executable, so the reason
  // carries both the timeout and the rollback error.
  ASSERT_EQ(::unlink(plan_.previousPath.c_str()), 0);
  auto out = Supervise(Deps([](const auto&, ExitNotice&) {}), plan_);
  EXPECT_EQ(out.kind, "rollback_failed");
  EXPECT_EQ(out.reason, "新版本在 1 秒内未报告就绪；回退失败: no previous binary at " + plan_.previousPath);
  EXPECT_EQ(Get(exe_), "new") << "nothing moved without a previous build";
}

TEST_F(GateTest, SwapsNeverLeaveTheExecutableMissing) {
  Put(exe_, "old");
  // A leftover previous copy must be replaced by the current binary, not block the swap.
  Put(exe_ + ".previous", "stale");
  Put(exe_ + ".new", "new");
  ASSERT_TRUE(SwapInPlace(exe_, exe_ + ".new", exe_ + ".previous"));
  EXPECT_EQ(Get(exe_), "new");
  EXPECT_EQ(Get(exe_ + ".previous"), "old");
  EXPECT_FALSE(Exists(exe_ + ".new"));
  // Undoing returns all three names to where they were before the swap, except that the stale
  // previous copy is gone.
  ASSERT_TRUE(UndoSwap(exe_, exe_ + ".new", exe_ + ".previous"));
  EXPECT_EQ(Get(exe_), "old");
  EXPECT_EQ(Get(exe_ + ".new"), "new");
  EXPECT_FALSE(Exists(exe_ + ".previous"));

  auto missing = SwapInPlace(exe_, exe_ + ".absent", exe_ + ".previous");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "new binary missing: " + exe_ + ".absent");
  // A new file that cannot be renamed over the executable (a folder in its way).
  std::string blocked = JoinPath(dir_.path(), "blocked");
  ASSERT_TRUE(MkdirAll(blocked));
  Put(JoinPath(blocked, "x"), "");
  // The point is the file that was to be installed: a failed swap must leave it in place for
  // another try.
  auto fail = SwapInPlace(blocked, exe_ + ".new", exe_ + ".previous");
  EXPECT_FALSE(fail);
  EXPECT_EQ(Get(exe_ + ".new"), "new");

  Put(exe_ + ".previous", "older");
  ASSERT_TRUE(RestorePrevious(exe_, exe_ + ".previous", ".rolledback"));
  EXPECT_EQ(Get(exe_), "older");
  EXPECT_EQ(Get(exe_ + ".rolledback"), "old");
  // The first restore renamed the previous copy away, so a second one has nothing to go back to.
  EXPECT_EQ(RestorePrevious(exe_, exe_ + ".previous", ".rolledback").error().message(),
            "no previous binary at " + exe_ + ".previous");
}

TEST_F(GateTest, FilesAndEnvironment) {
  auto plan = ReadPlan(plan_.stateDir);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->toVersion, "v1.1.0");
  auto text = Get(plan_.PlanPath());
  EXPECT_NE(text.find("\n  \"exePath\""), std::string::npos) << "indented";
  EXPECT_EQ(text.find("releaseNotes"), std::string::npos) << "left out when empty";
  EXPECT_EQ(Stat(plan_.PlanPath())->mode & 0777, 0644u);
  RemovePlan(plan_.stateDir);
  // The outer result is a success and the inner optional is empty: a missing plan is not an error.
  EXPECT_FALSE(*ReadPlan(plan_.stateDir));

  // Half a JSON object. The first read must fail and still delete the file, so the second one
  // finds no outcome and no error.
  Put(plan_.OutcomePath(), "{");
  EXPECT_FALSE(ConsumeOutcome(plan_.stateDir));
  EXPECT_FALSE(Exists(plan_.OutcomePath()));
  auto none = ConsumeOutcome(plan_.stateDir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ::unsetenv("KAVRA_DECK_HEALTH_MARKER");
  ::unsetenv("KAVRA_DECK_HEALTH_NONCE");
  EXPECT_FALSE(UnderHealthGate());
  // The fallback is the opposite of the expected value, so an error cannot pass as the expected
  // answer.
  EXPECT_EQ(MarkHealthyFromEnv("1.1.0").value_or(true), false);
  ::setenv("KAVRA_DECK_HEALTH_MARKER", plan_.MarkerPath().c_str(), 1);
  ::setenv("KAVRA_DECK_HEALTH_NONCE", "abc", 1);
  EXPECT_TRUE(UnderHealthGate());
  EXPECT_EQ(MarkHealthyFromEnv("1.1.0").value_or(false), true);
  EXPECT_FALSE(UnderHealthGate()) << "the variables are gone";
  // The first call removed both variables, so this one writes nothing and returns false without an
  // error.
  EXPECT_EQ(MarkHealthyFromEnv("1.1.0").value_or(true), false);
  auto m = ReadHealthMarker(plan_.MarkerPath(), "abc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.1.0");
  // One differing character is enough for a refusal, and an empty expected nonce never matches.
  EXPECT_FALSE(ReadHealthMarker(plan_.MarkerPath(), "abd"));
  EXPECT_FALSE(ReadHealthMarker(plan_.MarkerPath(), ""));

  std::string nonce = NewNonce();
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, NewNonce());
}

}  // namespace
}  // namespace deck::updater
