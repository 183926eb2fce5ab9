#include "installer/pkgupdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/buncli.h"
#include "installer/manager.h"

namespace deck::installer {
namespace {

// Detection reports whatever path the test put there.
class PathInstaller : public ToolInstaller {
 public:
  explicit PathInstaller(std::string id) : id_(std::move(id)) {}
  Result<void> ConfigureProxy(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<ToolStatus> Detect(const Context&) override {
    ToolStatus s;
    s.Name = id_;
    s.Installed = !path.empty();
    s.Path = path;
    return s;
  }
  Result<InstallResult> Install(const Context&) override { return InstallResult{id_, true, "", "", ""}; }
  Result<InstallResult> Uninstall(const Context&) override { return InstallResult{id_, true, "", "", ""}; }
  Result<InstallResult> Update(const Context&) override { return InstallResult{id_, true, "", "own update", ""}; }
  std::string path;

 private:
  std::string id_;
};

class PkgUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These four functions are shared by the whole process. They are saved here and put back in
    // TearDown, because the lambdas capture this fixture and would dangle once it is destroyed.
    saved_run_ = runCmd;
    saved_version_ = versionOf;
    saved_look_ = lookPath;
    saved_home_ = userHomeDir;
    userHomeDir = [this]() -> Result<std::string> { return home_; };
    lookPath = [this](std::string_view name) -> Result<std::string> {
      if (name == "npm" && !npm_.empty()) return npm_;
      return Fail(Error("not found"));
    };
    // Hands out the queued versions in call order, first the one before the update and then the
    // one after. An exhausted queue gives an empty string, which stands for a version that cannot
    // be read.
    versionOf = [this](const Context&, const std::string&) {
      std::string v = versions_.empty() ? "" : versions_.front();
      if (!versions_.empty()) versions_.erase(versions_.begin());
      return v;
    };
    runCmd = [this](const Context&, const std::string& p, const std::vector<std::string>& a) -> Result<std::string> {
      // Recorded before the failure check, so a failing command counts as run too.
      ran_.push_back(p + " " + Join(a, " "));
      // On failure the command's output travels as the error's message, which is where the code
      // under test finds it.
      if (run_fails_) return Fail(Error(run_output_));
      return run_output_;
    };
  }
  void TearDown() override {
    runCmd = saved_run_;
    versionOf = saved_version_;
    lookPath = saved_look_;
    userHomeDir = saved_home_;
  }
  std::string file(const std::string& rel) {
    const std::string p = tmp_.path() + "/" + rel;
    (void)MkdirAll(ParentDir(p), 0755);
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }

