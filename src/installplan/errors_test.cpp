/*
 * Pins the wording, class and detail that the classifiers produce, and checks that a record
 * survives being wrapped in a deck::Error and taken out again. The two table tests run their rows
 * through ExpectError, which compares both languages exactly, so a changed text in errors.cpp has
 * to be changed here as well. Contexts are either live, where only the error can decide the class,
 * or already ended, so no test has to wait.
 */
#include "installplan/errors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stop_token>

#include "base/fmt.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct OutputCase {
  const char* name;
  std::string program;
  std::string output;
  std::string cls;
  Text title;
  Text reason;
  std::string detail;
};

// Repeated here because the originals sit in the unnamed namespace of errors.cpp and cannot be
// reached from a test.
const Text kInstaller{"安装程序没有成功", "The installer did not succeed"};
const Text kNetwork{"网络没连上", "Network problem"};

// Needs a record that has a cause, so it does not suit cancelled ones, which ctxError leaves
// without.
void ExpectError(const Error& e, const std::string& cls, const Text& title, const Text& reason,
                 const std::string& detail, const deck::Error& cause) {
  EXPECT_EQ(e.Class, cls);
  EXPECT_EQ(e.Title, title);
  EXPECT_EQ(e.Reason, reason);
  EXPECT_EQ(e.Detail, detail);
  ASSERT_TRUE(e.Err.has_value());
  EXPECT_TRUE(*e.Err == cause);
}

TEST(ClassifyOutput, Table) {
  const std::string s600 = Repeat("a", 600);
  // The leading "b" is the one byte over the limit, so its absence from the detail shows that the
  // start is cut and not the end.
  const std::string s601 = "b" + Repeat("a", 600);
  const std::string wide = Repeat("中", 200) + "x";  // 601 bytes; the cut falls inside the first character
  // Rows give name, program, output, then the expected class, title, reason and detail. The two
  // Windows codes differ in their last digit and match through the shared prefix 0x80072ee; the
  // Chinese policy text matches 已被.*阻止 with other characters in between. Expected details keep the
  // letter case of the input, since lower-casing is for matching only.
  const OutputCase cases[] = {
      {"full disk in capitals", "npm", "npm ERR! code ENOSPC\nnpm ERR! NO SPACE LEFT ON DEVICE", "disk", kInstaller,
       {"磁盘空间不够", "The disk is full"}, "npm ERR! code ENOSPC\nnpm ERR! NO SPACE LEFT ON DEVICE"},
      {"permission beats the later network rule", "npm", "Error: EACCES: open\nETIMEDOUT later", "permission",
       kInstaller, {"没有写入权限", "Permission denied"}, "Error: EACCES: open\nETIMEDOUT later"},
      {"windows network code in capitals", "winget", "Installer failed with 0X80072EE7", "network", kNetwork,
       {"网络连接中断", "The network connection dropped"}, "Installer failed with 0X80072EE7"},
      {"windows network code in lower case", "winget", "hr=0x80072ee2", "network", kNetwork,
       {"网络连接中断", "The network connection dropped"}, "hr=0x80072ee2"},
      {"file in use",
       "安装程序",
       "The process cannot access the file because it is being used by another process.",
       "tool",
       kInstaller,
       {"文件正被占用，关闭正在运行的程序后再试", "A file is in use; close the running program and retry"},
       "The process cannot access the file because it is being used by another process."},
      {"antivirus in Chinese", "安装程序", "该文件已被组策略阻止", "blocked", kInstaller,
       {"文件被杀毒软件或系统策略拦截", "The file was blocked by antivirus or policy"}, "该文件已被组策略阻止"},
      {"policy", "npm", "This app has been blocked by your administrator", "blocked", kInstaller,
       {"文件被杀毒软件或系统策略拦截", "The file was blocked by antivirus or policy"},
       "This app has been blocked by your administrator"},
      {"network in Chinese", "Node.js", "无法连接到服务器", "network", kNetwork,
       {"网络连接中断", "The network connection dropped"}, "无法连接到服务器"},
      {"empty output", "winget", "", "tool", kInstaller, {"winget运行失败了", "winget failed to run"}, ""},
      {"unrecognised output keeps its case, trimmed", "Bun", "  Something Odd happened\n\n", "tool", kInstaller,
       {"Bun运行失败了", "Bun failed to run"}, "Something Odd happened"},
      {"600 bytes stay whole", "npm", s600, "tool", kInstaller, {"npm运行失败了", "npm failed to run"}, s600},
      {"601 bytes keep the last 600", "npm", s601, "tool", kInstaller, {"npm运行失败了", "npm failed to run"},
       "…" + s600},
      {"the tail never starts inside a character", "npm", wide, "tool", kInstaller,
       {"npm运行失败了", "npm failed to run"}, "…" + Repeat("中", 199) + "x"},
  };
  const deck::Error cause("exit code 1: exit status 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = ClassifyOutput(c.program, c.output, cause);
    ExpectError(e, c.cls, c.title, c.reason, c.detail, cause);
    EXPECT_FALSE(e.HardStop);
    EXPECT_FALSE(e.NoRetry);
  }
}

