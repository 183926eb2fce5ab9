/*
 * Runs the native, mirror, winget, npm and function-backed install strategies against a Deps whose
 * downloads, processes, clock and PATH are fakes, so the results depend on the tables set in the
 * tests. Two fixtures hold the shared state: one for routes that fetch a file and run it, one for
 * routes that call a package manager. A test first changes spec, deps or a hook, then builds a
 * strategy from them, calls Install and perhaps Rollback or Cleanup, and last compares the
 * recorded downloads, commands and stages with what it expects. Errors pass through AsError so
 * that their class and texts can be checked.
 */
#include "installplan/strategies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Polls cond for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  // Real time, not the fixture's FakeClock: advancing the fake clock must not use up the waiting
  // time.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, since the condition may have turned true during the final sleep.
  return cond();
}

// The default route is consistent: Resolve publishes the digest of these bytes and the vendor URL
// serves them. A test breaks the match by serving other bytes.
const std::string kGood = "the vendor's installer";

// One vendor with its artifact, a fake downloader serving URLs from a table
// and a fake process runner recording what it was asked to run.
class ArtifactRoutes : public ::testing::Test {
 protected:
  // Sets up a route in which every step succeeds, so that a test needs to replace only the piece
  // it is about. The lambdas capture this and read the tables when called, so entries added later
  // in a test still count.
  void SetUp() override {
    spec.Tool = "claude";
    NativeSpec n;
    n.Resolve = [this](const Context&, const Deps&) -> deck::Result<Artifact> {
      // The digest carries a prefix and upper-case letters on purpose: the successful installs
      // below pass only if the check accepts both.
      return Artifact{.Version = "1.2.3", .Name = "tool-1.2.3", .URL = "https://vendor.example/tool",
                      .SHA256 = "SHA256:" + ToUpperASCII(Sha256Hex(kGood))};
    };
    // The command is the downloaded file itself, which lets the fake Exec look up its permissions
    // by name.
    n.Command = [](const Artifact& a, const std::string& file, const Deps&) {
      return ExecSpec{.Name = file, .Args = {"install", a.Version}};
    };
    spec.Native = n;

    deps.GOOS = "linux";
    deps.RunDir = [this](const std::string& tool) -> deck::Result<std::string> {
      // A new number for each call, so two strategies in one test get separate folders, such as
      // runs/claude-1 and runs/claude-2.
      const std::string d = dir.path() + "/runs/" + tool + "-" + std::to_string(++runs);
      if (auto r = MkdirAll(d, 0700); !r) return Fail(r.error());
      return d;
    };
    deps.Download = [this](const Context& ctx, const std::string& url, const std::string& dest,
                           const DownloadHooks& hooks) -> deck::Result<void> {
      // Recorded before the lookup, so an address that refuses the connection is still listed as
      // tried.
      downloads.push_back(url);
      auto it = served.find(url);
      if (it == served.end()) return Fail("dial tcp: connection refused");
      // A table value starting with "ERR:" is a failure, not a body: "ERR:open /cache/x:
      // permission denied" fails with the text after the first four characters.
      if (it->second.rfind("ERR:", 0) == 0) return Fail(it->second.substr(4));
      // Runs before the file is written, so a hook that fails leaves nothing at dest.
      if (onDownload) {
        if (auto r = onDownload(ctx, hooks); !r) return r;
      }
      // The temporary stream closes at the end of this statement, so the bytes are on disk before
      // the caller computes their checksum.
      std::ofstream(dest) << it->second;
      return {};
    };
    deps.Exec = [this](const Context&, const ExecSpec& s) {
      execs.push_back(s);
      struct stat st{};
      // Taken at the moment of the run, which is when the execute bits matter. A name that is not
      // an existing file adds no mode.
      if (::stat(s.Name.c_str(), &st) == 0) modes.push_back(st.st_mode & 0777);
      if (onExec) return onExec(s);
      return ExecResult{};
    };
    deps.Home = [this]() -> deck::Result<std::string> { return home; };
    deps.Now = [this] { return clock.Now(); };
    // Keeps stage changes only, as "stage: English text"; other kinds of event are dropped, so the
    // expected lists stay short.
    rt.emit = [this](const EventKind& kind, const installplan::Stage& stage, const Text& text, int,
                     const std::optional<DownloadInfo>&) {
      if (kind == KindStage) stages.push_back(stage + ": " + text.EN);
    };
  }

