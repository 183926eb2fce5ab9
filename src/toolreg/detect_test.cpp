/*
 * Checks tool detection at two levels. The system tests write small shell scripts into temporary
 * folders and run them through a real SystemRunner that looks nowhere else but, where asked,
 * /usr/bin and /bin. The rule, cancellation and caching tests use FakeRunner, whose tables stand
 * for a machine and whose held Output freezes probes midway, so that concurrency can be observed.
 * Expected error texts are compared literally, so rewording a message in the detection code breaks
 * these tests.
 */
#include "toolreg/detect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/winreg/winreg.h"

namespace deck::toolreg {
namespace {

using namespace std::chrono_literals;

// A fixed instant, so checked_at can be compared for equality and the cache ages only when a test
// moves its clock.
const Time kNow = Time::FromUnix(1750000000);

// The id doubles as the name and everything else keeps its default, so a test that needs identity
// patterns or config paths sets them itself.
Tool Rec(std::string id, std::vector<std::string> bins) {
  Tool t;
  t.id = id;
  t.name = id;
  t.binaries = std::move(bins);
  return t;
}

// A machine made of tables.
class FakeRunner : public Runner {
 public:
  std::map<std::string, std::string> paths;  // binary name -> path
  std::map<std::string, RunOutput> outputs;  // path -> what the version command gives
  std::set<std::string> configs;
  std::map<std::string, std::string> evidence;  // path -> evidence text
  // Atomic because Detect probes from several threads while a test polls the count without taking
  // mu; mutable because Output is const.
  mutable std::atomic<int> runs{0};
  // When set, Output blocks until it is released (or its context ends).
  mutable std::mutex mu;
  // The _any variant is needed for waits that take a stop token.
  mutable std::condition_variable_any cv;
  bool hold = false;