  testutil::TempDir tmp_;
  // Declaration order matters from here on: home_ is built from tmp_, env_ from both, and mgr_
  // from the three installers above it.
  std::string home_ = tmp_.path() + "/home";
  EnvLookupRestore env_ = SetEnvLookupForTest(
      EnvFromMap({{"HOME", home_}, {"APPDATA", tmp_.path()}, {"NPM_CONFIG_PREFIX", tmp_.path() + "/prefix"}}));
  std::shared_ptr<PathInstaller> claude_ = std::make_shared<PathInstaller>("claude");
  std::shared_ptr<PathInstaller> codex_ = std::make_shared<PathInstaller>("codex");
  std::shared_ptr<PathInstaller> pico_ = std::make_shared<PathInstaller>("picoclaw");
  // No installer is registered for gemini, so mgr_ reports that id as unknown although it names a
  // package tool.
  Manager mgr_{{{"claude", claude_}, {"codex", codex_}, {"picoclaw", pico_}}};
  std::string npm_;
  std::vector<std::string> versions_, ran_;
  bool run_fails_ = false;
  std::string run_output_ = "ok";
  RunCmdFn saved_run_;
  std::function<std::string(const Context&, const std::string&)> saved_version_;
  std::function<Result<std::string>(std::string_view)> saved_look_;
  std::function<Result<std::string>()> saved_home_;
};

TEST_F(PkgUpdateTest, ThePlanFollowsWhereTheExecutableLives) {
  const std::string npm = file("usr/bin/npm");
  const std::string npm_copy = file("prefix/lib/node_modules/@openai/codex/bin/codex.js");
  (void)MkdirAll(tmp_.path() + "/prefix/bin", 0755);
  // Mirrors npm's global layout, where the command in bin is a link into node_modules. The plan
  // must still report the link itself as its path.
  ASSERT_EQ(::symlink(npm_copy.c_str(), (tmp_.path() + "/prefix/bin/codex").c_str()), 0);
  const std::string native = file("home/.local/bin/claude");
  const std::string stray = file("opt/codex/codex");
  // The npm field is what the lookup finds, and empty means npm is missing. In the second case the
  // origin is still npm, but without a program to run the command stays empty and the hint carries
  // the pinned version 0.9.0.
  struct Case {
    std::string tool, path, version, npm;
    std::string origin, cmd, args, hint;
  } cases[] = {
      {"codex", tmp_.path() + "/prefix/bin/codex", "", npm, "npm", npm, "install -g @openai/codex@latest", ""},
      {"codex", tmp_.path() + "/prefix/bin/codex", "0.9.0", "", "npm", "", "", "npm install -g @openai/codex@0.9.0"},
      {"claude", native, "2.0.1", "", "native", native, "install 2.0.1", ""},
      {"claude", native, "", "", "native", native, "update", ""},
      {"codex", stray, "", npm, "unknown", "", "", "npm install -g @openai/codex@latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path + " " + c.version);
    // Must be set before planning, since the lookup lambda reads it at the moment of the call.
    npm_ = c.npm;
    (c.tool == "claude" ? claude_ : codex_)->path = c.path;
    auto plan = mgr_.PlanUpdate(Context(), c.tool, c.version);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->Origin, c.origin);
    EXPECT_EQ(plan->Path, c.path);
    EXPECT_EQ(plan->Cmd, c.cmd);
    EXPECT_EQ(Join(plan->Args, " "), c.args);
    EXPECT_EQ(plan->ManualHint, c.hint);
    // A version can be pinned exactly when there is a command to run.
    EXPECT_EQ(plan->CanPin, !c.cmd.empty());
  }
}

TEST_F(PkgUpdateTest, ABunCopyIsUpdatedWithBunOrNamedForTheUser) {
  const std::string global = file("home/.bun/install/global/node_modules/@google/gemini-cli/dist/index.js");
  (void)MkdirAll(tmp_.path() + "/bin", 0755);
  // The link's own path holds no trace of Bun; only its target lies under the .bun folder.
  const std::string link = tmp_.path() + "/bin/gemini";
  ASSERT_EQ(::symlink(global.c_str(), link.c_str()), 0);
  auto gemini = std::make_shared<PathInstaller>("gemini");
  gemini->path = link;
  const std::string bun = file("home/.bun/bin/bun");
  Manager with_bun{{{"gemini", gemini}}};
  auto plan = with_bun.PlanUpdate(Context(), "gemini", "");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Origin, "bun");  // seen only through the resolved link
  EXPECT_EQ(plan->Cmd, bun);
  EXPECT_EQ(Join(plan->Args, " "), "install -g @google/gemini-cli@latest");

  // No Bun anywhere and no install possible (the context has ended).
  ASSERT_EQ(::unlink(bun.c_str()), 0);
  Manager without{{{"gemini", gemini}}};
  std::stop_source stop;
  stop.request_stop();
  // The pinned version has to reach the manual hint too, so the user types 1.2.3 and not latest.
  plan = without.PlanUpdate(Context(stop.get_token()), "gemini", "1.2.3");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Cmd, "");
  EXPECT_EQ(plan->ManualHint, "bun install -g @google/gemini-cli@1.2.3");
}