  // Must stay above home: members are initialised in the order of declaration, and home is built
  // from dir.path().
  testutil::TempDir dir;
  std::string home = dir.path() + "/home";
  ToolSpec spec;
  Deps deps;
  Runtime rt;
  FakeClock clock;
  int runs = 0;
  std::map<std::string, std::string> served = {{"https://vendor.example/tool", kGood}};
  std::vector<std::string> downloads;
  // Empty unless a test sets it. It stands for the time spent in the transfer, with the context
  // that can be cancelled and the hooks that report progress.
  std::function<deck::Result<void>(const Context&, const DownloadHooks&)> onDownload;
  std::vector<ExecSpec> execs;
  std::vector<unsigned> modes;
  // Decides the result of a run; while it is empty each run succeeds without output.
  std::function<ExecResult(const ExecSpec&)> onExec;
  std::vector<std::string> stages;
};

// A vendor file with the wrong digest must end the whole plan, not just this route, hence the
// check of HardStop next to the class.
TEST_F(ArtifactRoutes, ANativeFileFailingItsChecksumStopsThePlanAndNeverRuns) {
  served["https://vendor.example/tool"] = "tampered";
  NativeStrategy s(spec, deps);
  ASSERT_TRUE(s.Available(Context()));
  auto r = s.Install(Context(), rt);
  ASSERT_FALSE(r);
  const Error e = AsError(r.error());
  EXPECT_EQ(e.Class, ClassIntegrity);
  EXPECT_TRUE(e.HardStop);
  EXPECT_TRUE(execs.empty());
  // Checked before Cleanup, so it is Install that must have got rid of the rejected file. Cleanup
  // then has the folder left to remove.
  EXPECT_FALSE(Exists(s.job.dir + "/tool-1.2.3"));
  s.Cleanup();
  EXPECT_FALSE(Exists(s.job.dir));
}

TEST_F(ArtifactRoutes, ANativeFileIsMadeExecutableAndRun) {
  NativeStrategy s(spec, deps);
  ASSERT_TRUE(s.Install(Context(), rt));
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].Name, s.job.dir + "/tool-1.2.3");
  EXPECT_THAT(execs[0].Args, ElementsAre("install", "1.2.3"));
  EXPECT_EQ(execs[0].Timeout, kInstallTimeout);  // no limit given: 15 minutes
  // A file made by the stream in the fake download has no execute bits, so 0755 here shows that
  // they were added between download and run.
  EXPECT_THAT(modes, ElementsAre(0755u));
  // The order is part of the expectation: the checksum comes after the download and before the
  // installer starts.
  EXPECT_THAT(stages, ElementsAre("resolve: Asking the vendor for the latest version…", "download: Downloading tool-1.2.3…",
                                  "verify: Checking the official checksum…", "install: Running the installer…"));
}

TEST_F(ArtifactRoutes, AMissingInstallerOrAnInsecureArtifactIsUnavailable) {
  ToolSpec bare;
  bare.Tool = "x";
  NativeStrategy none(bare, deps);
  EXPECT_EQ(AsError(none.Available(Context()).error()).Reason.EN, "This tool has no official installer");
  MirrorStrategy nomirror(spec, deps);
  EXPECT_EQ(AsError(nomirror.Available(Context()).error()).Reason.EN, "No China mirror is available for this tool");

  spec.Native->Resolve = [](const Context&, const Deps&) -> deck::Result<Artifact> {
    // The digest has the right length, so the plain http address is what is left to refuse. The
    // empty download list below shows that the refusal comes before any request.
    return Artifact{.Name = "t", .URL = "http://vendor.example/t", .SHA256 = std::string(64, 'a')};
  };
  NativeStrategy s(spec, deps);
  auto r = s.Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Title.EN, "Insecure download address");
  EXPECT_TRUE(downloads.empty());
}

