#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace deck::platform::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// State letter and parent from /proc/<pid>/stat; state 0 when there is no such process.
struct ProcInfo {
  char state = 0;
  pid_t ppid = 0;
};
ProcInfo Proc(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return {};
  ProcInfo info;
  info.state = stat[close + 2];
  info.ppid = std::atoi(stat.c_str() + close + 4);
  return info;
}

// Dead, or a zombie whose parent (init, maybe one that never reaps) has not collected it yet.
bool IsGone(pid_t pid) {
  if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
  char s = Proc(pid).state;
  return s == 0 || s == 'Z' || s == 'X';
}

bool IsReaped(pid_t pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string WriteFile(const std::string& name, const std::string& body, fs::perms mode) {
    std::string path = Path(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << body;
    fs::permissions(path, mode);
    return path;
  }

  std::string Script(const std::string& name, const std::string& body) {
    return WriteFile(name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all | fs::perms::group_read);
  }

  Command ScriptCommand(const std::string& body, std::vector<std::string> args = {}) {
    Command c;
    c.path = Script("script" + std::to_string(++scripts_) + ".sh", body);
    c.args = std::move(args);
    return c;
  }

  // Waits for a pid a script wrote to `name` and remembers it for cleanup.
  pid_t WaitPidFile(const std::string& name) {
    std::string path = Path(name);
    pid_t pid = 0;
    PollUntil([&] {
      std::string text = ReadAll(path);
      if (text.empty() || text.back() != '\n') return false;
      pid = std::atoi(text.c_str());
      return true;
    });
    if (pid > 0) strays_.push_back(pid);
    return pid;
  }

  std::string dir_;
  std::vector<pid_t> strays_;
  int scripts_ = 0;
};

TEST_F(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string body;
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = process::Run(ScriptCommand(c.body));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(out->signal, c.signal) << c.body;
    EXPECT_FALSE(out->timed_out);
  }
}

TEST_F(ProcessTest, StdinDeliveredAndStreamsCapturedApart) {
  struct Case {
    std::optional<std::string> stdin_data;
    std::string want_out;
  } cases[] = {
      {std::string("hello\nworld"), "hello\nworld"},
      {std::string(), ""},
      {std::nullopt, ""},  // /dev/null: cat sees EOF at once
  };
  for (const auto& c : cases) {
    Command cmd = ScriptCommand("cat; echo err >&2; echo more >&2");
    cmd.stdin_data = c.stdin_data;
    auto out = process::Run(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_data, c.want_out);
    EXPECT_EQ(out->stderr_data, "err\nmore\n");
    EXPECT_EQ(out->exit_code, 0);
  }
}

TEST_F(ProcessTest, MergedStreamsKeepTheOrderWritten) {
  Command cmd = ScriptCommand("echo one; echo two >&2; echo three; echo four >&2; exit 3");
  cmd.merge_stderr = true;
  auto out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_data, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(out->stderr_data, "");
  EXPECT_EQ(out->exit_code, 3);
}

TEST_F(ProcessTest, OutputCapKeepsFirstBytesAndChildFinishes) {
  // Far more than a pipe buffer: a runner that stopped reading would block the child.
  Command cmd = ScriptCommand("seq 1 40000; echo done >&2; exit 4");
  cmd.max_output = 1000;
  auto out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string want;
  for (int i = 1; want.size() < 1000; ++i) want += std::to_string(i) + "\n";
  want.resize(1000);
  EXPECT_EQ(out->stdout_data, want);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_data, "done\n");
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_EQ(out->exit_code, 4);
}

