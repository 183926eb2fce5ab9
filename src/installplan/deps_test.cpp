/*
 * Checks the default functions against real shells, signals, folders and a local HTTP server
 * instead of mocks. Programs under test write marker or pid files into a temporary folder, and the
 * tests poll for these or read them to learn what really ran. The download tests swap in a fake
 * engine through a process-wide setting, which has to be put back afterwards. The run folder tests
 * share a fixture that redirects the environment lookup, so that creating and sweeping happen in a
 * private cache.
 */
#include "installplan/deps.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"
#include "downloader/downloader.h"
#include "platform/http/client_test_util.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;
namespace ct = platform::http::clienttest;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// content mismatch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls for a condition with a bound; the bound is only reached when
// something is broken.
template <class F>
bool Eventually(F f, std::chrono::milliseconds bound = 10s) {
  // The condition is tried before the clock is looked at, so one that already holds returns true
  // without a sleep.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Returns 0 when the file is missing or still empty. The timeout test takes that as "the shell did
// not get this far".
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Deps, WithDefaultsFillsACopy) {
  Deps mine;
  mine.MinSpeed = -5;
  Deps d = mine.WithDefaults();
  // The original must keep its odd value and its empty function; only the copy is filled.
  EXPECT_EQ(mine.MinSpeed, -5);
  EXPECT_FALSE(mine.Exec);
  EXPECT_EQ(d.MinSpeed, 102400);
  EXPECT_EQ(d.SlowGrace, 60s);
  EXPECT_EQ(d.GOOS, "linux");
  EXPECT_TRUE(d.GOARCH == "amd64" || d.GOARCH == "arm64") << d.GOARCH;
  EXPECT_TRUE(d.HTTP.has_value());
  EXPECT_TRUE(d.Download && d.Exec && d.LookPath && d.RunDir && d.Getenv && d.Home && d.Sleep && d.Now);

  auto sh = d.LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  // A bare name has to come back as an absolute path.
  EXPECT_EQ((*sh)[0], '/');

  // Values that are set survive, even a speed of 1 that is far below the default. A GOOS differing
  // from the real platform is kept as well.
  Deps set;
  set.GOOS = "windows";
  set.MinSpeed = 1;
  set.SlowGrace = 1s;
  set.Now = [] { return Time::FromUnix(5); };
  Deps kept = set.WithDefaults();
  EXPECT_EQ(kept.GOOS, "windows");
  EXPECT_EQ(kept.MinSpeed, 1);
  EXPECT_EQ(kept.SlowGrace, 1s);
  EXPECT_EQ(kept.Now(), Time::FromUnix(5));
}

// Covers the three cases of Write: 3 + 5 bytes fill the buffer exactly, 2 more push out the oldest
// 2, and a single write of 10 bytes keeps only its own last 8.
TEST(TailBuffer, KeepsTheLastBytes) {
  tailBuffer b(8);
  b.Write("abc");
  b.Write("defgh");
  EXPECT_EQ(b.String(), "abcdefgh");
  b.Write("ij");
  EXPECT_EQ(b.String(), "cdefghij");
  b.Write("0123456789");
  EXPECT_EQ(b.String(), "23456789");
}

TEST(DefaultExec, LongOutputAndAFailingExitKeepTheTail) {
  // 100,000 bytes: the letters a-z over and over, then exit code 1.
  ExecSpec spec{.Name = "sh",
                .Args = {"-c", "awk 'BEGIN{for(i=0;i<100000;i++) printf \"%c\", 97+(i%26)}'; exit 1"}};
  ExecResult r = defaultExec(Context(), spec);
  std::string want;
  for (int i = 0; i < 100000; ++i) want.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(r.Err.has_value());
  // As finds the ExitError record inside the general error, which is how callers tell a failing
  // program from one that never started.
  const ExitError* exit = r.Err->As<ExitError>();
  ASSERT_NE(exit, nullptr) << r.Err->message();
  EXPECT_EQ(exit->Code, 1);
  EXPECT_EQ(r.Err->message(), "exit code 1: exit status 1");
  ASSERT_EQ(r.Output.size(), 32768u);
  // The kept part starts at offset 100000 - 32768 = 67232. As 67232 % 26 is 22, the output begins
  // with 'w', in the middle of the alphabet.
  EXPECT_EQ(r.Output, want.substr(want.size() - 32768));
}