// The three sources cover one outcome each: m1 is not in the table and refuses the connection, m2
// serves bytes that fail the digest, m3 serves the right ones. The sources give only a URL, so
// their files are held to the digest from Resolve.
TEST_F(ArtifactRoutes, TheMirrorInstallsFromTheFirstSourceThatChecksOut) {
  spec.Native->MirrorSources = [](const Artifact&, const Deps&) {
    return std::vector<MirrorSource>{{.URL = "https://m1.example/t"},
                                     {.URL = "https://m2.example/t"},
                                     {.URL = "https://m3.example/t"}};
  };
  served["https://m2.example/t"] = "wrong bytes";
  served["https://m3.example/t"] = kGood;
  MirrorStrategy s(spec, deps);
  ASSERT_TRUE(s.Available(Context()));
  ASSERT_TRUE(s.Install(Context(), rt));
  EXPECT_THAT(downloads, ElementsAre("https://m1.example/t", "https://m2.example/t", "https://m3.example/t"));
  ASSERT_EQ(execs.size(), 1u);
  // The content is read back because m2 also delivered a file: what runs must be the bytes from
  // m3.
  EXPECT_EQ(*ReadFile(execs[0].Name), kGood);
}

// The second mirror would have succeeded, so the single entry in downloads proves that a
// permission failure ends the loop instead of moving on.
TEST_F(ArtifactRoutes, APermissionFailureOnTheFirstMirrorEndsTheRoute) {
  spec.Native->MirrorSources = [](const Artifact&, const Deps&) {
    return std::vector<MirrorSource>{{.URL = "https://m1.example/t"}, {.URL = "https://m3.example/t"}};
  };
  served["https://m1.example/t"] = "ERR:open /cache/x: permission denied";
  served["https://m3.example/t"] = kGood;
  MirrorStrategy s(spec, deps);
  auto r = s.Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Class, ClassPermission);
  EXPECT_THAT(downloads, ElementsAre("https://m1.example/t"));
  EXPECT_TRUE(execs.empty());
}

// The same mismatch is a hard stop on the native route. From a mirror it keeps the integrity class
// but leaves HardStop false, so the plan may go on to another route.
TEST_F(ArtifactRoutes, AMirrorFileFailingItsChecksumTriesTheNextWithoutHardStop) {
  spec.Native->MirrorSources = [](const Artifact&, const Deps&) {
    return std::vector<MirrorSource>{{.URL = "https://m2.example/t"}};
  };
  served["https://m2.example/t"] = "wrong bytes";
  MirrorStrategy s(spec, deps);
  auto r = s.Install(Context(), rt);
  ASSERT_FALSE(r);
  const Error e = AsError(r.error());
  EXPECT_EQ(e.Class, ClassIntegrity);
  EXPECT_FALSE(e.HardStop);
}

// The slow cases: after the 60 s grace, 3,072,000 bytes at 51,200 B/s.
struct SlowCase {
  // The full size announced to the progress hook, of which 3,072,000 bytes have arrived.
  int64_t total;
  // Whether the watch is expected to drop the download.
  bool slow;
};

class SlowDownload : public ArtifactRoutes, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowDownload, IsDroppedOnlyWhenItWouldStillTakeLong) {
  // Atomic because the download hook blocks while it waits for this count to rise, so the reads it
  // waits for come from another thread.
  std::atomic<int> now_calls{0};
  deps.Now = [&] {
    ++now_calls;
    return clock.Now();
  };
  onDownload = [&](const Context& ctx, const DownloadHooks& hooks) -> deck::Result<void> {
    // Progress is reported before the clock moves, so the speed is judged on these bytes over the
    // full 60 s.
    hooks.Progress(3072000, GetParam().total);
    const int seen = now_calls.load();
    clock.Advance(60s);
    // Two clock reads after the advance: one tick has been judged in full.
    if (!Eventually([&] { return ctx.Done() || now_calls.load() >= seen + 2; })) return Fail("watch never ticked");
    // The hook passes on a plain cancellation, yet the test expects ClassTimeout: Install has to
    // tell a cancellation by its own watch from one by the caller.
    if (ctx.Done()) return Fail(*ctx.Err());
    return {};
  };
  NativeStrategy s(spec, deps);
  auto r = s.Install(Context(), rt);
  if (!GetParam().slow) {
    EXPECT_TRUE(r);
    return;
  }
  ASSERT_FALSE(r);
  const Error e = AsError(r.error());
  EXPECT_EQ(e.Class, ClassTimeout);
  // Trying the same slow server again would gain nothing, so NoRetry must also turn Retryable()
  // off.
  EXPECT_TRUE(e.NoRetry);
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(e.Title.EN, "The download is too slow");
  EXPECT_EQ(e.Reason.EN, "Downloading from the 下载服务器 is too slow; another route will be faster");
  EXPECT_TRUE(execs.empty());
}