TEST_F(ProcessTest, LookPath) {
  const auto exec = fs::perms::owner_all;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  std::string a = Path("a"), b = Path("b");
  WriteFile("a/both", "#!/bin/sh\n", plain);
  std::string b_both = WriteFile("b/both", "#!/bin/sh\n", exec);
  std::string b_only = WriteFile("b/only", "#!/bin/sh\n", exec);
  fs::create_directories(Path("a/dirname"));
  WriteFile("rel/only_rel", "#!/bin/sh\n", exec);
  WriteFile("only_dot", "#!/bin/sh\n", exec);
  ScopedEnv path("PATH", "rel::.:" + a + ":" + b + "/");
  ScopedCwd cwd(dir_);  // the relative entries would find only_rel and only_dot here

  struct Case {
    std::string name;
    std::string want;  // resolved path, or the error text
    bool ok;
  } cases[] = {
      {"only", b_only, true},
      {"both", b_both, true},  // the non-executable one earlier on PATH is skipped
      {"dirname", R"(process: exec "dirname": executable file not found in $PATH)", false},
      {"only_rel", R"(process: exec "only_rel": executable file not found in $PATH)", false},
      {"only_dot", R"(process: exec "only_dot": executable file not found in $PATH)", false},
      {"nosuch", R"(process: exec "nosuch": executable file not found in $PATH)", false},
      {"", R"(process: exec "": executable file not found in $PATH)", false},
      {b_only, b_only, true},
      {a + "/both", "process: exec \"" + a + "/both\": permission denied", false},
      {a + "/missing", "process: exec \"" + a + "/missing\": no such file or directory", false},
  };
  for (const auto& c : cases) {
    auto got = LookPath(c.name);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " -> " << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  EXPECT_TRUE(LookPath("nosuch").error().Is(ErrNotFound()));

  // Run resolves the same way.
  Command cmd;
  cmd.path = "only";
  auto out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  cmd.path = "nosuch";
  auto missing = process::Run(cmd);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
}

// Failures after fork come back through the report pipe as errors, never as exit code 127.
TEST_F(ProcessTest, StartFailuresAreErrors) {
  std::string garbage =
      WriteFile("garbage", std::string("\x01\x02\x03 not a program\n"), fs::perms::owner_all);
  std::string no_interp = WriteFile("nointerp", "#!/nonexistent/interp\n", fs::perms::owner_all);
  std::string plain = WriteFile("plain", "#!/bin/sh\n", fs::perms::owner_read);
  struct Case {
    std::string path;
    std::string dir;
    std::string want;
  } cases[] = {
      {garbage, "", "process: exec \"" + garbage + "\": exec format error"},
      {no_interp, "", "process: exec \"" + no_interp + "\": no such file or directory"},
      {plain, "", "process: exec \"" + plain + "\": permission denied"},
      {"/bin/sh", Path("nodir"), "process: chdir \"" + Path("nodir") + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.path = c.path;
    cmd.dir = c.dir;
    auto out = process::Run(cmd);
    ASSERT_FALSE(out.has_value()) << c.path << " exit " << out->exit_code;
    EXPECT_EQ(out.error().message(), c.want);
    for (bool job : {false, true}) {
      StartOptions opts;
      opts.job = job;
      auto child = Child::Start(cmd, opts);
      ASSERT_FALSE(child.has_value()) << c.path << " job=" << job;
      EXPECT_EQ(child.error().message(), c.want);
    }
  }
}

TEST_F(ProcessTest, WorkingDirAndEnvironment) {
  fs::create_directories(Path("sub"));
  Script("sub/here.sh",
         "pwd; echo \"FOO=$FOO\"; echo \"HOME=${HOME-unset}\"; echo \"MARK=${DECK_TEST_MARK-unset}\"");
  ScopedEnv mark("DECK_TEST_MARK", "inherited");
  std::string sub = fs::canonical(Path("sub")).string();

  Command cmd;
  cmd.path = "./here.sh";  // relative to dir
  cmd.dir = Path("sub");
  cmd.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  auto out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_data, sub + "\nFOO=bar\nHOME=unset\nMARK=unset\n");

  cmd.env.reset();
  out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_data, sub + "\nFOO=" + (std::getenv("FOO") ? std::getenv("FOO") : "") +
                                  "\nHOME=" + (std::getenv("HOME") ? std::getenv("HOME") : "unset") +
                                  "\nMARK=inherited\n");
}