TEST_F(PkgUpdateTest, PlanningRefusesWhatItCannotUpdate) {
  // The tool is present on disk, so the refusal comes from its not being a package tool and not
  // from its being absent.
  pico_->path = file("home/.local/bin/picoclaw");
  EXPECT_EQ(mgr_.PlanUpdate(Context(), "picoclaw", "").error().message(), "picoclaw 不是 npm 分发的工具");
  EXPECT_EQ(mgr_.PlanUpdate(Context(), "gemini", "").error().message(), "未知工具: gemini");
  EXPECT_EQ(mgr_.PlanUpdate(Context(), "codex", "").error().message(), "codex 尚未安装");
  // The same planning error that PlanUpdate returns as an error comes back from UpdateToolTo as a
  // result with Success false and the text as its message.
  auto r = mgr_.UpdateToolTo(Context(), "codex", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "codex 尚未安装");
}

TEST_F(PkgUpdateTest, TheVersionsReadBeforeAndAfterDecideTheAnswer) {
  const std::string native = file("home/.local/bin/claude");
  claude_->path = native;
  // Without a requested version, an unchanged 1.1.0 is a success, as it may be the latest already.
  // With 1.2.3 requested, an unchanged 1.2.0 is a failure. When the new version cannot be read or
  // the command fails, the version read before is the one reported.
  struct Case {
    std::string asked, before, after;
    bool runFails;
    std::string output;
    bool success;
    std::string version, message;
  } cases[] = {
      {"", "1.0.0", "1.1.0", false, "", true, "1.1.0", "已从 1.0.0 更新到 1.1.0"},
      {"", "", "1.1.0", false, "", true, "1.1.0", "已从 未知版本 更新到 1.1.0"},
      {"", "1.1.0", "1.1.0", false, "", true, "1.1.0",
       "更新命令已完成,版本仍是 1.1.0(已是最新,或有另一份安装遮蔽了它:" + native + ")"},
      {"1.2.3", "1.2.0", "1.2.0", false, "", false, "1.2.0",
       "更新命令已完成,但终端实际使用的版本仍是 1.2.0(目标 1.2.3)。可能有另一份安装遮蔽了它:" + native},
      {"1.2.3", "1.2.0", "1.2.3", false, "", true, "1.2.3", "已从 1.2.0 更新到 1.2.3"},
      {"", "1.0.0", "", false, "", false, "1.0.0", "更新命令已完成,但无法读取新版本号,请重开终端后运行 --version 确认"},
      {"", "1.0.0", "", true, "npm ERR! code EBUSY", false, "1.0.0",
       "claude 的文件正被占用(通常是有会话还开着)。关闭正在运行的 claude 后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " " + c.before + "->" + c.after);
    // The order follows the two reads, so a third read in one update would get an empty string.
    versions_ = {c.before, c.after};
    run_fails_ = c.runFails;
    run_output_ = c.output;
    ran_.clear();
    auto r = mgr_.UpdateToolTo(Context(), "claude", c.asked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Tool, "claude");
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->Message, c.message);
    // One update runs one command, and a failed one is not tried again.
    EXPECT_EQ(ran_.size(), 1u);
  }
}

TEST_F(PkgUpdateTest, TheManagerUpdatesPackageToolsByOriginAndTheOthersThroughTheirInstaller) {
  codex_->path = file("opt/codex/codex");
  auto r = mgr_.UpdateTool(Context(), "codex");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "Deck 无法自动更新这份安装(unknown),请在终端运行:npm install -g @openai/codex@latest");
  // A copy of unknown origin must not be touched: the user gets the command to type, and nothing
  // runs.
  EXPECT_TRUE(ran_.empty());
  // This tool is not a package tool, so its own installer's Update supplies the answer.
  EXPECT_EQ(mgr_.UpdateTool(Context(), "picoclaw")->Message, "own update");
}