// The shell starts a background sleep and then waits for it, so there is a child and a grandchild
// in one process group. Killing the shell alone would leave the sleep running.
TEST(DefaultExec, TimeoutKillsTheChildAndItsChildren) {
  testutil::TempDir tmp;
  const std::string child_pid = tmp.path() + "/child", grandchild_pid = tmp.path() + "/grandchild";
  ExecResult r;
  pid_t child = 0, grandchild = 0;
  // On a loaded machine the deadline can pass before the shell has written
  // its pid; such a run is tried again with a longer one.
  for (auto timeout = 300ms; timeout <= 9600ms && child <= 0; timeout *= 2) {
    // Pid files from an earlier try must go, or a try that wrote nothing would be judged by old
    // pids.
    fs::remove(child_pid);
    fs::remove(grandchild_pid);
    ExecSpec spec{.Name = "sh",
                  .Args = {"-c", "sleep 60 & echo $! > " + grandchild_pid + "; echo $$ > " + child_pid + "; wait"},
                  .Timeout = timeout};
    r = defaultExec(Context(), spec);
    child = ReadPid(child_pid);
    grandchild = ReadPid(grandchild_pid);
  }
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(Is(*r.Err, ErrContextDeadlineExceeded())) << r.Err->message();
  // A kill caused by the deadline must not look like an exit code of the program.
  EXPECT_EQ(r.Err->As<ExitError>(), nullptr);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // A zombie counts as dead: the process has ended and merely waits to be collected by its parent.
  EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(child); }));
  EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(grandchild); }));
}

TEST(DefaultExec, CancelStopsARunningProgram) {
  testutil::TempDir tmp;
  const std::string started = tmp.path() + "/started";
  std::stop_source stop;
  // Cancels only once the marker file exists, so the stop hits a running program and not one about
  // to start. The thread is joined before the objects it refers to are destroyed, as they are
  // declared earlier.
  std::jthread canceller([&] {
    if (Eventually([&] { return fs::exists(started); })) stop.request_stop();
  });
  // The echo comes before the touch, so "partial" is already written when the cancel arrives. With
  // exec, the sleep takes the place of the shell.
  ExecSpec spec{.Name = "sh", .Args = {"-c", "echo partial; touch " + started + "; exec sleep 60"}};
  ExecResult r = defaultExec(Context(stop.get_token()), spec);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(Is(*r.Err, ErrContextCanceled())) << r.Err->message();
  // Output written before the kill is still returned along with the error.
  EXPECT_EQ(r.Output, "partial\n");
}

TEST(DefaultExec, EnvironmentFolderAndBothStreams) {
  testutil::TempDir tmp;
  ::setenv("DECK_EXEC_TEST", "inherited", 1);
  // One script checks four things: a replaced variable, an added one, the working folder, and that
  // stderr lands in the same output as stdout. The closing cat would hang until the test is
  // stopped if it inherited an open terminal as input.
  ExecSpec spec{.Name = "sh",
                .Args = {"-c", "echo \"$DECK_EXEC_TEST $DECK_EXTRA\"; pwd; echo oops >&2; cat"},
                .Env = {"DECK_EXEC_TEST=replaced", "DECK_EXTRA=added"},
                .Dir = tmp.path()};
  ExecResult r = defaultExec(Context(), spec);
  ::unsetenv("DECK_EXEC_TEST");
  EXPECT_FALSE(r.Err.has_value()) << r.Err->message();
  // cat sees no standard input and ends at once.
  EXPECT_NE(r.Output.find("replaced added\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find(tmp.path() + "\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("oops\n"), std::string::npos) << r.Output;
}

TEST(DefaultExec, NoControllingTerminal) {
  // Opening /dev/tty fails in a process without a controlling terminal, and the failed redirection
  // makes the shell exit with a non-zero code.
  ExecResult r = defaultExec(Context(), ExecSpec{.Name = "sh", .Args = {"-c", "exec 3</dev/tty"}});
  ASSERT_TRUE(r.Err.has_value());
  // An ExitError shows that the shell itself did start, so the failure comes from the redirection.
  EXPECT_NE(r.Err->As<ExitError>(), nullptr) << r.Err->message();
}

TEST(DefaultExec, StartFailureIsNotAnExitError) {
  ExecResult r = defaultExec(Context(), ExecSpec{.Name = "deck-no-such-program-here"});
  ASSERT_TRUE(r.Err.has_value());
  // No process ran, so there is no exit code to carry.
  EXPECT_EQ(r.Err->As<ExitError>(), nullptr);
  EXPECT_EQ(r.Output, "");
}

TEST(SleepCtx, EndsWithTheContext) {
  std::stop_source stop;
  stop.request_stop();
  const Context cancelled(stop.get_token());
  // Even a zero wait has to notice the cancelled context.
  auto zero = sleepCtx(cancelled, 0ns);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), ErrContextCanceled()));
  // The hour is never waited for: the stop request is already there when the wait begins.
  auto longer = sleepCtx(cancelled, 1h);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(Is(longer.error(), ErrContextCanceled()));

  EXPECT_TRUE(sleepCtx(Context(), 0ns));
  EXPECT_TRUE(sleepCtx(Context(), -1s));
  EXPECT_TRUE(sleepCtx(Context(), 1ms));

  // The deadline after 1 ms comes long before the hour is over, so the result is the deadline
  // error and not a completed sleep.
  auto deadline = sleepCtx(Context().WithTimeout(1ms), 1h);
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(Is(deadline.error(), ErrContextDeadlineExceeded()));
}