// Both cases have the same speed and differ in what is left: 10,485,760 - 3,072,000 = 7,413,760
// bytes, against 5,242,880 - 3,072,000 = 2,170,880. Divided by 51,200 B/s these give the times
// noted, and the limit lies between them.
INSTANTIATE_TEST_SUITE_P(Cases, SlowDownload,
                         ::testing::Values(SlowCase{10 << 20, true},   // 144.8 s left
                                           SlowCase{5 << 20, false}));  // 42.4 s left

// Makes both reasons true at once, a transfer that counts as slow and a caller who cancelled. The
// caller's cancellation must win, or the user would be told about a slow server after stopping the
// install.
TEST_F(ArtifactRoutes, ACancelledDownloadReportsTheCancellationNotSlowness) {
  std::stop_source stop;
  onDownload = [&](const Context& ctx, const DownloadHooks&) -> deck::Result<void> {
    clock.Advance(120s);  // nothing received after the grace: slow
    stop.request_stop();
    // Waits on the context handed to the download, which shows that a stop requested on the
    // caller's token reaches it.
    EXPECT_TRUE(Eventually([&] { return ctx.Done(); }));
    return Fail(ErrContextCanceled());
  };
  NativeStrategy s(spec, deps);
  auto r = s.Install(Context(stop.get_token()), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Class, ClassCancelled);
}

// The footprint mixes four kinds of path: one there before the run, one the installer makes, the
// home folder itself, and a shared folder that the installer also makes. Only the second may go,
// and it holds a subfolder, so the removal must be recursive.
TEST_F(ArtifactRoutes, RollbackDeletesOnlyWhatTheAttemptCreatedWhereItIsSafe) {
  const std::string existed = home + "/.tool/keep", created = home + "/.tool/bin";
  std::filesystem::create_directories(existed);
  spec.Native->Footprint = [&] { return std::vector<std::string>{existed, created, home, home + "/.local/bin"}; };
  onExec = [&](const ExecSpec&) {
    std::filesystem::create_directories(created + "/x");
    std::filesystem::create_directories(home + "/.local/bin");
    // The run fails after creating its folders, which is the state that Rollback has to undo.
    return ExecResult{"Error: something broke", deck::Error("exit status 1")};
  };
  NativeStrategy s(spec, deps);
  ASSERT_FALSE(s.Install(Context(), rt));
  ASSERT_TRUE(s.Rollback(Context()));
  EXPECT_FALSE(Exists(created));
  EXPECT_TRUE(Exists(existed));
  EXPECT_TRUE(Exists(home + "/.local/bin"));  // never removed, created or not
  EXPECT_TRUE(Exists(home));
}