TEST_F(PkgUpdateTest, FailedUpdatesAreExplainedByTheFirstMatchingRule) {
  const std::string long_tail(600, 'x');
  // The first output holds both EPERM and the word network, and the busy-file rule wins because it
  // is tried first. Blank output falls back to the error's text, here the exit status.
  struct Case {
    std::string output, error, want;
  } cases[] = {
      {"npm ERR! code EPERM\nnetwork hiccup", "", "codex 的文件正被占用(通常是有会话还开着)。关闭正在运行的 codex 后重试。"},
      {"npm ERR! code ETARGET", "", "包仓库里找不到这个版本(镜像可能还没同步),稍后再试或换回官方源。"},
      {"getaddrinfo ENOTFOUND registry", "", "连不上包仓库。可在 设置 → 网络 切换国内镜像("},
      {"EACCES: permission denied", "", "没有写入全局目录的权限。请以有权限的账户运行,或改用用户目录安装。"},
      {"  \n", "exit status 3", "更新失败:exit status 3"},
      {long_tail + "END", "", "更新失败:...(已截断)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::optional<Error> err;
    if (!c.error.empty()) err = Error(c.error);
    const std::string got = explainUpdateFailure("codex", c.output, err);
    // Only the start is compared, as some messages go on with text that depends on settings or on
    // the output.
    EXPECT_TRUE(HasPrefix(got, c.want)) << got;
  }
  const std::string cut = explainUpdateFailure("codex", long_tail + "END", std::nullopt);
  EXPECT_TRUE(HasSuffix(cut, "xEND"));
  // The 603 bytes of output come back in fewer than 430, prefix and truncation mark included. The
  // end is what survives, as the END marker shows.
  EXPECT_LT(cut.size(), 430u);
  // Here the word network decides the rule, since nothing earlier matches.
  EXPECT_TRUE(HasSuffix(explainUpdateFailure("codex", "network down", std::nullopt), ")后重试。"));
}

TEST_F(PkgUpdateTest, OtherCopiesLeaveOutTheOneInUseAndTheMissing) {
  const std::string npm_copy = file("prefix/bin/claude");
  const std::string bun_copy = file("home/.bun/bin/claude");
  // The copy in the per-user bin folder does not exist yet, so only the npm one is left.
  EXPECT_EQ(InstallCopies("claude", bun_copy), std::vector<std::string>{npm_copy});
  // Same file spelled with a detour through "..": the paths are cleaned before they are compared,
  // so it still counts as the copy in use.
  EXPECT_EQ(InstallCopies("claude", tmp_.path() + "/home/.bun/bin/../bin/claude"), std::vector<std::string>{npm_copy});
  const std::string local_copy = file("home/.local/bin/claude");
  EXPECT_EQ(InstallCopies("claude", "/elsewhere/claude"), (std::vector<std::string>{npm_copy, bun_copy, local_copy}));
  // Files of other tools do not matter here; an id outside the package tools gives an empty list.
  EXPECT_TRUE(InstallCopies("picoclaw", "").empty());
}

TEST_F(PkgUpdateTest, AShimCountsOnlyBesideNodeModules) {
  // The upper-case extension shows that case is ignored. The first checks must come before
  // node_modules is created, because that folder alone turns the answer around.
  const std::string shim = file("odd/place/codex.CMD");
  EXPECT_FALSE(isNpmShim(shim));
  EXPECT_EQ(ClassifyOrigin(shim), "unknown");
  (void)MkdirAll(tmp_.path() + "/odd/place/node_modules", 0755);
  EXPECT_TRUE(isNpmShim(shim));
  EXPECT_EQ(ClassifyOrigin(shim), "npm");
  // node_modules is beside this file too, so the missing extension is what rules it out.
  EXPECT_FALSE(isNpmShim(file("odd/place/codex")));
}

}  // namespace
}  // namespace deck::installer