TEST_F(ProcessTest, OwnGroupOrOwnSession) {
  const std::string us = std::to_string(getsid(0));
  for (bool new_session : {false, true}) {
    // pid, pgrp and session of the script itself.
    Command cmd = ScriptCommand("set -- $(sed 's/.*) //' /proc/$$/stat); echo \"$$ $3 $4\"");
    cmd.new_session = new_session;
    auto out = process::Run(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    std::istringstream fields(out->stdout_data);
    std::string pid, pgrp, sid;
    fields >> pid >> pgrp >> sid;
    EXPECT_EQ(pgrp, pid) << out->stdout_data;
    EXPECT_EQ(sid, new_session ? pid : us) << out->stdout_data;
  }
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroup) {
  struct Case {
    std::string body;
    std::chrono::milliseconds grace;
    int exit_code;
    int signal;
  } cases[] = {
      {"sleep 1000 & echo $! > \"$1\"; wait", 0ms, -1, SIGKILL},
      // SIGTERM first: the script's trap runs and its exit code is kept.
      {"trap 'exit 7' TERM; sleep 1000 & echo $! > \"$1\"; wait", 10s, 7, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pidfile = "grandchild" + std::to_string(++n);
    Command cmd = ScriptCommand(c.body, {Path(pidfile)});
    cmd.timeout = 1s;
    cmd.kill_grace = c.grace;
    auto out = process::Run(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->canceled);
    EXPECT_EQ(out->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(out->signal, c.signal) << c.body;
    pid_t grandchild = WaitPidFile(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(PollUntil([&] { return IsGone(grandchild); })) << "grandchild " << grandchild << " survived";
  }
}

TEST_F(ProcessTest, CancelKillsTheGroup) {
  std::stop_source stop;
  Command cmd = ScriptCommand("sleep 1000 & echo $! > \"$1\"; wait", {Path("pid")});
  cmd.cancel = stop.get_token();
  auto run = std::async(std::launch::async, [&] { return process::Run(cmd); });
  pid_t grandchild = WaitPidFile("pid");
  ASSERT_GT(grandchild, 0);
  stop.request_stop();
  auto ready = run.wait_for(30s);
  if (ready != std::future_status::ready) ::kill(grandchild, SIGKILL);  // let Run finish
  ASSERT_EQ(ready, std::future_status::ready);
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->canceled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return IsGone(grandchild); }));

  // Already canceled: nothing starts.
  Command late = ScriptCommand("echo ran > \"$1\"", {Path("ran")});
  late.cancel = stop.get_token();
  out = process::Run(late);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->canceled);
  EXPECT_FALSE(fs::exists(Path("ran")));
}

TEST_F(ProcessTest, GrandchildHoldingStdoutDoesNotHangRun) {
  Command cmd = ScriptCommand("sleep 1000 & echo $! > \"$1\"; echo out; exit 2", {Path("pid")});
  cmd.wait_delay = 100ms;
  auto run = std::async(std::launch::async, [&] { return process::Run(cmd); });
  auto ready = run.wait_for(30s);
  pid_t grandchild = WaitPidFile("pid");
  if (ready != std::future_status::ready && grandchild > 0) ::kill(grandchild, SIGKILL);  // let Run finish
  ASSERT_EQ(ready, std::future_status::ready) << "Run waited for the grandchild's copy of stdout";
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 2);
  EXPECT_EQ(out->stdout_data, "out\n");
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->io_cut_short);
  EXPECT_GT(grandchild, 0);

  // Pipes that close with the child: nothing was cut.
  auto plain = process::Run(ScriptCommand("echo out; exit 2", {}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->io_cut_short);
}