// Of four entries at the end, two were there before the run and C:\Elsewhere lies outside the
// footprint. That leaves .tool\bin; .tool\old is inside the footprint too but survives because it
// is older than the attempt.
TEST_F(ArtifactRoutes, OnWindowsThePathRecordUndoesOnlyEntriesTheInstallerAdded) {
  deps.GOOS = "windows";
  std::vector<std::string> path = {"C:\\Windows", "C:\\Users\\alice\\.tool\\old"};
  std::vector<std::string> removed;
  // Returns the current list at each call, so a read before the run and one after it differ by
  // what onExec added.
  deps.UserPath = [&]() -> deck::Result<std::vector<std::string>> { return path; };
  deps.RemoveUserPath = [&](const std::string& e) -> deck::Result<void> {
    removed.push_back(e);
    return {};
  };
  spec.Native->WritesUserPath = true;
  spec.Native->Footprint = [] { return std::vector<std::string>{"C:\\Users\\alice\\.tool"}; };
  onExec = [&](const ExecSpec&) {
    path.push_back("C:\\Users\\alice\\.tool\\bin");
    path.push_back("C:\\Elsewhere");
    return ExecResult{"", deck::Error("exit status 1")};
  };
  NativeStrategy s(spec, deps);
  ASSERT_FALSE(s.Install(Context(), rt));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0] & 0111u, 0u);  // only other systems need the file made executable
  ASSERT_TRUE(s.Rollback(Context()));
  EXPECT_THAT(removed, ElementsAre("C:\\Users\\alice\\.tool\\bin"));

  // Not Windows: no record is taken, so nothing is ever removed.
  deps.GOOS = "linux";
  // Counts the reads, because an empty removal list alone would not show that the PATH was left
  // unread.
  int reads = 0;
  deps.UserPath = [&]() -> deck::Result<std::vector<std::string>> {
    ++reads;
    return path;
  };
  NativeStrategy linux_route(spec, deps);
  ASSERT_FALSE(linux_route.Install(Context(), rt));
  ASSERT_TRUE(linux_route.Rollback(Context()));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(linux_route.job.pathBefore);
}

// --- winget, npm, functions ---

class PackageRoutes : public ::testing::Test {
 protected:
  // Every program is found under C:\bin and every command succeeds with no output, until a test
  // puts an answer in the table.
  void SetUp() override {
    spec.Tool = "claude";
    spec.WingetID = "Anthropic.ClaudeCode";
    spec.NpmPackage = "@anthropic-ai/claude-code";
    deps.GOOS = "windows";
    deps.LookPath = [](const std::string& name) -> deck::Result<std::string> { return "C:\\bin\\" + name + ".exe"; };
    deps.Exec = [this](const Context&, const ExecSpec& s) {
      execs.push_back(s);
      // Answers are chosen by the first argument, such as "list" or "install", so one entry serves
      // that command whatever its other flags are.
      const std::string verb = s.Args.empty() ? "" : s.Args[0];
      auto it = answers.find(verb);
      return it == answers.end() ? ExecResult{} : it->second;
    };
  }

  // Reduces the recorded runs to their first arguments, in order, for tests where the sequence
  // matters more than the flags.
  std::vector<std::string> Verbs() const {
    std::vector<std::string> v;
    for (const auto& e : execs) v.push_back(e.Args.empty() ? "" : e.Args[0]);
    return v;
  }

  ToolSpec spec;
  Deps deps;
  Runtime rt;
  std::vector<ExecSpec> execs;
  std::map<std::string, ExecResult> answers;
};

ExecResult ExitedWith(uint32_t code) {
  // Takes the code unsigned and stores it as int, so 0x8A150061 becomes -1978335135. Code that
  // compares exit codes has to allow for the negative form.
  return ExecResult{"", ExitError{static_cast<int>(code), deck::Error("exit status")}.ToError()};
}

// Each failing case breaks one condition and keeps the other two, so the reason it expects cannot
// come from another check.
TEST_F(PackageRoutes, WingetAvailability) {
  struct Case {
    std::string goos, id;
    bool has_winget;
    std::string reason;
  } cases[] = {
      {"linux", "A.B", true, "winget is Windows-only"},
      {"windows", "", true, "This tool is not in winget"},
      {"windows", "A.B", false, "winget (App Installer) is not on this PC"},
      {"windows", "A.B", true, ""},
  };
  for (const auto& c : cases) {
    // Copies of deps and spec, so that a change for one case does not carry over to the next.
    Deps d = deps;
    d.GOOS = c.goos;
    if (!c.has_winget) d.LookPath = [](const std::string&) -> deck::Result<std::string> { return Fail("not found"); };
    ToolSpec s = spec;
    s.WingetID = c.id;
    WingetStrategy w(s, d);
    auto r = w.Available(Context());
    if (c.reason.empty()) {
      EXPECT_TRUE(r);
      // Available also stores the path it found, which the later commands use as their program.
      EXPECT_EQ(w.bin, "C:\\bin\\winget.exe");
      continue;
    }
    ASSERT_FALSE(r) << c.reason;
    const Error e = AsError(r.error());
    EXPECT_EQ(e.Class, ClassUnavailable);
    EXPECT_EQ(e.Title.EN, "This channel cannot be used now");
    EXPECT_EQ(e.Reason.EN, c.reason);
  }
}

