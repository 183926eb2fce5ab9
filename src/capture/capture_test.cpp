/*
 * Exercises the capture code against temporary folders, with the grab, clock and opener replaced
 * by functions of the test. The fixture saves these three hooks, fixes the clock at one moment so
 * that file names can be predicted, and puts the hooks back afterwards. A second fixture builds on
 * it to run the PowerShell path through a shell script placed first on PATH, changing environment
 * variables that it restores. No real screen is grabbed and no file manager is opened.
 */
#include "capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::capture {
namespace {

namespace fs = std::filesystem;

// Pictures are recognised by name alone, so any content will do. The default is three bytes long,
// which the listing test relies on when it checks the size.
void writeFile(const std::string& path, std::string_view data = "png") {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets access and modification time to a whole second, so the order of files does not depend on
// how fast they were written.
void setMtime(const std::string& path, int64_t unix_sec) {
  struct timespec ts[2] = {{unix_sec, 0}, {unix_sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Joins kind and message so that a case can be compared as one string. The cause is left out; an
// error without a record is marked "plain".
std::string kindAndMsg(const deck::Error& e) {
  const CaptureError* c = e.As<CaptureError>();
  return c ? c->Kind + "|" + c->Msg : "plain|" + e.message();
}

// Puts the hooks back after each test.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grab_ = grabScreen;
    clock_ = clockNow;
    opener_ = runOpener;
    // With the clock standing still, captures in one test share a stamp and must be told apart by
    // number.
    clockNow = [] { return Time::FromUnix(1700000000).Local(); };
  }
  void TearDown() override {
    grabScreen = grab_;
    clockNow = clock_;
    runOpener = opener_;
  }
  // Worked out in local time like the real name, so the tests pass in any time zone.
  std::string stampName() const {
    CivilTime c = Time::FromUnix(1700000000).Local().Civil();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
  }
  testutil::TempDir tmp_;
  GrabFunc grab_;
  std::function<Time()> clock_;
  OpenerFunc opener_;
};

TEST_F(CaptureTest, NextPathNumbersTakenNamesAndGivesUp) {
  const std::string dir = tmp_.path();
  const std::string base = stampName();
  EXPECT_EQ(*nextPath(dir, clockNow()), dir + "/" + base + ".png");
  writeFile(dir + "/" + base + ".png");
  EXPECT_EQ(*nextPath(dir, clockNow()), dir + "/" + base + "-2.png");
  // A dangling link is a taken name too (probes do not follow links).
  fs::create_symlink(dir + "/nowhere", dir + "/" + base + "-2.png");
  EXPECT_EQ(*nextPath(dir, clockNow()), dir + "/" + base + "-3.png");
  // The bare name and "-2" are already taken, so this fills the rest up to "-1001". The probes end
  // at "-1000", and none of them finds a free name.
  for (int n = 3; n <= kMaxNameProbes + 1; ++n) writeFile(dir + "/" + base + "-" + std::to_string(n) + ".png");
  auto r = nextPath(dir, clockNow());
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorKind(r.error()), "capture-failed");
}

TEST_F(CaptureTest, ScreenshotOutcomes) {
  const std::string dir = tmp_.path() + "/shots";
  // The blank folder is reported before the grab is looked at.
  EXPECT_EQ(kindAndMsg(Screenshot(Context(), "  ").error()), "capture-failed|没有指定截图保存目录");

  // Assigning nullptr empties the function, the same state as on a platform without a grab.
  grabScreen = nullptr;
  EXPECT_EQ(kindAndMsg(Screenshot(Context(), dir).error()), "unsupported|当前系统不支持截屏");

  // Two captures within one second: the second gets -2.
  grabScreen = [](const Context&, const std::string& p) -> Result<void> {
    writeFile(p, "image");
    return {};
  };
  auto first = Screenshot(Context(), dir);
  auto second = Screenshot(Context(), dir);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, dir + "/" + stampName() + "-2.png");

  struct Case {
    const char* name;
    GrabFunc grab;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty file",
       [](const Context&, const std::string& p) -> Result<void> {
         // The grab claims success here, so only the size check can catch the empty file.
         writeFile(p, "");
         return {};
       },
       "capture-failed|截屏得到的是空文件"},
      {"plain failure",
       [](const Context&, const std::string& p) -> Result<void> {
         // Leaves half a picture behind, which Screenshot has to remove.
         writeFile(p, "half");
         return Fail("boom");
       },
       "capture-failed|截屏没有成功"},
      {"kind kept",
       [](const Context&, const std::string&) -> Result<void> { return Fail(NewError(kUnsupported, "no")); },
       "unsupported|no"},
      {"no file", [](const Context&, const std::string&) -> Result<void> { return {}; },
       "capture-failed|截屏后没有找到图片文件"},
      {"deadline",
       [](const Context& ctx, const std::string&) -> Result<void> {
         // Waits for the deadline, but for at most 2000 rounds of 5 ms, about 10 seconds, so a
         // context that never ends cannot hang the test. The error given afterwards is unrelated
         // on purpose: the timeout message has to come from the context.
         for (int i = 0; i < 2000 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         return Fail("killed");
       },
       "capture-failed|截屏超时(超过 10 秒)"},
  };
  // Nobody requests a stop on this source, so the deadline alone can end the context.
  std::stop_source never;
  for (const auto& c : cases) {
    grabScreen = c.grab;
    // The caller's 200 ms are shorter than the 10 seconds Screenshot sets itself, and the shorter
    // limit has to win.
    Context ctx = Context(never.get_token()).WithTimeout(std::chrono::milliseconds(200));
    auto r = Screenshot(ctx, dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindAndMsg(r.error()), c.want) << c.name;
    // Nothing is left behind: only the two good captures stay.
    EXPECT_EQ(pngs(dir)->size(), 2u) << c.name;
  }
}

TEST_F(CaptureTest, ListingOrderAndPruning) {
  const std::string dir = tmp_.path();
  writeFile(dir + "/a.png");
  // The capital extension must be accepted, while the folder named like a picture below must not.
  writeFile(dir + "/b.PNG");
  writeFile(dir + "/c.png");
  writeFile(dir + "/notes.txt");
  writeFile(dir + "/.gitignore");
  fs::create_directory(dir + "/folder.png");
  // Two files share a time, so their order rests on the path alone.
  setMtime(dir + "/a.png", 1000);
  setMtime(dir + "/b.PNG", 3000);
  setMtime(dir + "/c.png", 1000);
  auto all = pngs(dir);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Newest first; equal times: the greater path first.
  EXPECT_EQ((*all)[0].Path, dir + "/b.PNG");
  EXPECT_EQ((*all)[1].Path, dir + "/c.png");
  EXPECT_EQ((*all)[2].Path, dir + "/a.png");
  EXPECT_EQ((*all)[0].Bytes, 3);
  EXPECT_EQ(List(dir, 2)->size(), 2u);
  // Zero means no limit, not an empty list.
  EXPECT_EQ(List(dir, 0)->size(), 3u);
  EXPECT_TRUE(pngs(dir + "/missing")->empty());

  EXPECT_FALSE(Prune(dir, -1));
  EXPECT_EQ(Prune(dir, -1).error().message(), "keep 不能为负数: -1");
  // Only b.PNG, the newest, stays. The text file survives because pruning sees nothing but what
  // pngs lists.
  auto pr = Prune(dir, 1);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->deleted, 2);
  EXPECT_FALSE(pr->err);
  EXPECT_TRUE(fs::exists(dir + "/b.PNG"));
  EXPECT_FALSE(fs::exists(dir + "/a.png"));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
}