  bool ConfigExists(std::string_view path) const override { return configs.contains(std::string(path)); }
  Result<std::string> LookPath(std::string_view name) const override {
    auto it = paths.find(std::string(name));
    if (it == paths.end()) return Fail("not found");
    return it->second;
  }
  // The run is counted before the wait, so a test that sees runs rise knows a probe has begun. The
  // wait ends on release, stop or deadline, and its outcome is ignored: the table entry is
  // returned either way, and timed_out is set only if the table says so.
  RunOutput Output(const Context& ctx, std::string_view path, const std::vector<std::string>&) const override {
    ++runs;
    std::unique_lock lock(mu);
    Context c = ctx;
    if (c.deadline) {
      cv.wait_until(lock, c.stop, *c.deadline, [&] { return !hold; });
    } else {
      cv.wait(lock, c.stop, [&] { return !hold; });
    }
    auto it = outputs.find(std::string(path));
    // An unlisted path reads as a successful run that printed nothing, not as a failure.
    return it == outputs.end() ? RunOutput{} : it->second;
  }
  std::optional<std::string> Evidence(std::string_view path) const override {
    auto it = evidence.find(std::string(path));
    if (it == evidence.end()) return std::nullopt;
    return it->second;
  }
  void Release() {
    {
      // hold changes under the lock, so a waiter that has just checked it cannot go to sleep and
      // miss the notification.
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

void Script(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could not be executed on Linux.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A runner over the real machine that searches only the given folders.
std::shared_ptr<SystemRunner> RunnerOver(std::vector<std::string> dirs, bool with_system = true) {
  // The children get exactly these folders as PATH, so the shell's own
  // helpers must be reachable.
  if (with_system) {
    // Appended last, so the test's own folders stay ahead of the system's in the list.
    dirs.push_back("/usr/bin");
    dirs.push_back("/bin");
  }
  // The lambda keeps its own copy of dirs, since the runner outlives this call.
  auto r = std::make_shared<SystemRunner>(
      nullptr, [dirs] { return dirs; }, "linux");
  // This search comes before SearchDirs, so leaving it set could find a tool really installed on
  // the developer's machine.
  r->os_look_path = nullptr;
  return r;
}

TEST(DetectSystem, FakeToolsOnATemporaryPath) {
  testutil::TempDir dir;
  // An existing configuration can vouch for a tool's identity, so HOME moves to the temporary
  // folder, away from the real one.
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", dir.path()}}));
  const std::string bin = JoinPath(dir.path(), "bin");
  const std::string gobin = JoinPath(dir.path(), "go/bin");
  Script(bin + "/claude", "echo '2.1.284 (Claude Code)'");
  Script(bin + "/codex", "echo \"codex-cli 0.46.0 $NO_COLOR\" >&2");  // stderr counts too
  Script(gobin + "/goose", "echo 'goose version v3.24.1'");           // the migration tool
  std::ofstream(bin + "/gemini") << "#!/bin/sh\necho 1.0.0\n";        // not executable
  auto runner = RunnerOver({bin, gobin});

  std::vector<Tool> tools;
  // Real catalogue entries, so their identity patterns are tested along with the code.
  for (const char* id : {"claude", "codex", "goose", "gemini"}) tools.push_back(*Lookup(id));
  auto got = Detect({}, tools, *runner, kNow);
  // Tools that were not found get an entry too. Checking the size first matters, because got[...]
  // would insert a missing one.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got["claude"].installed);
  EXPECT_EQ(got["claude"].version, "2.1.284");
  EXPECT_EQ(got["claude"].path, bin + "/claude");
  EXPECT_EQ(got["claude"].binary, "claude");
  EXPECT_EQ(got["claude"].checked_at, kNow);
  EXPECT_EQ(got["codex"].version, "0.46.0");
  EXPECT_FALSE(got["gemini"].installed);

  EXPECT_FALSE(got["goose"].installed);
  EXPECT_EQ(got["goose"].error, "PATH 上找到了 goose,但无法确认它是 Goose(可能是同名的其他程序),按未安装处理");
}

TEST(DetectSystem, HangingVersionCommandIsCutAtThreeSecondsWithItsGroup) {
  testutil::TempDir dir;
  const std::string bin = JoinPath(dir.path(), "bin");
  const std::string pidfile = JoinPath(dir.path(), "child.pid");
  // The version command leaves a child of its own behind; both must go.
  Script(bin + "/hang", "sleep 60 & echo $! > " + pidfile + "\nwait");
  auto runner = RunnerOver({bin});
  Tool t = Rec("hang", {"hang"});
  // The context has no deadline, so the cut must come from detection's own limit. The tool still
  // counts as installed: its executable was found, only the version is unknown.
  auto r = detectOne({}, *runner, kNow, t);
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.error, "版本命令超时");  // only said once the deadline has passed
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  // Stops here if no pid was read; kill with pid 0 would hit the test's own process group.
  ASSERT_GT(pid, 0);
  bool gone = false;
  // Polls for up to two seconds (200 × 10 ms). A zombie counts as gone, since it is dead and
  // merely waits to be reaped.
  for (int i = 0; i < 200 && !(gone = testutil::GoneOrZombie(pid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "grandchild " << pid << " still running";
  if (!gone) ::kill(pid, SIGKILL);
}

TEST(DetectSystem, OutputIsCapped) {
  testutil::TempDir dir;
  const std::string bin = JoinPath(dir.path(), "bin");
  Script(bin + "/chatty", "head -c 300000 /dev/zero | tr '\\0' x");
  auto runner = RunnerOver({bin});
  auto out = runner->Output({}, bin + "/chatty", {});
  // The script writes 300000 bytes, far more than the cap. No error shows that the surplus was
  // drained and the child could finish normally.
  EXPECT_FALSE(out.err) << out.output;
  EXPECT_EQ(out.output.size(), kProbeOutputMax);
}

TEST(DetectSystem, LookPathAndEvidence) {
  testutil::TempDir dir;
  const std::string a = JoinPath(dir.path(), "a");
  const std::string b = JoinPath(dir.path(), "b");
  Script(b + "/tool", "echo hi");
  std::filesystem::create_directories(a + "/tool");  // a folder of that name does not count
  // The first entry is folder a again, in quotes and spaces; once trimmed it must merge with the
  // plain one.
  auto runner = RunnerOver({" \"" + a + "\" ", a, b}, false);
  EXPECT_EQ(runner->SearchDirs(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(*runner->LookPath("tool"), b + "/tool");
  for (const char* bad : {"", "x/tool", "x\\tool"}) {
    EXPECT_EQ(runner->LookPath(bad).error().message(), "invalid binary name") << bad;
  }
  EXPECT_FALSE(runner->LookPath("nothing"));

  std::filesystem::create_symlink(b + "/tool", a + "/link");
  auto ev = runner->Evidence(a + "/link");
  // Evidence is the path as given, the resolved target, then the head of the text, so a pattern
  // can match any of them.
  EXPECT_EQ(*ev, a + "/link\n" + b + "/tool\n#!/bin/sh\necho hi\n");
  EXPECT_EQ(*runner->Evidence(""), "");
  // The explicit length keeps the bytes from the NUL on, where a plain C string would end.
  std::ofstream(a + "/binary", std::ios::binary) << std::string("ELF\0\x01", 5);
  EXPECT_FALSE(readTextHead(a + "/binary", 8192));
}

TEST(DetectDirs, HintsPerSystem) {
  testutil::TempDir dir;
  // The tilde is resolved through this process-wide lookup, the %VAR% references through the env
  // passed in.
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}}));
  std::filesystem::create_directories(dir.path() + "/Programs/x/1/bin");
  std::filesystem::create_directories(dir.path() + "/Programs/y/2/bin");
  auto env = EnvFromMap({{"APPDATA", "C:/Users/u/AppData/Roaming"}, {"LOCALAPPDATA", dir.path()}});
  const std::vector<std::string> hints = {
      "~/.local/bin", "%APPDATA%/npm", "%NOPE%/x", "/usr/local/bin", "%LOCALAPPDATA%/Programs/*/*/bin", "relative/bin"};
  // On Linux the % hints are dropped, as is the relative one.
  EXPECT_EQ(expandDirHints(hints, "linux", env), (std::vector<std::string>{"/home/u/.local/bin", "/usr/local/bin"}));
  const std::string win_local = ReplaceAll(dir.path(), "/", "\\");
  // On Windows the Unix path, the unset variable and the relative hint are dropped, and each *
  // expands to the folders that exist.
  EXPECT_EQ(expandDirHints(hints, "windows", env),
            (std::vector<std::string>{"/home/u/.local/bin", "C:\\Users\\u\\AppData\\Roaming\\npm",
                                      win_local + "\\Programs\\x\\1\\bin", win_local + "\\Programs\\y\\2\\bin"}));
  EXPECT_EQ(candidateExts("windows", "codex"), (std::vector<std::string>{".exe", ".cmd", ".bat", ".ps1"}));
  // A name that already carries a known extension, in any letter case, is tried only as it stands.
  EXPECT_EQ(candidateExts("windows", "codex.CMD"), std::vector<std::string>{""});
  EXPECT_EQ(candidateExts("linux", "codex"), std::vector<std::string>{""});
  EXPECT_EQ(dedupDirs({"C:\\Bin", "c:\\bin", ""}, "windows"), std::vector<std::string>{"C:\\Bin"});
  EXPECT_EQ(dedupDirs({"/Bin", "/bin"}, "linux"), (std::vector<std::string>{"/Bin", "/bin"}));
}

TEST(DetectDirs, SearchPathAddsLoginShellAndHivePath) {
  testutil::TempDir dir;
  auto restore = SetEnvLookupForTest(
      EnvFromMap({{"PATH", "/p1:/p2"}, {"APPDATA", dir.path()}, {"HOME", dir.path()}, {"TOOLS", "/t"}}));
  // loginShellPath is a global of the process, so it must be put back for later tests.
  auto saved = loginShellPath;
  loginShellPath = [] { return std::string("/login1:/p1"); };
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString("Environment", "Path", "%TOOLS%/bin:/hive"));
  // /p1 appears twice because this function only concatenates its sources; SearchDirs removes
  // duplicates later.
  EXPECT_EQ(searchPathDirs(), (std::vector<std::string>{"/p1", "/p2", "/login1", "/p1", "/t/bin", "/hive"}));
  loginShellPath = saved;
}

TEST(DetectOne, VersionAndIdentityRules) {
  FakeRunner r;
  r.paths = {
      {"claude", "/b/claude"}, {"v21", "/b/v21"}, {"bad", "/b/bad"}, {"cursor", "/b/cursor"}, {"hermes", "/b/hermes"}};
  r.outputs["/b/claude"] = {"2.1.284 (Claude Code)", std::nullopt};
  r.outputs["/b/v21"] = {"v2.1\n", std::nullopt};
  r.outputs["/b/bad"] = {"", deck::Error("exit status 2")};
  // Cut off by the runner at the deadline, whatever the clock reads after it.
  r.outputs["/b/slow"] = {"", deck::Error("signal: killed"), true};
  r.paths["slow"] = "/b/slow";
  r.outputs["/b/hermes"] = {"hermes 0.12.0 (a script engine)", std::nullopt};

  // The first binary is missing, so the search goes on to the second.
  EXPECT_EQ(detectOne({}, r, kNow, Rec("c", {"missing", "claude"})).version, "2.1.284");
  auto v21 = detectOne({}, r, kNow, Rec("v", {"v21"}));
  EXPECT_TRUE(v21.installed);
  // Two-part "v2.1" is not accepted as a version, yet the tool stays installed.
  EXPECT_EQ(v21.version, "");
  EXPECT_EQ(v21.error, "版本命令的输出里没有版本号");
  EXPECT_EQ(detectOne({}, r, kNow, Rec("b", {"bad"})).error, "版本命令失败:exit status 2");
  // The timed_out flag decides the message; the error text alone would read as a failed command.
  EXPECT_EQ(detectOne({}, r, kNow, Rec("s", {"slow"})).error, "版本命令超时");

  Tool editor = Rec("cursor", {"cursor"});
  editor.skip_version_probe = true;
  int before = r.runs;
  auto ed = detectOne({}, r, kNow, editor);
  EXPECT_TRUE(ed.installed);
  EXPECT_EQ(ed.error, "");
  EXPECT_EQ(r.runs, before);  // never run

  // Needs identity: the version is printed, but nothing matches.
  Tool hermes = Rec("hermes", {"hermes"});
  hermes.name = "Hermes";
  hermes.version_match = "(?i)nous";
  hermes.config_paths = {"~/.hermes/config.yaml"};
  EXPECT_FALSE(detectOne({}, r, kNow, hermes).installed);
  // With the output unchanged, the configuration alone now settles the identity.
  r.configs.insert("~/.hermes/config.yaml");
  auto believed = detectOne({}, r, kNow, hermes);
  EXPECT_TRUE(believed.installed);
  EXPECT_TRUE(believed.config_found);

  // A reject pattern wins over a match, and a bad pattern matches nothing.
  Tool goose = *Lookup("goose");
  r.paths = {{"goose", "/h/go/bin/goose"}};
  r.outputs["/h/go/bin/goose"] = {"block/goose 1.0.0", std::nullopt};
  EXPECT_FALSE(detectOne({}, r, kNow, goose).installed);
  // Same path and output as before, so the refusal above came from the reject pattern, which is
  // now unusable.
  goose.version_reject = "(unclosed";
  EXPECT_TRUE(detectOne({}, r, kNow, goose).installed);
  // Neither path nor output contains "pressly", so this refusal shows that evidence is checked
  // too.
  r.evidence["/h/go/bin/goose"] = "pressly/goose";
  goose.version_reject = "(?i)pressly";
  EXPECT_FALSE(detectOne({}, r, kNow, goose).installed);
}

// The limit counts code points, not bytes: 版 takes three bytes in UTF-8, so 200 of them are 600
// bytes and pass untouched, while the 201st is replaced by an ellipsis.
TEST(Clip, CutsAtTwoHundredCodePoints) {
  EXPECT_EQ(clip("  short \n"), "short");
  std::string long_text;
  for (int i = 0; i < 201; ++i) long_text += "版";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "版";
  EXPECT_EQ(clip(long_text), want + "…");
  EXPECT_EQ(clip(want), want);
}

TEST(IsNew, SixtyDayWindow) {
  Tool t;
  t.added_on = "2025-03-01";
  Time midnight = Time::FromCivil({.year = 2025, .month = 3, .day = 1});
  EXPECT_TRUE(IsNew(midnight, t));
  // Both ends belong to the window: exactly 60 days after midnight is still new, one second more
  // is not.
  EXPECT_TRUE(IsNew(midnight + std::chrono::hours(24 * 60), t));
  EXPECT_FALSE(IsNew(midnight + std::chrono::hours(24 * 60) + 1s, t));
  EXPECT_FALSE(IsNew(midnight - 1s, t));
  // Midnight of the given time's own zone.
  Time east = Time::FromCivil({.year = 2025, .month = 3, .day = 1}, 8 * 3600);
  EXPECT_TRUE(IsNew(east, t));
  EXPECT_FALSE(IsNew(east - 1s, t));
  t.added_on = "soon";
  EXPECT_FALSE(IsNew(midnight, t));
}

TEST(DetectCtx, CancelledBeforeASlotIsFree) {
  FakeRunner r;
  r.hold = true;
  std::vector<Tool> tools;
  // Eight tools against six probe slots leave two waiting.
  for (int i = 0; i < 8; ++i) {
    tools.push_back(Rec("t" + std::to_string(i), {"t" + std::to_string(i)}));
    r.paths["t" + std::to_string(i)] = "/b/t" + std::to_string(i);
  }
  std::stop_source stop;
  std::thread canceller([&] {
    // Waits, at most a second, until all six slots are held; stopping earlier would cancel more
    // than two. It needs its own thread because Detect blocks this one.
    for (int i = 0; i < 500 && r.runs < 6; ++i) std::this_thread::sleep_for(2ms);
    stop.request_stop();
  });
  auto got = Detect({.stop = stop.get_token(), .deadline = std::nullopt}, tools, r, kNow);
  canceller.join();
  ASSERT_EQ(got.size(), 8u);
  int cancelled = 0;
  for (auto& [id, res] : got) cancelled += res.error == "检测已取消" ? 1 : 0;
  EXPECT_EQ(cancelled, 2);  // six were probing, two waited for a slot
  EXPECT_EQ(r.runs, 6);
}

TEST(Detector, OneRunSharedByCallersAndCached) {
  auto r = std::make_shared<FakeRunner>();
  r->paths["a"] = "/b/a";
  r->outputs["/b/a"] = {"1.2.3", std::nullopt};
  r->hold = true;
  Time now = kNow;
  // The Detector may call the clock from either caller's thread, so now is guarded.
  std::mutex clock_mu;
  Detector d(r, std::chrono::minutes(10), [&] {
    std::lock_guard l(clock_mu);
    return now;
  });
  std::vector<Tool> tools{Rec("a", {"a"})};

  Detector::Snapshot first, second;
  std::thread t1([&] { first = d.Get({}, tools, false); });
  // The second caller must start only once the first one's probe is in flight, or it might become
  // the one that runs.
  for (int i = 0; i < 500 && r->runs < 1; ++i) std::this_thread::sleep_for(2ms);
  std::thread t2([&] { second = d.Get({}, tools, false); });
  std::this_thread::sleep_for(20ms);  // give the second caller time to start waiting
  r->Release();
  t1.join();
  t2.join();
  EXPECT_TRUE(first.ran);
  EXPECT_FALSE(second.ran);
  EXPECT_EQ(second.results.at("a").version, "1.2.3");
  EXPECT_EQ(r->runs, 1);

  {
    std::lock_guard l(clock_mu);
    now = now + std::chrono::minutes(9);
  }
  // Nine minutes is within the ten-minute lifetime, so the cache answers.
  EXPECT_FALSE(d.Get({}, tools, false).ran);
  EXPECT_TRUE(d.Get({}, tools, true).ran);
  d.Invalidate();
  EXPECT_TRUE(d.Get({}, tools, false).ran);
  {
    std::lock_guard l(clock_mu);
    // An age of exactly ten minutes already counts as expired.
    now = now + std::chrono::minutes(10);
  }
  auto later = d.Get({}, tools, false);
  EXPECT_TRUE(later.ran);
  // One shared run, one forced, one after Invalidate and one after expiry.
  EXPECT_EQ(r->runs, 4);

  // A cancelled run leaves the results stale, so the next call runs again.
  std::stop_source stop;
  stop.request_stop();
  // ran is true even for a cancelled run. The clock has not moved since, so only the discarded
  // result can make the next unforced call run.
  EXPECT_TRUE(d.Get({.stop = stop.get_token(), .deadline = std::nullopt}, tools, true).ran);
  EXPECT_TRUE(d.Get({}, tools, false).ran);
}

}  // namespace
}  // namespace deck::toolreg
