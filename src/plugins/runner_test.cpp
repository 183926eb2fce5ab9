#include "plugins/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using namespace std::chrono_literals;

// A shell script in tmp, runnable.
std::string script(const testutil::TempDir& tmp, std::string_view name, std::string_view body) {
  const std::string path = testing::Put(tmp.path(), name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

int readPid(const std::string& path) {
  const std::string text = testing::Slurp(path);
  return text.empty() ? 0 : std::stoi(text);
}

// Polls with a bound; true once check holds.
template <class F>
bool eventually(F check, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

TEST(PluginRunner, ExitsAndCaps) {
  testutil::TempDir tmp;
  struct Case {
    std::string name;
    std::string body;
    size_t stdoutSize;
    std::string stderrText;
    int exitCode;
  };
  const std::vector<Case> cases = {
      // The child is neither slowed nor broken by the cap: it writes all of it and exits 0.
      {"mib", "head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2", kRunBufferSize, "done\n", 0},
      {"three", "echo out; echo err >&2; exit 3", 4, "err\n", 3},
      // Standard input is the null device: cat sees its end at once.
      {"stdin", "cat; echo read", 5, "", 0},
  };
  for (const auto& c : cases) {
    const RunResult r = ExecRunner(Context(), script(tmp, c.name + ".sh", c.body), {}, "");
    EXPECT_EQ(r.Stdout.size(), c.stdoutSize) << c.name;
    EXPECT_EQ(r.Stderr, c.stderrText) << c.name;
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_FALSE(r.Err.has_value()) << c.name << ": " << r.Err->message();
    EXPECT_FALSE(r.TimedOut) << c.name;
  }
}

TEST(PluginRunner, MissingExecutable) {
  const RunResult r = ExecRunner(Context(), "/nonexistent/claude", {"plugin"}, "");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_FALSE(r.TimedOut);
}

TEST(PluginRunner, ArgumentsFolderAndColourVariables) {
  testutil::TempDir tmp;
  testutil::ScopedEnv no("NO_COLOR", "0");
  testutil::ScopedEnv force("FORCE_COLOR", "3");
  const std::string sh = script(tmp, "env.sh", "pwd; printf '%s|' \"$@\"; echo; echo \"$NO_COLOR $FORCE_COLOR\"");
  const RunResult r = ExecRunner(Context(), sh, {"a b", "--json"}, tmp.path());
  EXPECT_EQ(r.Stdout, tmp.path() + "\na b|--json|\n1 0\n");
  EXPECT_EQ(r.ExitCode, 0);

  const auto env = runnerEnv({"PATH=/bin", "NO_COLOR=0", "FORCE_COLOR=1", "NO_COLORS=x"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "NO_COLORS=x", "NO_COLOR=1", "FORCE_COLOR=0"}));
}

TEST(PluginRunner, DeadlineKillsTheTree) {
  testutil::TempDir tmp;
  const std::string pidFile = tmp.path() + "/grandchild";
  const std::string sh = script(tmp, "hang.sh", "sleep 600 & echo $! > '" + pidFile + "'; echo started; wait");
  // On a loaded machine the shell may not reach its echo within the deadline;
  // such a run is tried again with a longer one.
  RunResult r;
  for (auto limit = 500ms; limit <= 8000ms; limit *= 2) {
    r = ExecRunner(Context().WithTimeout(limit), sh, {}, "");
    if (r.Stdout == "started\n") break;
  }
  EXPECT_TRUE(r.TimedOut);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrContextDeadlineExceeded()));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "started\n");
  const int grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return testutil::GoneOrZombie(grandchild); })) << "the sleeper outlived the run";
}

TEST(PluginRunner, CancelIsNoTimeout) {
  testutil::TempDir tmp;
  const std::string up = tmp.path() + "/up";
  const std::string sh = script(tmp, "hang.sh", "touch '" + up + "'; exec sleep 600");
  std::stop_source stop;
  std::jthread canceller([&] {
    eventually([&] { return std::filesystem::exists(up); });
    stop.request_stop();
  });
  const RunResult r = ExecRunner(Context(stop.get_token()), sh, {}, "");
  EXPECT_FALSE(r.TimedOut);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrContextCanceled()));
  EXPECT_EQ(r.ExitCode, -1);

  // A context that already ended starts nothing.
  const std::string marker = tmp.path() + "/ran";
  const RunResult late = ExecRunner(Context(stop.get_token()), script(tmp, "mark.sh", "touch '" + marker + "'"), {}, "");
  EXPECT_TRUE(late.Err->Is(ErrContextCanceled()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PluginRunner, DescendantHoldingTheOutput) {
  testutil::TempDir tmp;
  struct Case {
    std::string name;
    int exit;
    int wantCode;
    bool wantErr;
  };
  // Exit 0 with a descendant holding the pipes: the wait is cut short and reported;
  // a non-zero exit is reported as such.
  for (const Case& c : {Case{"clean", 0, -1, true}, Case{"failed", 4, 4, false}}) {
    const std::string pidFile = tmp.path() + "/" + c.name;
    const std::string sh =
        script(tmp, c.name + ".sh", "sleep 600 & echo $! > '" + pidFile + "'; echo bye; exit " + std::to_string(c.exit));
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = ExecRunner(Context(), sh, {}, "");
    const auto took = std::chrono::steady_clock::now() - started;
    const int grandchild = readPid(pidFile);
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    EXPECT_LT(took, 8s) << c.name;
    EXPECT_GE(took, kRunWaitDelay - 100ms) << c.name;
    EXPECT_EQ(r.Stdout, "bye\n") << c.name;
    EXPECT_EQ(r.ExitCode, c.wantCode) << c.name;
    EXPECT_EQ(r.Err.has_value(), c.wantErr) << c.name;
    if (r.Err) {
      EXPECT_TRUE(r.Err->Is(ErrWaitDelay())) << c.name;
    }
    EXPECT_FALSE(r.TimedOut) << c.name;
  }
}

}  // namespace
}  // namespace deck::plugins