TEST_F(CaptureTest, StageIntoRefusals) {
  const std::string png = tmp_.path() + "/shot.png";
  writeFile(png);
  // Three working folders that must be refused: .kavra is a file in w1 and a link in w2, and in w3
  // the link sits one level further down, at captures.
  const std::string file_kavra = tmp_.path() + "/w1";
  fs::create_directory(file_kavra);
  writeFile(file_kavra + "/.kavra");
  const std::string link_kavra = tmp_.path() + "/w2";
  fs::create_directory(link_kavra);
  fs::create_directory(tmp_.path() + "/elsewhere");
  fs::create_directory_symlink(tmp_.path() + "/elsewhere", link_kavra + "/.kavra");
  const std::string link_captures = tmp_.path() + "/w3";
  fs::create_directories(link_captures + "/.kavra");
  fs::create_directory_symlink(tmp_.path() + "/elsewhere", link_captures + "/.kavra/captures");
  writeFile(tmp_.path() + "/shot.jpg");

  struct Case {
    std::string src, cwd, want;
  };
  // Each case must stop at the check it names. A plain file given as the working folder gets the
  // same message as a missing one, and the source is checked before any folder is made.
  const std::vector<Case> cases = {
      {png, "relative/dir", "capture-failed|工作目录无效"},
      {png, "  ", "capture-failed|工作目录无效"},
      {png, tmp_.path() + "/missing", "capture-failed|工作目录不存在: " + tmp_.path() + "/missing"},
      {png, png, "capture-failed|工作目录不存在: " + png},
      {tmp_.path() + "/shot.jpg", tmp_.path(), "capture-failed|只能复制 .png 截图"},
      {tmp_.path() + "/gone.png", tmp_.path(), "capture-failed|找不到截图 " + tmp_.path() + "/gone.png"},
      {png, file_kavra, "capture-failed|" + file_kavra + "/.kavra 不是普通目录,不写入"},
      {png, link_kavra, "capture-failed|" + link_kavra + "/.kavra 不是普通目录,不写入"},
      {png, link_captures, "capture-failed|" + link_captures + "/.kavra/captures 不是普通目录,不写入"},
  };
  for (const auto& c : cases) {
    auto r = StageInto(c.src, c.cwd);
    ASSERT_FALSE(r) << c.cwd;
    EXPECT_EQ(kindAndMsg(r.error()), c.want) << c.cwd;
  }
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_.path() + "/elsewhere"));
  // A folder named .png is not a regular file.
  fs::create_directory(tmp_.path() + "/dir.png");
  // The name passes the extension check and a folder can be opened for reading, so it is the type
  // check on the descriptor that refuses it.
  EXPECT_EQ(kindAndMsg(StageInto(tmp_.path() + "/dir.png", tmp_.path()).error()),
            "capture-failed|截图不是普通文件 " + tmp_.path() + "/dir.png");
}