TEST_F(PackageRoutes, WingetCommandsAndAlreadyInstalledCountsAsSuccess) {
  answers["install"] = ExitedWith(0x8A150061);
  WingetStrategy w(spec, deps);
  ASSERT_TRUE(w.Install(Context(), rt));  // finds winget itself
  // Two runs: the presence check comes first, because after the install it could no longer tell
  // whether the package had been there before.
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].Name, "C:\\bin\\winget.exe");
  EXPECT_THAT(execs[0].Args, ElementsAre("list", "--id", "Anthropic.ClaudeCode", "-e", "--accept-source-agreements",
                                         "--disable-interactivity"));
  EXPECT_EQ(execs[0].Timeout, kWingetListTimeout);
  EXPECT_THAT(execs[1].Args,
              ElementsAre("install", "--id", "Anthropic.ClaudeCode", "-e", "--silent", "--source", "winget",
                          "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"));
  EXPECT_TRUE(execs[1].Env.empty());
  EXPECT_TRUE(execs[1].Dir.empty());

  // A second exit code that must count as success, though the process result carries an error.
  answers["install"] = ExitedWith(0x8A15002B);
  EXPECT_TRUE(WingetStrategy(spec, deps).Install(Context(), rt));
  // Exit code 1 is a real failure, and the output text is there to give it the permission class.
  answers["install"] = ExecResult{"Access is denied.", ExitedWith(1).Err};
  auto r = WingetStrategy(spec, deps).Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Class, ClassPermission);
}

TEST_F(PackageRoutes, WingetNeverUninstallsAPackageThatWasThereBefore) {
  // The listed id is in lower case while spec has capitals, so the presence check must ignore
  // case.
  answers["list"] = ExecResult{"Name  Id\nClaude  anthropic.claudecode  1.0\n", std::nullopt};
  answers["install"] = ExitedWith(1);
  WingetStrategy pre(spec, deps);
  ASSERT_FALSE(pre.Install(Context(), rt));
  EXPECT_TRUE(pre.preexisting);
  ASSERT_TRUE(pre.Rollback(Context()));
  // No "uninstall" follows: Rollback returns success without touching a package the user already
  // had.
  EXPECT_THAT(Verbs(), ElementsAre("list", "install"));

  // A failing presence check means not installed: the failed install is undone.
  execs.clear();
  answers["list"] = ExitedWith(1);
  WingetStrategy fresh(spec, deps);
  ASSERT_FALSE(fresh.Install(Context(), rt));
  ASSERT_TRUE(fresh.Rollback(Context()));
  EXPECT_THAT(Verbs(), ElementsAre("list", "install", "uninstall"));
  EXPECT_THAT(execs[2].Args,
              ElementsAre("uninstall", "--id", "Anthropic.ClaudeCode", "-e", "--silent", "--disable-interactivity"));
  EXPECT_EQ(execs[2].Timeout, kUninstallTimeout);
}