TEST_F(ProcessTest, ParallelRuns) {
  std::string script = Script("echo.sh", "read x; echo \"got $x\"; exit $(($x % 7))");
  constexpr int kRuns = 20;
  std::vector<Result<Output>> results(kRuns, Fail(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      Command cmd;
      cmd.path = script;
      cmd.stdin_data = std::to_string(i) + "\n";
      results[static_cast<std::size_t>(i)] = process::Run(cmd);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    EXPECT_EQ(r->stdout_data, "got " + std::to_string(i) + "\n");
    EXPECT_EQ(r->exit_code, i % 7);
  }
}

std::string ReadLine(Child& child) {
  std::string line;
  char c;
  while (true) {
    auto n = child.ReadStdout(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

std::string ReadToEnd(Child& child) {
  std::string all;
  char buf[256];
  while (true) {
    auto n = child.ReadStdout(buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  return all;
}

TEST_F(ProcessTest, ChildPipes) {
  for (bool job : {false, true}) {
    StartOptions opts;
    opts.stdin_pipe = true;
    opts.stdout_to = Stdio::Pipe();
    opts.job = job;
    Command cmd;
    cmd.path = "/bin/cat";
    auto child = Child::Start(cmd, opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto& c = **child;
    EXPECT_GT(c.pid(), 0);
    EXPECT_EQ(c.pgid(), c.pid());
    EXPECT_EQ(getpgid(c.pid()), c.pid());
    // A job's program is the watchdog's child, and the watchdog ours.
    const pid_t parent = Proc(c.pid()).ppid;
    EXPECT_EQ(parent == getpid(), !job) << "job=" << job;
    if (job) {
      EXPECT_EQ(Proc(parent).ppid, getpid());
    }
    ASSERT_TRUE(c.WriteStdin("abc\n").has_value());
    c.CloseStdin();
    // End of file once the program closed it: the watchdog holds no copy.
    EXPECT_EQ(ReadToEnd(c), "abc\n") << "job=" << job;
    auto st = c.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->exit_code, 0);
    EXPECT_EQ(st->String(), "exit status 0");
  }
}

// A child that stopped reading gives an error, not a SIGPIPE that kills us.
TEST_F(ProcessTest, WritingToAChildThatLeftIsAnError) {
  StartOptions opts;
  opts.stdin_pipe = true;
  Command cmd = ScriptCommand("exit 0");
  auto child = Child::Start(cmd, opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE((*child)->Wait().has_value());
  auto w = (*child)->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "process: write stdin: broken pipe");
}

TEST_F(ProcessTest, ChildOutputAppendsToFile) {
  StartOptions opts;
  opts.stdout_to = Stdio::File(Path("log"));
  opts.stderr_to = Stdio::File(Path("log"));
  for (int i = 0; i < 2; ++i) {
    auto child = Child::Start(ScriptCommand("echo out; echo err >&2"), opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE((*child)->Wait().has_value());
  }
  EXPECT_EQ(ReadAll(Path("log")), "out\nerr\nout\nerr\n");
  EXPECT_EQ(fs::status(Path("log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// stderr sharing the stdout pipe: one stream, in the order the child wrote it.
TEST_F(ProcessTest, StderrIntoTheStdoutPipeKeepsTheOrderWritten) {
  StartOptions opts;
  opts.stdout_to = Stdio::Pipe();
  opts.stderr_to = Stdio::Stdout();
  auto child = Child::Start(ScriptCommand("echo 1; echo 2 >&2; echo 3; echo 4 >&2"), opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ((*child)->stderr_fd(), -1);
  EXPECT_EQ(ReadToEnd(**child), "1\n2\n3\n4\n");
  ASSERT_TRUE((*child)->Wait().has_value());

  StartOptions wrong;
  wrong.stdout_to = Stdio::Stdout();
  auto refused = Child::Start(ScriptCommand("exit 0"), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "process: only stderr can go where stdout goes");
}

// A signal to the group reaches what the child started as well.
TEST_F(ProcessTest, SignalTreeReachesTheWholeGroup) {
  for (bool job : {false, true}) {
    StartOptions opts;
    opts.stdout_to = Stdio::Pipe();
    opts.job = job;
    auto child = Child::Start(ScriptCommand("sleep 1000 & echo $!; wait"), opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    pid_t grandchild = std::atoi(ReadLine(**child).c_str());
    ASSERT_GT(grandchild, 0);
    strays_.push_back(grandchild);
    (*child)->SignalTree(SIGTERM);
    auto st = (*child)->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGTERM) << "job=" << job;
    EXPECT_TRUE(PollUntil([&] { return IsGone(grandchild); })) << "job=" << job;
    // Once the group is gone a further signal is no error.
    (*child)->SignalTree(SIGTERM);
  }
}

TEST_F(ProcessTest, ChildWaitForAndTryWait) {
  for (bool job : {false, true}) {
    StartOptions opts;
    opts.stdin_pipe = true;
    opts.job = job;
    auto child = Child::Start(ScriptCommand("read x; exit 5"), opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto& c = **child;
    EXPECT_FALSE(c.TryWait().has_value());
    EXPECT_FALSE(c.WaitFor(20ms).has_value());
    // Waiters that are already waiting when it ends all see its status.
    std::vector<std::future<Result<ExitStatus>>> early;
    for (int i = 0; i < 3; ++i) early.push_back(std::async(std::launch::async, [&] { return c.Wait(); }));
    c.CloseStdin();
    auto st = c.WaitFor(30s);
    ASSERT_TRUE(st.has_value()) << "job=" << job;
    EXPECT_EQ(st->exit_code, 5);
    auto again = std::async(std::launch::async, [&] { return c.Wait(); });
    EXPECT_EQ(c.TryWait()->exit_code, 5);
    EXPECT_EQ(again.get()->exit_code, 5);
    for (auto& f : early) EXPECT_EQ(f.get()->exit_code, 5) << "job=" << job;
  }
}

TEST_F(ProcessTest, ChildTerminate) {
  struct Case {
    std::string body;
    std::chrono::milliseconds grace;
    int exit_code;
    int signal;
    std::string text;
  } cases[] = {
      {"trap 'exit 5' TERM; echo ready; sleep 1000 & wait", 30s, 5, 0, "exit status 5"},
      {"trap '' TERM; echo ready; sleep 1000 & wait", 100ms, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    for (bool job : {false, true}) {
      StartOptions opts;
      opts.stdout_to = Stdio::Pipe();
      opts.job = job;
      auto child = Child::Start(ScriptCommand(c.body), opts);
      ASSERT_TRUE(child.has_value()) << child.error().message();
      ASSERT_EQ(ReadLine(**child), "ready");  // the trap is in place
      auto st = (*child)->Terminate(c.grace);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(st->exit_code, c.exit_code) << c.body << " job=" << job;
      EXPECT_EQ(st->signal, c.signal) << c.body << " job=" << job;
      EXPECT_EQ(st->String(), c.text);
    }
  }
}

TEST_F(ProcessTest, ChildKillTreeAndDestructor) {
  for (bool job : {false, true}) {
    for (bool by_destructor : {false, true}) {
      StartOptions opts;
      opts.stdout_to = Stdio::Pipe();
      opts.job = job;
      auto child = Child::Start(ScriptCommand("sleep 1000 & echo $!; wait"), opts);
      ASSERT_TRUE(child.has_value()) << child.error().message();
      pid_t pid = (*child)->pid();
      pid_t grandchild = std::atoi(ReadLine(**child).c_str());
      ASSERT_GT(grandchild, 0);
      strays_.push_back(grandchild);
      if (by_destructor) {
        child->reset();
        // A job's program is reaped by its watchdog, which is gone once the object is.
        if (job) {
          EXPECT_TRUE(IsGone(pid));
        } else {
          EXPECT_TRUE(IsReaped(pid));
        }
      } else {
        (*child)->KillTree();
        auto st = (*child)->Wait();
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->signal, SIGKILL);
      }
      EXPECT_TRUE(PollUntil([&] { return IsGone(grandchild); })) << "job=" << job << " by_destructor=" << by_destructor;
    }
  }
}

// What leaves the process group (its own session here) still belongs to a
// job and ends with it; a group kill alone would miss it.
TEST_F(ProcessTest, JobEndsDescendantsThatLeftTheGroup) {
  enum class How { kKillTree, kDestructor, kTerminate };
  for (How how : {How::kKillTree, How::kDestructor, How::kTerminate}) {
    StartOptions opts;
    opts.stdout_to = Stdio::Pipe();
    opts.job = true;
    // A grandchild in a session of its own, and one of its children in turn.
    auto child = Child::Start(
        ScriptCommand("setsid sh -c 'sleep 1000 & echo $$ $!; wait' & sleep 1000 & wait"), opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    std::istringstream ids(ReadLine(**child));
    pid_t escaped = 0, its_child = 0;
    ids >> escaped >> its_child;
    ASSERT_GT(escaped, 0);
    ASSERT_GT(its_child, 0);
    strays_.push_back(escaped);
    strays_.push_back(its_child);
    ASSERT_NE(getpgid(escaped), (*child)->pgid());
    const int where = static_cast<int>(how);
    switch (how) {
      case How::kKillTree:
        (*child)->KillTree();
        break;
      case How::kDestructor:
        child->reset();
        break;
      case How::kTerminate:
        ASSERT_TRUE((*child)->Terminate(100ms).has_value());
        break;
    }
    EXPECT_TRUE(PollUntil([&] { return IsGone(escaped) && IsGone(its_child); })) << "how=" << where;
    if (how != How::kDestructor) {
      auto st = (*child)->Wait();
      ASSERT_TRUE(st.has_value());
      EXPECT_NE(st->signal, 0) << "how=" << where;
    }
  }
}

// A program that ends by itself is reported at once even while what it left
// behind runs on inside the job, until the job is ended.
TEST_F(ProcessTest, JobReportsTheProgramsEndWhileItsTreeRuns) {
  StartOptions opts;
  opts.stdout_to = Stdio::Pipe();
  opts.job = true;
  auto child = Child::Start(ScriptCommand("setsid sleep 1000 >/dev/null & echo $!; exit 4"), opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  pid_t left = std::atoi(ReadLine(**child).c_str());
  ASSERT_GT(left, 0);
  strays_.push_back(left);
  auto st = (*child)->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 4);
  EXPECT_FALSE(IsGone(left));
  child->reset();
  EXPECT_TRUE(PollUntil([&] { return IsGone(left); }));
}

TEST_F(ProcessTest, ReleasedChildOutlivesItsObjectAndIsReaped) {
  for (bool job : {false, true}) {
    Command cmd;
    cmd.path = "/bin/sleep";
    cmd.args = {"1000"};
    StartOptions opts;
    opts.job = job;
    auto child = Child::Start(cmd, opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    pid_t pid = (*child)->pid();
    const pid_t parent = Proc(pid).ppid;
    strays_.push_back(pid);
    (*child)->Release();
    child->reset();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_NE(Proc(pid).state, 'Z') << "job=" << job;
    ::kill(pid, SIGKILL);
    // Released from a job, the watchdog leaves once the program ended and is reaped too.
    EXPECT_TRUE(PollUntil([&] { return IsReaped(pid) && (!job || IsReaped(parent)); }))
        << "released child or watchdog left as a zombie, job=" << job;
  }
}

// The death signal follows the forking thread, so a child started from a thread
// that then ends must keep running.
TEST_F(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  for (bool job : {false, true}) {
    std::unique_ptr<Child> child;
    std::thread([&] {
      StartOptions opts;
      opts.stdin_pipe = true;
      opts.stdout_to = Stdio::Pipe();
      opts.job = job;
      auto started = Child::Start(ScriptCommand("read x; echo \"pong $x\""), opts);
      if (started) child = std::move(*started);
    }).join();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WriteStdin("ping\n").has_value());
    EXPECT_EQ(ReadLine(*child), "pong ping") << "job=" << job;
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->exit_code, 0);
  }
}

// ---- helper processes: this test binary run again with one disabled test selected ----

const char* HelperDir() { return std::getenv("DECK_PROCESS_HELPER_DIR"); }

Command HelperCommand(const std::string& name, const std::string& dir) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  Command c;
  c.path = std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
  c.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=ProcessHelper.DISABLED_" + name};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("DECK_PROCESS_HELPER_DIR=" + dir);
  c.env = std::move(env);
  return c;
}

// Starts a supervised and a detached child, reports their pids, then waits to be killed.
TEST(ProcessHelper, DISABLED_SuperviseThenHang) {
  const char* dir = HelperDir();
  if (!dir) GTEST_SKIP() << "helper for ProcessTest.DeathSignal";
  Command sleep;
  sleep.path = "/bin/sleep";
  sleep.args = {"1000"};
  auto child = Child::Start(sleep);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto detached = StartDetached(sleep);
  ASSERT_TRUE(detached.has_value()) << detached.error().message();
  std::string tmp = std::string(dir) + "/pids.tmp";
  std::ofstream(tmp) << (*child)->pid() << " " << *detached << "\n";
  fs::rename(tmp, std::string(dir) + "/pids");
  for (;;) pause();
}

TEST_F(ProcessTest, DeathSignalAndDetached) {
  StartOptions opts;
  opts.stdout_to = Stdio::File(Path("helper.log"));
  opts.stderr_to = Stdio::File(Path("helper.log"));
  auto helper = Child::Start(HelperCommand("SuperviseThenHang", dir_), opts);
  ASSERT_TRUE(helper.has_value()) << helper.error().message();
  pid_t supervised = 0, detached = 0;
  ASSERT_TRUE(PollUntil([&] { return fs::exists(Path("pids")); }, 60s)) << ReadAll(Path("helper.log"));
  std::istringstream(ReadAll(Path("pids"))) >> supervised >> detached;
  ASSERT_GT(supervised, 0);
  ASSERT_GT(detached, 0);
  strays_.push_back(supervised);
  strays_.push_back(detached);

  const pid_t hp = (*helper)->pid();
  EXPECT_NE(getsid(detached), getsid(hp));
  EXPECT_NE(getsid(detached), getsid(0));
  EXPECT_NE(getpgid(detached), getpgid(hp));
  EXPECT_NE(getpgid(detached), getpgid(0));
  EXPECT_NE(getpgid(supervised), getpgid(hp));

  (*helper)->KillTree();
  auto st = (*helper)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return IsGone(supervised); })) << "supervised child outlived its parent";
  EXPECT_EQ(::kill(detached, 0), 0) << "detached child died with its starter";
  EXPECT_NE(Proc(detached).state, 'Z');
}

// Starts a job whose program leaves a grandchild in a session of its own,
// reports both pids, then waits to be killed.
TEST(ProcessHelper, DISABLED_JobThenHang) {
  const char* dir = HelperDir();
  if (!dir) GTEST_SKIP() << "helper for ProcessTest.JobEndsWithTheProgramKilled";
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "setsid sleep 1000 >/dev/null & echo $$ $!; exec sleep 1000"};
  StartOptions opts;
  opts.stdout_to = Stdio::Pipe();
  opts.job = true;
  auto child = Child::Start(cmd, opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string line = ReadLine(**child);
  std::string tmp = std::string(dir) + "/pids.tmp";
  std::ofstream(tmp) << line << "\n";
  fs::rename(tmp, std::string(dir) + "/pids");
  for (;;) pause();
}

TEST_F(ProcessTest, JobEndsWithTheProgramKilled) {
  StartOptions opts;
  opts.stdout_to = Stdio::File(Path("helper.log"));
  opts.stderr_to = Stdio::File(Path("helper.log"));
  auto helper = Child::Start(HelperCommand("JobThenHang", dir_), opts);
  ASSERT_TRUE(helper.has_value()) << helper.error().message();
  pid_t program = 0, escaped = 0;
  ASSERT_TRUE(PollUntil([&] { return fs::exists(Path("pids")); }, 60s)) << ReadAll(Path("helper.log"));
  std::istringstream(ReadAll(Path("pids"))) >> program >> escaped;
  ASSERT_GT(program, 0);
  ASSERT_GT(escaped, 0);
  strays_.push_back(program);
  strays_.push_back(escaped);
  EXPECT_EQ(::kill(program, 0), 0);
  EXPECT_EQ(::kill(escaped, 0), 0);

  ASSERT_TRUE((*helper)->Signal(SIGKILL).has_value());
  auto st = (*helper)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return IsGone(program) && IsGone(escaped); }, 30s))
      << "the job outlived the program that held it";
}

// With the subreaper on: orphans are reaped even behind a managed zombie, and
// managed children keep their statuses.
TEST(ProcessHelper, DISABLED_Subreaper) {
  if (!HelperDir()) GTEST_SKIP() << "helper for ProcessTest.Subreaper";
  ASSERT_TRUE(EnableSubreaper().has_value());

  Command seven;
  seven.path = "/bin/sh";
  seven.args = {"-c", "exit 7"};
  auto zombie = Child::Start(seven);
  ASSERT_TRUE(zombie.has_value()) << zombie.error().message();
  auto st = (*zombie)->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->exit_code, 7);

  Command orphan_maker;
  orphan_maker.path = "/bin/sh";
  orphan_maker.args = {"-c", "sleep 1000 >/dev/null 2>&1 & echo $!"};
  auto out = process::Run(orphan_maker);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  pid_t orphan = std::atoi(out->stdout_data.c_str());
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(PollUntil([&] { return Proc(orphan).ppid == getpid(); })) << "orphan did not reparent to us";
  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return IsReaped(orphan); })) << "orphan left as a zombie";

  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*zombie)->pid()), &info, WEXITED | WNOWAIT | WNOHANG), 0)
      << "the reaper took a managed child";
  EXPECT_EQ(info.si_pid, (*zombie)->pid());
  EXPECT_EQ(info.si_status, 7);

  std::vector<std::future<Result<Output>>> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      Command c;
      c.path = "/bin/sh";
      c.args = {"-c", "exit $1", "sh", std::to_string(i % 7)};
      return process::Run(c);
    }));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, i % 7);
  }
}

TEST_F(ProcessTest, Subreaper) {
  Command cmd = HelperCommand("Subreaper", dir_);
  cmd.timeout = 120s;
  auto out = process::Run(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
  EXPECT_NE(out->stdout_data.find("[       OK ] ProcessHelper.DISABLED_Subreaper"), std::string::npos)
      << out->stdout_data;
}

}  // namespace
}  // namespace deck::platform::process