TEST_F(CaptureTest, StageIntoCopiesKeepsTenAndIgnoresThemInGit) {
  const std::string work = tmp_.path() + "/work";
  fs::create_directory(work);
  const std::string png = tmp_.path() + "/shot.png";
  writeFile(png, "pixels");
  auto first = StageInto(png, work);
  ASSERT_TRUE(first) << first.error().message();
  const std::string staging = work + "/.kavra/captures";
  // The first copy keeps the name of its source.
  EXPECT_EQ(*first, staging + "/shot.png");
  EXPECT_EQ(*ReadFile(*first), "pixels");
  EXPECT_EQ(*ReadFile(staging + "/.gitignore"), "# Kavra Deck 截图副本,仅供助手读取,不纳入版本控制\n*\n");
  // The same picture again: a fresh name, the first copy untouched.
  auto second = StageInto(png, work);
  ASSERT_TRUE(second);
  // The name is taken now, so the copy gets the stamp of the fixed clock.
  EXPECT_EQ(*second, staging + "/" + stampName() + ".png");

  // An existing .gitignore is left alone; 12 older copies become the 10 newest.
  writeFile(staging + "/.gitignore", "mine\n");
  // These copies get the times 1000 to 1011, so old0 is the oldest of them and old11 the newest.
  for (int i = 0; i < 12; ++i) {
    std::string p = staging + "/old" + std::to_string(i) + ".png";
    writeFile(p);
    setMtime(p, 1000 + i);
  }
  // The two earlier copies are made older than the rest, so they are among the first to be pruned.
  setMtime(*first, 500);
  setMtime(*second, 600);
  const std::string other = tmp_.path() + "/other.png";
  writeFile(other, "x");
  // Fifteen pictures are in the folder once this one is added, and the pruning inside the call
  // removes five: the two early copies and old0 to old2. What stays is other.png with old3 to
  // old11.
  ASSERT_TRUE(StageInto(other, work));
  auto left = pngs(staging);
  ASSERT_EQ(left->size(), 10u);
  std::set<std::string> names;
  for (const auto& s : *left) names.insert(fs::path(s.Path).filename().string());
  EXPECT_TRUE(names.count("other.png"));
  EXPECT_FALSE(names.count("old0.png"));
  EXPECT_FALSE(names.count("old2.png"));
  EXPECT_TRUE(names.count("old3.png"));
  // Neither the copy nor the pruning touches a .gitignore that is already there.
  EXPECT_EQ(*ReadFile(staging + "/.gitignore"), "mine\n");
}