TEST(FetchText, LimitStatusAndShortenedURL) {
  // The handler answers by the start of the path: 10 bytes, 11 bytes, or a 404 for anything else.
  ct::TestServer server([](int fd, const ct::Request& req) {
    if (req.target.starts_with("/ten")) return ct::WriteAll(fd, ct::Response(200, "OK", {}, "0123456789"));
    if (req.target.starts_with("/eleven")) return ct::WriteAll(fd, ct::Response(200, "OK", {}, "0123456789A"));
    return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, "no"));
  });
  Deps d = DefaultDeps();
  // A body of exactly the limit is accepted; the next request is one byte over it.
  auto ten = d.FetchText(Context(), server.Url("/ten"), 10);
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(*ten, "0123456789");

  auto eleven = d.FetchText(Context(), server.Url("/eleven?sig=secret"), 10);
  ASSERT_FALSE(eleven);
  // The message names the URL without its query, so the signature does not reach the error text.
  EXPECT_EQ(eleven.error().message(), "response too large (" + server.Url("/eleven") + ")");

  auto missing = d.FetchText(Context(), server.Url("/gone?token=secret#frag"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HTTP 404 (" + server.Url("/gone") + ")");

  // Here the '#' comes before the '?'. The cut is made at whichever comes first, so nothing of the
  // fragment remains.
  auto fragment = d.FetchText(Context(), server.Url("/gone#part?x"), 10);
  ASSERT_FALSE(fragment);
  EXPECT_EQ(fragment.error().message(), "HTTP 404 (" + server.Url("/gone") + ")");
}

TEST(DefaultDownload, WritesTheFileAndReportsProgress) {
  testutil::TempDir tmp;
  const std::string body(70000, 'z');
  ct::TestServer server([&](int fd, const ct::Request&) { return ct::WriteAll(fd, ct::Response(200, "OK", {}, body)); });
  std::vector<std::pair<int64_t, int64_t>> seen;
  DownloadHooks hooks;
  hooks.Progress = [&](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  const std::string dest = tmp.path() + "/tool.bin";
  auto r = defaultDownload(Context(), server.Url("/tool.bin"), dest, hooks);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(dest), body);
  ASSERT_FALSE(seen.empty());
  // The last report has to show the complete size, however many reports came before it.
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{70000, 70000}));

  // Without hooks nothing is called and the download still works.
  ASSERT_TRUE(defaultDownload(Context(), server.Url("/tool.bin"), tmp.path() + "/again.bin", {}));
  EXPECT_EQ(Slurp(tmp.path() + "/again.bin"), body);
}

// Takes large downloads in place of the built-in one, as the download engine does.
class FakeEngine final : public downloader::EngineDelegate {
 public:
  // Reports the task id first and progress second, the same order in which the real delegate calls
  // them. It never contacts the server, so the file content proves who wrote it.
  deck::Result<void> Fetch(const Context&, const std::string&, const std::string& dest,
                           const std::function<void(int64_t, int64_t)>& progress,
                           const std::function<void(const std::string&)>& notice) override {
    if (notice) notice("task-7");
    if (progress) progress(5, 10);
    std::ofstream(dest) << "from engine";
    return {};
  }
  bool Ready() override { return true; }
};

TEST(DefaultDownload, TellsTheRouteWhenTheEngineTakesOver) {
  testutil::TempDir tmp;
  // Announces more than the engine threshold; the engine fetches it instead.
  ct::TestServer server([](int fd, const ct::Request&) {
    // Only the header is sent, announcing one byte more than the threshold. That is enough for the
    // downloader to pick the engine, and no large body has to be produced.
    ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(downloader::kEngineThreshold + 1) +
                         "\r\n\r\n");
    return false;
  });
  downloader::SetEngineDelegate(std::make_shared<FakeEngine>());
  std::vector<std::string> routes;
  std::vector<std::pair<int64_t, int64_t>> seen;
  DownloadHooks hooks;
  hooks.Route = [&](const std::string& route, const std::string& task) { routes.push_back(route + " " + task); };
  hooks.Progress = [&](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  auto r = defaultDownload(Context(), server.Url("/big.bin"), tmp.path() + "/big.bin", hooks);
  // Reset before the assertions, since a failing ASSERT leaves the test at once and the fake would
  // stay in place for later tests.
  downloader::SetEngineDelegate(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The delegate passes only the task id; the word "engine" is added by defaultDownload.
  EXPECT_EQ(routes, std::vector<std::string>{"engine task-7"});
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{5, 10}}));
  EXPECT_EQ(Slurp(tmp.path() + "/big.bin"), "from engine");
}