// The first half leaves the Installed hook unset, which counts as not installed before, so the
// failed install is undone.
TEST_F(PackageRoutes, NpmAsksForLatestAndTheUndoNamesThePackageWithTheSameEnvironment) {
  NpmHooks hooks;
  hooks.Prepare = [](const Context&, Runtime&) -> deck::Result<std::pair<std::string, std::vector<std::string>>> {
    return std::pair<std::string, std::vector<std::string>>{"/opt/node/bin/npm", {"NPM_CONFIG_PREFIX=/tmp/g"}};
  };
  answers["install"] = ExecResult{"npm ERR! code E500", deck::Error("exit status 1")};
  NpmStrategy s(spec, deps, hooks);
  ASSERT_TRUE(s.Available(Context()));
  auto r = s.Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Class, ClassTool);
  ASSERT_TRUE(s.Rollback(Context()));
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].Name, "/opt/node/bin/npm");
  EXPECT_THAT(execs[0].Args, ElementsAre("install", "-g", "@anthropic-ai/claude-code@latest", "--no-fund", "--no-audit",
                                         "--loglevel=error"));
  // The undo gives the bare package name, without the "@latest" used to install it.
  EXPECT_THAT(execs[1].Args, ElementsAre("uninstall", "-g", "@anthropic-ai/claude-code", "--loglevel=error"));
  // NPM_CONFIG_PREFIX decides where global packages live. With another environment the undo would
  // look under a different prefix and leave the package behind.
  EXPECT_EQ(execs[0].Env, execs[1].Env);
  EXPECT_THAT(execs[1].Env, ElementsAre("NPM_CONFIG_PREFIX=/tmp/g"));

  // Installed before: never undone.
  execs.clear();
  hooks.Installed = [](const Context&) { return true; };
  NpmStrategy pre(spec, deps, hooks);
  ASSERT_FALSE(pre.Install(Context(), rt));
  ASSERT_TRUE(pre.Rollback(Context()));
  EXPECT_THAT(Verbs(), ElementsAre("install"));
}

TEST_F(PackageRoutes, NpmPreparationFailuresAndTheAfterHook) {
  // spec names a package here, so it is the missing Prepare hook that makes the channel
  // unavailable.
  NpmStrategy none(spec, deps, NpmHooks{});
  EXPECT_EQ(AsError(none.Available(Context()).error()).Reason.EN, "This tool has no npm package");

  NpmHooks hooks;
  hooks.Prepare = [](const Context&, Runtime&) -> deck::Result<std::pair<std::string, std::vector<std::string>>> {
    return Fail("dial tcp: connection refused");
  };
  // An error from Prepare is classified like one from a command, and no process is started.
  auto r = NpmStrategy(spec, deps, hooks).Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Class, ClassNetwork);
  EXPECT_TRUE(execs.empty());

  std::vector<std::string> said;
  rt.emit = [&](const EventKind&, const installplan::Stage&, const Text& t, int, const std::optional<DownloadInfo>&) {
    said.push_back(t.EN);
  };
  hooks.Prepare = [](const Context&, Runtime&) -> deck::Result<std::pair<std::string, std::vector<std::string>>> {
    return std::pair<std::string, std::vector<std::string>>{"npm", {}};
  };
  // By the time After runs the package is installed, so its failure becomes a message and Install
  // still succeeds.
  hooks.After = [](const Context&) -> deck::Result<void> { return Fail("no shim"); };
  ASSERT_TRUE(NpmStrategy(spec, deps, hooks).Install(Context(), rt));
  EXPECT_EQ(said.back(), "Could not register the command; launch it from Deck");
}

// Unset functions have defaults: Available and Rollback succeed, Cleanup does nothing, and Install
// alone fails, so an unfinished channel cannot pass for a working one.
TEST(FuncStrategy, WithoutFunctionsItIsAvailableButNotImplemented) {
  FuncStrategy f;
  f.Name = "bun";
  Runtime rt;
  EXPECT_EQ(f.ID(), "bun");
  EXPECT_TRUE(f.Available(Context()));
  auto r = f.Install(Context(), rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()).Reason.EN, "This channel is not implemented");
  EXPECT_TRUE(f.Rollback(Context()));
  f.Cleanup();
  int calls = 0;
  f.InstallFn = [&](const Context&, Runtime&) -> deck::Result<void> {
    ++calls;
    return {};
  };
  f.CleanupFn = [&] { ++calls; };
  EXPECT_TRUE(f.Install(Context(), rt));
  f.Cleanup();
  // One call from Install and one from the second Cleanup; the first Cleanup ran before CleanupFn
  // was set and adds nothing.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace deck::installplan