TEST(ClassifyOutput, MatchesTheOutputNeverTheErrorText) {
  // This cause would match the disk rule if it were searched; with empty output no rule matches
  // and the fallback class is used.
  Error e = ClassifyOutput("winget", "", deck::Error("ENOSPC: no space left on device"));
  EXPECT_EQ(e.Class, "tool");
}

TEST(ClassifyTransfer, Table) {
  // Neither stopped nor expired, so ctxError finds nothing and the words of the message decide.
  const Context live;
  struct Case {
    const char* name;
    std::string err;
    std::string cls;
    Text title;
    Text reason;
    std::string detail;
  } cases[] = {
      {"full disk", "write /c/x.part: No space left on device", "disk", {"磁盘空间不够", "The disk is full"},
       {"下载文件的磁盘没有足够的空间", "The disk has no room for the download"}, ""},
      {"refused in any letter case", "open C:\\cache\\x: ACCESS IS DENIED.", "permission",
       {"没有写入权限", "Permission denied"},
       {"Deck 没法在安装缓存目录里写文件", "Deck cannot write into its install cache folder"}, ""},
      {"anything else is the network", "Dial TCP 10.0.0.1:443: Connection Refused", "network", kNetwork,
       {"连不上下载服务器，可能是网络不稳或被拦截",
        "Could not reach 下载服务器; the network may be unstable or blocked"},
       "Dial TCP 10.0.0.1:443: Connection Refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const deck::Error cause(c.err);
    // The place name goes unchanged into both languages of the network reason, which is why the
    // expected English text contains Chinese.
    ExpectError(classifyTransfer(live, "下载服务器", cause), c.cls, c.title, c.reason, c.detail, cause);
  }
}

TEST(ClassifyTransfer, EndedContexts) {
  std::stop_source stop;
  stop.request_stop();
  // On a live context this message would be classed as network; the stop request alone makes it
  // cancelled, and the read error is dropped.
  Error cancelled = classifyTransfer(Context(stop.get_token()), "镜像", deck::Error("read error: broken pipe"));
  EXPECT_EQ(cancelled.Class, "cancelled");
  EXPECT_EQ(cancelled.Title, (Text{"已取消", "Cancelled"}));
  EXPECT_EQ(cancelled.Reason, (Text{"你取消了这次安装", "You cancelled this install"}));
  EXPECT_FALSE(cancelled.Err.has_value());

  const Context expired = Context().WithTimeout(0ms);
  // The words "timed out" do not decide here: classifyTransfer has no rule for them, so the class
  // comes from the expired context. Unlike with a cancellation, the cause is kept.
  const deck::Error cause("read error: timed out");
  Error timeout = classifyTransfer(expired, "镜像", cause);
  EXPECT_EQ(timeout.Class, "timeout");
  EXPECT_EQ(timeout.Title, (Text{"等得太久了", "Took too long"}));
  EXPECT_EQ(timeout.Reason, (Text{"这一步超过了时间上限", "This step exceeded its time limit"}));
  ASSERT_TRUE(timeout.Err.has_value());
  EXPECT_TRUE(*timeout.Err == cause);
}

TEST(CtxError, LooksAtTheErrorAndTheContext) {
  const Context live;
  // An error that has nothing to do with the context yields nothing, which leaves the caller free
  // to classify it.
  EXPECT_FALSE(ctxError(live, deck::Error("boom")).has_value());
  EXPECT_FALSE(ctxError(live, std::nullopt).has_value());
  // The context is still live, so only the wrapped sentinel found by Is can give this class.
  auto wrapped_cancel = ctxError(live, Errorf("download: %w", ErrContextCanceled()));
  ASSERT_TRUE(wrapped_cancel);
  EXPECT_EQ(wrapped_cancel->Class, "cancelled");
  auto wrapped_deadline = ctxError(live, Errorf("exec: %w", ErrContextDeadlineExceeded()));
  ASSERT_TRUE(wrapped_deadline);
  EXPECT_EQ(wrapped_deadline->Class, "timeout");
  EXPECT_TRUE(Is(*wrapped_deadline->Err, ErrContextDeadlineExceeded()));
}

TEST(EngineError, TextForm) {
  Error e{.Class = "network",
          .Title = {"网络没连上", "Network problem"},
          .Reason = {"网络连接中断", "The network connection dropped"},
          .Err = deck::Error("dial failed")};
  EXPECT_EQ(e.String(), "network: 网络没连上（网络连接中断）: dial failed");
  // The message comes from the Carried payload and has to equal String, or a wrapped error would
  // read differently from its record.
  EXPECT_EQ(e.ToError().message(), "network: 网络没连上（网络连接中断）: dial failed");
  // With no reason and no cause both optional parts vanish, including the brackets and the second
  // colon.
  Error bare{.Class = "tool", .Title = {"安装程序没有成功", ""}};
  EXPECT_EQ(bare.String(), "tool: 安装程序没有成功");
  ASSERT_TRUE(e.Unwrap().has_value());
  EXPECT_EQ(e.Unwrap()->message(), "dial failed");
}

TEST(EngineError, CauseStaysReachableThroughTheCarrier) {
  Error e{.Class = "timeout", .Err = ErrContextDeadlineExceeded()};
  EXPECT_TRUE(Is(e.ToError(), ErrContextDeadlineExceeded()));
}

TEST(EngineError, Retryable) {
  struct {
    std::string cls;
    bool no_retry;
    bool want;
  } cases[] = {
      {"network", false, true}, {"timeout", false, true}, {"timeout", true, false}, {"network", true, false},
      {"tool", false, false},   {"integrity", false, false}, {"unknown", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + (c.no_retry ? " no-retry" : ""));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((Error{.Class = c.cls, .NoRetry = c.no_retry}.Retryable()), c.want);
  }
}

TEST(AsError, FindsTheRecordAlongTheChain) {
  // HardStop is set so that the test also sees a flag come through the wrapping, not only texts.
  Error inner{.Class = "integrity", .Title = {"校验不一致", "Checksum mismatch"}, .HardStop = true};
  deck::Error wrapped = Errorf("native: %w", inner.ToError());
  Error got = AsError(wrapped);
  EXPECT_EQ(got.Class, "integrity");
  EXPECT_TRUE(got.HardStop);
  EXPECT_EQ(got.Title.EN, "Checksum mismatch");
  EXPECT_TRUE(IsEngineError(wrapped));

  const deck::Error plain("socket closed");
  Error unknown = AsError(plain);
  EXPECT_EQ(unknown.Class, "unknown");
  EXPECT_EQ(unknown.Title, (Text{"安装没有完成", "The install did not finish"}));
  EXPECT_EQ(unknown.Reason, (Text{"出现了没有预料到的错误", "An unexpected error occurred"}));
  ASSERT_TRUE(unknown.Err.has_value());
  EXPECT_TRUE(*unknown.Err == plain);
  EXPECT_FALSE(IsEngineError(plain));

  // Naming the optional type selects the overload that maps no error to no record, instead of an
  // "unknown" one.
  EXPECT_FALSE(AsError(std::optional<deck::Error>()).has_value());
}

TEST(ClassRank, Severity) {
  EXPECT_EQ(classRank("integrity"), 6);
  EXPECT_EQ(classRank("disk"), 5);
  EXPECT_EQ(classRank("permission"), 4);
  EXPECT_EQ(classRank("blocked"), 3);
  EXPECT_EQ(classRank("network"), 2);
  EXPECT_EQ(classRank("timeout"), 2);
  EXPECT_EQ(classRank("tool"), 1);
  EXPECT_EQ(classRank("verify"), 1);
  EXPECT_EQ(classRank("cancelled"), 0);
  EXPECT_EQ(classRank("unknown"), 0);
  EXPECT_EQ(classRank("whatever"), 0);
}

TEST(Patterns, SharedWithOtherParts) {
  EXPECT_TRUE(RE2::FullMatch(std::string(64, 'a'), sha256Pattern()));
  // Upper-case digests are refused, so a caller has to lower-case one before matching.
  EXPECT_FALSE(RE2::FullMatch(std::string(64, 'A'), sha256Pattern()));
  EXPECT_FALSE(RE2::FullMatch(std::string(63, 'a'), sha256Pattern()));
  std::string name;
  // PartialMatch finds the reference inside a longer PATH entry and captures the name without its
  // percent signs.
  EXPECT_TRUE(RE2::PartialMatch("%LOCALAPPDATA%\\Programs\\x", envRefPattern(), &name));
  EXPECT_EQ(name, "LOCALAPPDATA");
}

}  // namespace
}  // namespace deck::installplan