TEST_F(CaptureTest, OpenFolderAndOpeners) {
  // The platform is passed in, so the Windows form with its backslashes can be checked here.
  EXPECT_EQ(openerFor("windows", "C:/Users/a/captures"),
            (std::pair<std::string, std::vector<std::string>>{"explorer", {"C:\\Users\\a\\captures"}}));
  EXPECT_EQ(openerFor("darwin", "/x").first, "open");
  EXPECT_EQ(openerFor("linux", "/x"), (std::pair<std::string, std::vector<std::string>>{"xdg-open", {"/x"}}));

  std::string program;
  std::vector<std::string> args;
  // Records the command instead of starting a file manager.
  runOpener = [&](const std::string& p, const std::vector<std::string>& a) -> Result<void> {
    program = p;
    args = a;
    return {};
  };
  const std::string dir = tmp_.path() + "/caps";
  // The folder does not exist yet; opening has to create it.
  ASSERT_TRUE(OpenFolder(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(program, "xdg-open");
  EXPECT_EQ(args, std::vector<std::string>{dir});
  EXPECT_EQ(OpenFolder(" ").error().message(), "没有指定截图目录");
  // Also replaces the recorder above, which refers to local variables of this test.
  runOpener = [](const std::string&, const std::vector<std::string>&) -> Result<void> { return Fail("no opener"); };
  EXPECT_EQ(OpenFolder(dir).error().message(), "无法打开截图目录 " + dir + ": no opener");
}

TEST(ErrorKind, ReadsKindsAndPlainPrefixes) {
  EXPECT_EQ(ErrorKind(NewError(kCaptureFailed, "x")), "capture-failed");
  EXPECT_EQ(NewError(kCaptureFailed, "x", deck::Error("why")).message(), "capture-failed: x: why");
  // A plain error without a record; its kind is read from the start of the text.
  EXPECT_EQ(ErrorKind(deck::Error("capture-failed: 上一次截屏还没结束,请稍后再试")), "capture-failed");
  EXPECT_EQ(ErrorKind(deck::Error("unsupported: x")), "unsupported");
  EXPECT_EQ(ErrorKind(deck::Error("something else")), "");
  // Wrapped, the kind is still found.
  EXPECT_EQ(ErrorKind(Wrap(NewError(kUnsupported, "x"), "outer")), "unsupported");
}

// The Windows grab as a command line, run here with a stand-in PowerShell on
// PATH that behaves like the real script: it writes the picture to the path
// in DECK_CAPTURE_OUT, or fails with long output.
class WindowsGrabTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    if (const char* p = std::getenv("PATH")) path_ = p;
    if (const char* s = std::getenv("SystemRoot")) root_ = s;
    ::unsetenv("SystemRoot");
    bin_ = tmp_.path() + "/bin";
    fs::create_directory(bin_);
    ::setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    // An empty root_ means that the variable was not set before, so it is not created here.
    if (root_) ::setenv("SystemRoot", root_->c_str(), 1);
    CaptureTest::TearDown();
  }
  // The owner's execute permission is needed to start the script. A later call in the same test
  // replaces the body.
  void fakePowershell(const std::string& body) {
    const std::string p = bin_ + "/powershell.exe";
    writeFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string path_;
  std::optional<std::string> root_;
  std::string bin_;
};

TEST_F(WindowsGrabTest, CommandLineAndPowershellPath) {
  EXPECT_EQ(powershellPath(), "powershell.exe");
  const std::string root = tmp_.path() + "/Windows";
  fs::create_directories(root + "/System32/WindowsPowerShell/v1.0");
  ::setenv("SystemRoot", root.c_str(), 1);
  EXPECT_EQ(powershellPath(), "powershell.exe");  // the folder alone is not the program
  // The content does not matter, as only a regular file is asked for and nothing is run in this
  // test.
  writeFile(root + "/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(powershellPath(), root + "/System32/WindowsPowerShell/v1.0/powershell.exe");

  auto cmd = buildGrabCmd(Context().WithTimeout(std::chrono::seconds(10)), "/out/x.png");
  EXPECT_EQ(cmd.path, root + "/System32/WindowsPowerShell/v1.0/powershell.exe");
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(cmd.args[0], "-NoProfile");
  EXPECT_EQ(cmd.args[1], "-NonInteractive");
  EXPECT_EQ(cmd.args[2], "-Command");
  EXPECT_EQ(cmd.args[3], grabScript());
  EXPECT_NE(grabScript().find("DECK_CAPTURE_OUT"), std::string_view::npos);
  EXPECT_NE(grabScript().find("VirtualScreen"), std::string_view::npos);
  ASSERT_TRUE(cmd.env);
  // The variable must appear once, and as the last entry, where it is appended.
  int outs = 0;
  for (const auto& e : *cmd.env) outs += e.rfind("DECK_CAPTURE_OUT=", 0) == 0 ? 1 : 0;
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(cmd.env->back(), "DECK_CAPTURE_OUT=/out/x.png");
  // The timeout is what is left of the 10 seconds, so it may be slightly less than 10000 ms but
  // never more.
  EXPECT_GT(cmd.timeout.count(), 9000);
  EXPECT_LE(cmd.timeout.count(), 10000);
}

TEST_F(WindowsGrabTest, ScreenshotThroughTheScript) {
  fakePowershell("[ \"$1 $2 $3\" = '-NoProfile -NonInteractive -Command' ] || exit 9\nprintf PNGDATA > \"$DECK_CAPTURE_OUT\"\n");
  grabScreen = grabFor("windows");
  auto r = Screenshot(Context(), tmp_.path() + "/shots");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*ReadFile(*r), "PNGDATA");
}

TEST_F(WindowsGrabTest, ScriptFailuresAreCutTo400Characters) {
  // Prints 50 times 10 characters, 500 in all, and blanks to the error stream, then fails with
  // status 3.
  fakePowershell("i=0; while [ $i -lt 50 ]; do printf '错误错误错误错误错误'; i=$((i+1)); done; echo '  ' >&2; exit 3\n");
  auto r = platformGrab(Context().WithTimeout(std::chrono::seconds(10)), tmp_.path() + "/x.png");
  ASSERT_FALSE(r);
  const CaptureError* e = r.error().As<CaptureError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "capture-failed");
  std::string want = "截屏脚本出错:";
  // 40 times 10 characters make the 400 that are kept, followed by the ellipsis. Each character
  // takes three bytes in UTF-8, so a limit counted in bytes would fail here.
  for (int i = 0; i < 40; ++i) want += "错误错误错误错误错误";
  EXPECT_EQ(e->Msg, want + "…");
  ASSERT_TRUE(e->Err);
  // The exit status is kept as the cause and does not appear in the message.
  EXPECT_EQ(e->Err->message(), "exit status 3");

  // Without any output there is nothing to quote, so the message ends without a colon.
  fakePowershell("exit 4\n");
  r = platformGrab(Context(), tmp_.path() + "/x.png");
  EXPECT_EQ(kindAndMsg(r.error()), "capture-failed|截屏脚本出错");

  // The child sleeps far longer than the 300 ms it is given, so the time limit must end it.
  fakePowershell("sleep 30\n");
  r = platformGrab(Context().WithTimeout(std::chrono::milliseconds(300)), tmp_.path() + "/x.png");
  EXPECT_EQ(kindAndMsg(r.error()), "capture-failed|截屏超时(超过 10 秒)");
}

}  // namespace
}  // namespace deck::capture