TEST(SafeName, Table) {
  EXPECT_EQ(safeName("claude"), "claude");
  EXPECT_EQ(safeName("my tool.v2"), "my_tool_v2");
  // Two characters of three bytes each give two underscores, not six.
  EXPECT_EQ(safeName("工具"), "__");
  EXPECT_EQ(safeName(""), "tool");
  // Dots and slashes are replaced, so a tool name cannot lead out of the installers folder.
  EXPECT_EQ(safeName("../x"), "___x");
  EXPECT_EQ(safeName("A-Z_09"), "A-Z_09");
}

// Points the install cache at a private folder.
class RunFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Both variables point into the temporary folder, so the real cache of whoever runs the tests
    // is not touched.
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"LOCALAPPDATA", tmp_.path()}, {"HOME", tmp_.path()}})));
    installers_ = tmp_.path() + "/kavra-deck/cache/installers";
  }
  void TearDown() override { env_.reset(); }

  // Sets access and modification time to the same moment in the past, in whole seconds. The sweep
  // judges by the modification time.
  static void Age(const std::string& path, std::chrono::hours age) {
    const auto t = std::chrono::system_clock::now() - age;
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
  }

  testutil::TempDir tmp_;
  std::optional<EnvLookupRestore> env_;
  std::string installers_;
};

TEST_F(RunFolders, InstallersDirIsInTheCache) {
  auto dir = installersDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, installers_);
}

TEST_F(RunFolders, EachRunGetsItsOwnPrivateFolder) {
  auto a = defaultRunDir("my tool");
  auto b = defaultRunDir("my tool");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The space in the tool name has become '_' in the folder that both runs share.
  EXPECT_EQ(fs::path(*a).parent_path(), fs::path(installers_ + "/my_tool"));
  EXPECT_EQ(fs::path(*a).parent_path(), fs::path(*b).parent_path());
  const std::string pid = "-" + std::to_string(::getpid()) + "-";
  const std::string name_a = fs::path(*a).filename(), name_b = fs::path(*b).filename();
  ASSERT_NE(name_a.find(pid), std::string::npos) << name_a;
  // YYYYMMDD-HHMMSS first.
  ASSERT_GT(name_a.size(), 15u);
  // Position 8 holds the hyphen between date and time; the other 14 positions are digits.
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_TRUE(i == 8 ? name_a[i] == '-' : std::isdigit(static_cast<unsigned char>(name_a[i]))) << name_a;
  }
  EXPECT_EQ(name_a.substr(15, pid.size()), pid);
  const long n_a = std::stol(name_a.substr(name_a.rfind('-') + 1));
  const long n_b = std::stol(name_b.substr(name_b.rfind('-') + 1));
  // Nothing else asks for a run folder between the two calls, so the numbers are consecutive.
  EXPECT_EQ(n_b, n_a + 1);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The tool folder, created on the way, must be just as private as the run folder inside it.
  ASSERT_EQ(::stat((installers_ + "/my_tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunFolders, SweepRemovesOldRunsAndEmptyToolFolders) {
  // Both run names carry the same stamp, so only the modification times set below can make the
  // difference.
  const std::string old_run = installers_ + "/old-tool/20260101-000000-1-1";
  const std::string fresh_run = installers_ + "/kept-tool/20260101-000000-1-2";
  const std::string stray_file = installers_ + "/kept-tool/notes.txt";
  ASSERT_TRUE(MkdirAll(old_run + "/nested"));
  std::ofstream(old_run + "/nested/setup.exe") << "x";
  ASSERT_TRUE(MkdirAll(fresh_run));
  std::ofstream(stray_file) << "keep";
  // The ages are set last because creating something in a folder renews its modification time.
  // With a limit of 24 hours, 25 is removed and 23 stays.
  Age(old_run, std::chrono::hours(25));
  Age(fresh_run, std::chrono::hours(23));
  // Much older than the limit, but a plain file: the sweep must neither delete it nor the folder
  // that holds it.
  Age(stray_file, std::chrono::hours(100));

  EXPECT_EQ(SweepStaleInstallers(24h), 1);
  EXPECT_FALSE(fs::exists(old_run));
  EXPECT_FALSE(fs::exists(installers_ + "/old-tool"));
  EXPECT_TRUE(fs::exists(fresh_run));
  EXPECT_TRUE(fs::exists(stray_file));
}

TEST_F(RunFolders, SweepWithoutInstallersFolderIsZero) { EXPECT_EQ(SweepStaleInstallers(24h), 0); }

}  // namespace
}  // namespace deck::installplan
