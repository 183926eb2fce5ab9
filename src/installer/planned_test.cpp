// The install-plan glue with the real Claude Code, Codex and Gemini CLI
// installers: probes answered by a stand-in or by a loopback server, the
// per-tool lock, the planned npm install with the real npm against a
// loopback registry, the removal by origin and the chain-off Bun route.
#include "installer/planned.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/buncli.h"
#include "installer/clis.h"
#include "installer/manager.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {
namespace {

namespace http = platform::http;
namespace ip = installplan;

// The body goes under a plain sh shebang, and missing parent folders are made first, so a test can
// place a tool anywhere below its temporary folder.
void writeScript(const std::string& path, const std::string& body) {
  (void)MkdirAll(ParentDir(path), 0755);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is made executable. A script still open for writing could not be run on Linux.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Sets a variable of the real process environment (children see it) for
// one test.
class ScopedSetenv {
 public:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  ScopedSetenv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the same variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left empty, since children can
  // tell the two apart.
  ~ScopedSetenv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not a copy of the name; see the constructor.
  const char* name_;
  // Empty when the variable did not exist before the test.
  std::optional<std::string> old_;
};

// Replaces one of the package's function values for one test.
template <class T>
class Swap {
 public:
  // old_ copies the slot in the initializer list, before the body overwrites it. The slot is held
  // by reference and has to outlive this object.
  Swap(T& slot, T value) : slot_(slot), old_(slot) { slot_ = std::move(value); }
  // Puts back the value seen at construction, whatever was assigned to the slot in between, so a
  // test may reassign the function freely.
  ~Swap() { slot_ = old_; }

 private:
  T& slot_;
  T old_;
};

// Gives each test its own home, PATH folder and environment lookup below a temporary folder, and
// replaces the package's lookup and probe functions. The member order matters: the paths are built
// from tmp_, vars_ from the paths, and the Swap members come last so that they are undone first,
// while the members their lambdas reach through this still exist.
class PlannedTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  std::string bin_ = tmp_.path() + "/bin";  // the only folder on PATH
  // What the package sees through its environment lookup. The real process environment is not
  // touched, so child processes do not see these values; ScopedSetenv is for those.
  std::map<std::string, std::string, std::less<>> vars_ = {{"HOME", home_},
                                                            {"APPDATA", tmp_.path() + "/roaming"},
                                                            {"XDG_CONFIG_HOME", tmp_.path() + "/config"},
                                                            {"PATH", bin_}};
  // Optional so that set() can drop the current lookup before it installs the next one.
  std::optional<EnvLookupRestore> env_;
  // One "ID URL" entry for each probed source, in the order asked. An empty list shows that no
  // probe went through the replaced function.
  std::vector<std::string> probed_;
  // Read at each probe, so a test can flip it between two plans.
  bool npm_ok_ = true;
  // Finds only regular files in bin_, so tools installed on the machine running the test cannot
  // change a result.
  Swap<std::function<Result<std::string>(std::string_view)>> look_{
      lookPath, [this](std::string_view name) -> Result<std::string> {
        const std::string p = JoinPath(bin_, std::string(name));
        if (auto st = Stat(p); st && st->IsRegular()) return p;
        return Fail(Errorf("%s: not found", name));
      }};
  Swap<std::function<Result<std::string>()>> home_fn_{userHomeDir, [this]() -> Result<std::string> { return home_; }};
  // Reports each source as reachable except npm while npm_ok_ is false, without any network use.
  Swap<ProbeFn> probe_{probeSourcesFn, [this](const Context&, const std::vector<ProbeTarget>& targets) {
                         std::vector<SourceProbe> out;
                         for (const auto& t : targets) {
                           probed_.push_back(t.ID + " " + t.URL);
                           out.push_back({t.ID, t.URL, t.ID != "npm" || npm_ok_, 1, ""});
                         }
                         return out;
                       }};

  void SetUp() override {
    (void)MkdirAll(home_, 0755);
    (void)MkdirAll(bin_, 0755);
    // The lookup has to be in place before a test builds an installer or a manager, as those may
    // read it.
    setEnv();
  }
  // emplace evaluates its argument before it destroys the old value. With a guard still in env_,
  // the old one would be destroyed after the new lookup was installed, which is why set() calls
  // reset first.
  void setEnv() { env_.emplace(SetEnvLookupForTest(EnvFromMap(vars_))); }
  // Installs the lookup anew after each change, so a test may call this halfway through.
  void set(const std::string& k, const std::string& v) {
    vars_[k] = v;
    env_.reset();
    setEnv();
  }

  static std::vector<std::string> ids(const std::vector<ip::Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.ID);
    return out;
  }
  // The fallback text makes a missing skip readable in a failed comparison; an empty string could
  // pass for an empty code.
  static std::string skipCode(const ip::Plan& p, std::string_view id) {
    for (const auto& s : p.Skipped) {
      if (s.ID == id) return s.Code;
    }
    return "(not skipped)";
  }
};

TEST_F(PlannedTest, TheGeminiPlanHereIsNpmBunAndManualAndAnUnreachableRegistrySkipsBoth) {
  auto mgr = NewManager();
  auto preview = mgr->PreviewPlan(Context(), "gemini");
  ASSERT_TRUE(preview);
  EXPECT_EQ(ids(preview->Plan.Steps), (std::vector<std::string>{"npm", "bun", "manual"}));
  EXPECT_EQ(skipCode(preview->Plan, "native"), "no-native");
  EXPECT_EQ(skipCode(preview->Plan, "winget"), "not-windows");
  EXPECT_FALSE(preview->SelfUpdates);
  EXPECT_EQ(preview->Plan.Env.GOOS, "linux");
  EXPECT_EQ(preview->Plan.Env.Winget, "no");
  // Gemini has no native record: only the npm, Node and Bun sources.
  std::vector<std::string> probed_ids;
  for (const auto& p : probed_) probed_ids.push_back(p.substr(0, p.find(' ')));
  EXPECT_EQ(probed_ids, (std::vector<std::string>{"npm", "node", "node-mirror", "bun", "bun-mirror"}));

  // Bun fetches the package from the npm registry as well, so losing that one source removes both
  // steps, even though Bun's own download sources still answer. The manual step needs no source
  // and stays.
  npm_ok_ = false;
  auto offline = mgr->PreviewPlan(Context(), "gemini");
  ASSERT_TRUE(offline);
  EXPECT_EQ(ids(offline->Plan.Steps), (std::vector<std::string>{"manual"}));
  EXPECT_EQ(skipCode(offline->Plan, "npm"), "npm-unreachable");
  EXPECT_EQ(skipCode(offline->Plan, "bun"), "npm-unreachable");

  // An unknown name is an error of the call itself, not a plan with no steps.
  auto unknown = mgr->PreviewPlan(Context(), "vim");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未知工具（unknown tool）: vim");
}

TEST_F(PlannedTest, ProbeTargetsFollowTheSpecAndTheConfiguredRegistry) {
  set("KAVRA_NODE_DIST_URL", "http://127.0.0.1:7/");
  set("KAVRA_CN_MIRROR_URL", "http://127.0.0.1:8");
  set("KAVRA_BUN_DIST_URL", "http://127.0.0.1:9");
  set("KAVRA_CLAUDE_RELEASE_URL", "http://127.0.0.1:10/rel/");
  runtimepaths::SetNpmRegistry("http://127.0.0.1:6/reg//");
  ClaudeInstaller claude(std::make_shared<BunRuntime>());
  const auto targets = probeTargets(claude.planSpec());
  // Cleared as soon as the targets are built, ahead of the expectations, so the setting does not
  // reach a later test.
  runtimepaths::SetNpmRegistry("");
  std::vector<std::string> got;
  for (const auto& t : targets) got.push_back(t.ID + " " + t.URL);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "official-meta http://127.0.0.1:10/rel/latest",
                     "mirror-blob http://127.0.0.1:8/@anthropic-ai/claude-code-win32-x64",
                     "npm http://127.0.0.1:6/reg/",
                     "node http://127.0.0.1:7/dist/v24.21.0/SHASUMS256.txt",
                     "node-mirror http://127.0.0.1:8/-/binary/node/v24.21.0/SHASUMS256.txt",
                     "bun http://127.0.0.1:9/oven-sh/bun/releases/download/bun-v1.4.2/SHASUMS256.txt",
                     "bun-mirror http://127.0.0.1:8/-/binary/bun/bun-v1.4.2/SHASUMS256.txt",
                 }));
  // Without a Bun handle the Bun sources are left out.
  ip::ToolSpec npm_only;
  // Of the five npm, Node and Bun sources only the two for Bun drop out, which leaves three. A
  // spec with nothing filled in asks for no source at all.
  npm_only.NpmPackage = "x";
  EXPECT_EQ(probeTargets(npm_only).size(), 3u);
  EXPECT_TRUE(probeTargets(ip::ToolSpec{}).empty());
}

TEST_F(PlannedTest, ReachesCombine) {
  // One "yes" is enough, in either position. "no" needs both sides to say so: "no" with an unknown
  // "" stays unknown, because the unanswered source may still be reachable.
  struct Case {
    std::string a, b, want;
  } cases[] = {{"yes", "no", "yes"}, {"no", "yes", "yes"}, {"no", "no", "no"}, {"no", "", ""}, {"", "", ""}};
  for (const auto& c : cases) EXPECT_EQ(eitherReach(c.a, c.b), c.want) << c.a << "+" << c.b;
}

TEST_F(PlannedTest, TheClaudePlanOffersNativeAndMirrorOnlyWhereTheVendorShips) {
  ClaudeInstaller claude(std::make_shared<BunRuntime>());
  // Everything but the system name is left at its default, so the plan is built for Windows while
  // the test runs elsewhere.
  Swap<std::function<ip::Deps()>> deps{planDeps, [] {
                                         ip::Deps d;
                                         d.GOOS = "windows";
                                         return d;
                                       }};
  auto win = buildPlan(Context(), claude, nullptr, std::make_shared<BunRuntime>(), claude.planSpec());
  EXPECT_EQ(ids(win.Plan.Steps), (std::vector<std::string>{"native", "mirror", "npm", "bun", "manual"}));
  // On Windows the winget step is skipped because winget is missing, whereas the Gemini test above
  // gets "not-windows" for the same step.
  EXPECT_EQ(skipCode(win.Plan, "winget"), "winget-missing");
  // A run looks up the code for a step by its ID, so the offered steps need an entry here.
  EXPECT_TRUE(win.Strategies.count("native") && win.Strategies.count("mirror") && win.Strategies.count("bun"));

  // Assigned straight into the slot; the Swap above still restores the value from before the test.
  planDeps = [] { return ip::DefaultDeps(); };
  auto linux_plan = buildPlan(Context(), claude, nullptr, nullptr, claude.planSpec());
  EXPECT_EQ(skipCode(linux_plan.Plan, "native"), "platform");
  EXPECT_EQ(skipCode(linux_plan.Plan, "mirror"), "platform");
  // The installer itself was built with a Bun handle, but buildPlan got a null one, and that one
  // decides: the step is skipped, has no strategy and the returned spec carries no Bun.
  EXPECT_EQ(skipCode(linux_plan.Plan, "bun"), "no-bun");
  EXPECT_FALSE(linux_plan.Strategies.count("bun"));
  EXPECT_FALSE(linux_plan.Spec.Bun);
}

TEST_F(PlannedTest, ASecondInstallWhileOneRunsReturnsAtOnceWithTheBusyMessage) {
  GeminiInstaller gemini(std::make_shared<BunRuntime>());
  // The prepared plan holds the lock for this tool until Release, so keeping it here plays the
  // part of a running install.
  auto held = preparePlan(Context(), gemini, nullptr, nullptr);
  ASSERT_TRUE(held);
  auto second = gemini.Install(Context());
  // Busy comes back as a normal result with Success false, so a caller of Install has to look at
  // that flag and not only at the Result.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Success);
  EXPECT_EQ(second->Tool, "gemini");
  EXPECT_EQ(second->Message, "这个工具正在安装：另一个安装还没结束。等它完成，或者先取消它，再重试。");
  // A preview neither waits for nor takes the lock.
  auto mgr = NewManager();
  EXPECT_TRUE(mgr->PreviewPlan(Context(), "gemini"));
  auto busy = preparePlan(Context(), gemini, nullptr, nullptr);
  ASSERT_FALSE(busy);
  // preparePlan reports the same state as an error with a class, unlike Install above.
  EXPECT_EQ(ip::AsError(busy.error()).Class, "unavailable");
  held->Release();
  // Works only if Release really gave the lock back.
  auto again = preparePlan(Context(), gemini, nullptr, nullptr);
  ASSERT_TRUE(again);
  again->Release();
}

TEST_F(PlannedTest, VerifyFoundNamesAnExecutableThatPrintsNoVersion) {
  // Exits with 0 and prints nothing, so it is the missing version text, not the exit status, that
  // makes the check fail.
  const std::string quiet = bin_ + "/quiet";
  writeScript(quiet, "exit 0\n");
  auto r = verifyFound(Context(), [&]() -> Result<std::string> { return quiet; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), quiet + " was found but does not answer --version");

  const std::string loud = bin_ + "/loud";
  // The version is picked out of the surrounding words and loses its leading v: "loud v2.3.4"
  // gives "2.3.4".
  writeScript(loud, "echo 'loud v2.3.4'\n");
  auto ok = verifyFound(Context(), [&]() -> Result<std::string> { return loud; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Version, "2.3.4");
  EXPECT_EQ(ok->Path, loud);
  // When the finder fails there is nothing to run, and its error must arrive unchanged.
  auto missing = verifyFound(Context(), []() -> Result<std::string> { return Fail(Error("gemini executable not found")); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "gemini executable not found");
}

TEST_F(PlannedTest, ResultsReadAsTheUserIsTold) {
  ip::ToolSpec spec;
  spec.Tool = "claude";
  spec.ManualURL = "https://example.invalid/guide";
  ip::Result ok;
  ok.Success = true;
  // The strategy ID selects the words in brackets, and SelfUpdates adds the half sentence after
  // them; with "npm" and no self-update only the first part remains.
  ok.Strategy = "mirror";
  ok.SelfUpdates = true;
  ok.Version = "2.0.1";
  EXPECT_EQ(ResultToInstall(spec, ok).Message, "安装成功（国内镜像下载）；它自带自动更新，Deck 只观察版本");
  ok.Strategy = "npm";
  ok.SelfUpdates = false;
  EXPECT_EQ(ResultToInstall(spec, ok).Message, "安装成功（npm 软件源）");
  ip::Result cancelled;
  cancelled.Cancelled = true;
  EXPECT_EQ(ResultToInstall(spec, cancelled).Message, "已取消，这次安装的改动已撤销");
  ip::Result failed;
  // The Chinese texts are joined as title, reason and the label of the next action, which gives
  // the single line expected below. The help link is taken from the ManualURL of the spec.
  failed.Failure = ip::Failure{};
  failed.Failure->Title = {"下载失败", "Download failed"};
  failed.Failure->Reason = {"网络断了", "The network dropped"};
  failed.Failure->Next = {{"retry", {"重试", "Retry"}, "", ""}};
  const InstallResult f = ResultToInstall(spec, failed);
  EXPECT_EQ(f.Message, "下载失败：网络断了。下一步：重试");
  EXPECT_EQ(f.HelpURL, "https://example.invalid/guide");
  // Neither successful nor cancelled and without a failure: such a result still needs a message,
  // so it gets the general one.
  EXPECT_EQ(ResultToInstall(spec, ip::Result{}).Message, "安装没有完成");
}

TEST_F(PlannedTest, ExtraEnvKeepsOnlyWhatTheProcessLacks) {
  // Set in the real environment because extraEnv compares with that, not with the fixture's
  // lookup.
  ScopedSetenv keep("DECK_TEST_EXTRA", "same");
  EXPECT_TRUE(extraEnv({"DECK_TEST_EXTRA=same"}).empty());
  // The entry equal to the process value is dropped while the one that changes it is kept. PATH=/x
  // stays because its value differs from the real PATH, although the name exists.
  EXPECT_EQ(extraEnv({"DECK_TEST_EXTRA=same", "DECK_TEST_EXTRA=changed", "PATH=/x"}),
            (std::vector<std::string>{"DECK_TEST_EXTRA=changed", "PATH=/x"}));
}

TEST_F(PlannedTest, FindNpmPrefersTheNpmBesideNode) {
  writeScript(bin_ + "/npm", "exit 0\n");
  // The portable runtime folder below the APPDATA value from vars_, which is where NodeRuntime
  // finds its node.
  const std::string node_dir = tmp_.path() + "/roaming/kavra-deck/runtime/node/bin";
  writeScript(node_dir + "/node", "echo v24.21.0\n");
  writeScript(node_dir + "/npm", "exit 0\n");
  NodeRuntime node;
  EXPECT_EQ(*findNpm(&node), node_dir + "/npm");
  // Without a runtime only the PATH folder is searched.
  EXPECT_EQ(*findNpm(nullptr), bin_ + "/npm");
  ::unlink((bin_ + "/npm").c_str());
  // The npm in node_dir still exists at this point, but with a null runtime nothing leads there.
  EXPECT_EQ(findNpm(nullptr).error().message(), "npm not found next to Node.js");
}

TEST_F(PlannedTest, AFolderNamedLikeTheToolIsNotAnInstall) {
  GeminiInstaller gemini(std::make_shared<BunRuntime>());
  (void)MkdirAll(home_ + "/.bun/bin/gemini", 0755);
  // Not finding the tool is a normal answer from Detect with Installed false, while execPath
  // reports it as an error.
  auto st = gemini.Detect(Context());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Installed);
  EXPECT_EQ(gemini.execPath().error().message(), "gemini executable not found");
  // The same place holding a program is found, its version read.
  ::rmdir((home_ + "/.bun/bin/gemini").c_str());
  // Takes the very path the folder had, so the kind of entry is the only thing that changed.
  writeScript(home_ + "/.bun/bin/gemini", "echo 0.8.2\n");
  st = gemini.Detect(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Version, "0.8.2");
  EXPECT_EQ(st->Path, home_ + "/.bun/bin/gemini");
}

TEST_F(PlannedTest, GeminiAsksBunWhenItsVersionIsUnreadable) {
  // Runs fine but prints nothing that can be read as a version, which sends Detect on to Bun's
  // package list.
  writeScript(bin_ + "/gemini", "echo 'no number here'\n");
  writeScript(bin_ + "/bun", "echo '/g/node_modules (3)'\necho '├── @google/gemini-cli@0.9.1'\n");
  GeminiInstaller gemini(std::make_shared<BunRuntime>());
  auto st = gemini.Detect(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Version, "0.9.1");
  CodexInstaller codex(std::make_shared<BunRuntime>());
  // Fails without output, and the list above has no entry for Codex either. An executable that was
  // found still counts as installed, so only the version is unknown.
  writeScript(bin_ + "/codex", "exit 3\n");
  st = codex.Detect(Context());
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Version, "unknown");
}

TEST_F(PlannedTest, WithTheChainOffInstallAndUninstallGoThroughBun) {
  set("KAVRA_INSTALL_CHAIN", "0");
  writeScript(bin_ + "/node", "echo v24.21.0\n");  // the runtimes the chain-off installs need
  // Each run of the bun script appends its arguments as one line, so the log shows both the
  // commands and their order.
  const std::string log = tmp_.path() + "/bun.log";
  // A Bun that installs by dropping the tool into ~/.bun/bin.
  writeScript(bin_ + "/bun", "echo \"$*\" >> '" + log + "'\n"
                             "case \"$1\" in install) mkdir -p '" + home_ + "/.bun/bin'; printf '#!/bin/sh\\necho 1.2.3\\n' > '" +
                             home_ + "/.bun/bin/codex'; chmod +x '" + home_ + "/.bun/bin/codex';; esac\n");
  // Even an npm-installed copy is removed through Bun while the chain is off.
  const std::string prefix = tmp_.path() + "/npm-global";
  // The layout of a global npm install: the package below lib/node_modules and a link to its
  // command in bin.
  writeScript(prefix + "/lib/node_modules/@google/gemini-cli/cli.js", "echo 0.1.0\n");
  (void)MkdirAll(prefix + "/bin", 0755);
  ASSERT_EQ(::symlink((prefix + "/lib/node_modules/@google/gemini-cli/cli.js").c_str(), (prefix + "/bin/gemini").c_str()), 0);
  set("NPM_CONFIG_PREFIX", prefix);
  auto mgr = NewManager();
  auto in = mgr->InstallTool(Context(), "codex");
  ASSERT_TRUE(in);
  // The script only prints 1.2.3 once it is in ~/.bun/bin, so the version expected below shows
  // that the tool was looked up again after the install.
  EXPECT_TRUE(in->Success) << in->Message;
  EXPECT_EQ(in->Message, "安装成功");
  EXPECT_EQ(in->Version, "1.2.3");
  auto out = mgr->UninstallTool(Context(), "gemini");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Message, "卸载成功");
  // An update goes by where the copy lives: Bun's folder, so Bun again.
  auto up = mgr->UpdateTool(Context(), "codex");
  ASSERT_TRUE(up);
  // The whole log is compared, so an extra call to bun would fail here. The first install names
  // the bare package; the update asks for @latest.
  EXPECT_EQ(*ReadFile(log), "install -g @openai/codex\nuninstall -g @google/gemini-cli\ninstall -g @openai/codex@latest\n");
  // No probe ran: the chain-off route is Bun alone, and the plan one step.
  EXPECT_TRUE(probed_.empty());
  auto preview = mgr->PreviewPlan(Context(), "claude");
  ASSERT_TRUE(preview);
  // With the chain off, even the tool that has a native installer gets a single step, and the plan
  // no longer claims that it updates itself.
  EXPECT_EQ(ids(preview->Plan.Steps), (std::vector<std::string>{"legacy"}));
  EXPECT_FALSE(preview->SelfUpdates);
}

TEST_F(PlannedTest, ABunInstallThatFailsKeepsTheEndOfItsOutput) {
  set("KAVRA_INSTALL_CHAIN", "off");
  std::string long_text;
  // Each of these characters takes three bytes in UTF-8, so the output is 2100 bytes long and has
  // to be cut.
  for (int i = 0; i < 700; ++i) long_text += "错";
  writeScript(bin_ + "/bun", "printf '%s' '" + long_text + "'\nexit 1\n");
  GeminiInstaller gemini(std::make_shared<BunRuntime>());
  auto r = gemini.Install(Context());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  ASSERT_TRUE(HasPrefix(r->Message, "安装失败: ...(已截断)"));
  const std::string tail = r->Message.substr(std::string("安装失败: ...(已截断)").size());
  // 500 is not a multiple of three, so a cut at exactly 500 bytes would split a character. The
  // longest tail that passes both checks is 498 bytes, or 166 characters.
  EXPECT_LE(tail.size(), 500u);
  EXPECT_EQ(tail.size() % 3, 0u);  // whole characters only
}

// A Quarn installer whose install may fail.
class FakeQuarn : public ToolInstaller {
 public:
  // What Detect reports. Install overwrites it, so it carries over from one run of the plan to the
  // next.
  bool installed = false;
  // Decides both the result of the next Install and whether Detect finds the tool afterwards.
  bool install_works = false;
  Result<void> ConfigureProxy(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<ToolStatus> Detect(const Context&) override { return ToolStatus{"quarn", installed, "1.0.0", "", false, "/q"}; }
  Result<InstallResult> Install(const Context&) override {
    installed = install_works;
    return InstallResult{"quarn", install_works, "", install_works ? "ok" : "install-quarn exited 2", ""};
  }
  Result<InstallResult> Uninstall(const Context&) override { return InstallResult{}; }
  Result<InstallResult> Update(const Context&) override { return InstallResult{}; }
};

TEST_F(PlannedTest, QuarnsBunStepOnlyPreparesItsInstall) {
  writeScript(bin_ + "/bun", "echo 1.4.2\n");
  auto quarn = std::make_shared<FakeQuarn>();
  Manager mgr({{"quarn", quarn}});
  // Prepares a new plan for each run while the FakeQuarn object keeps its state, which is how the
  // three runs below differ.
  auto run = [&] {
    auto p = mgr.PreparePlan(Context(), "quarn");
    EXPECT_TRUE(p);
    EXPECT_EQ(ids(p->Plan.Steps), (std::vector<std::string>{"ensure-bun", "legacy"}));
    ip::RunOptions o;
    // One try per step, so a failing install ends the run instead of being repeated.
    o.MaxAttempts = 1;
    return ip::Run(Context(), p->Spec, p->Plan, p->Strategies, o);
  };
  // Bun ready, Quarn not yet: the install's own failure is the one told.
  auto failed = run();
  ASSERT_FALSE(failed.Success);
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Strategy, "legacy");
  // Both steps are listed. The Bun step did its work but did not bring the tool, so it appears as
  // skipped with a reason and the failure belongs to the second step.
  ASSERT_EQ(failed.Tried.size(), 2u);
  EXPECT_TRUE(failed.Tried[0].Skipped);
  EXPECT_EQ(failed.Tried[0].Reason.ZH, "Bun 已就绪，接着安装 Quarn");

  quarn->install_works = true;
  auto ok = run();
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Strategy, "legacy");
  // Already there: the run ends after Bun.
  auto there = run();
  // The previous run left installed set to true, so the tool is found right after the first step
  // and the legacy step is not needed.
  EXPECT_TRUE(there.Success);
  EXPECT_EQ(there.Strategy, "ensure-bun");
}

// A package tarball as npm publishes it, whose command prints `version`.
std::string PackageTarball(const std::string& name, const std::string& command, const std::string& version) {
  // For "@google/gemini-cli", "gemini" and "0.9.1" this gives
  // {"name":"@google/gemini-cli","version":"0.9.1","bin":{"gemini":"cli.js"}}. The bin entry is
  // what makes npm create the command link.
  const std::string manifest = R"({"name":")" + name + R"(","version":")" + version + R"(","bin":{")" + command +
                               R"(":"cli.js"}})";
  const std::string cli = "#!/usr/bin/env node\nconsole.log('" + version + "')\n";
  // libarchive writes into this fixed buffer and does not grow it, so the compressed archive must
  // fit into 64 KiB; the two small files stay far below that.
  std::string out(64 * 1024, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  // npm expects the files of a package inside one top folder, which it strips when unpacking.
  for (const auto& [path, body] : {std::pair{std::string("package/package.json"), manifest},
                                   std::pair{std::string("package/cli.js"), cli}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The size is part of the tar header, so it has to be known before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the rest of the gzip stream. Only after that does
  // the buffer hold the whole file, so the resize has to come later.
  archive_write_close(a);
  archive_write_free(a);
  // Cuts off the unused zero bytes; otherwise they would be part of the tarball and of its
  // checksum.
  out.resize(used);
  return out;
}

TEST_F(PlannedTest, APlannedGeminiInstallFromALoopbackRegistryAndItsRemovalThroughNpm) {
  // Searches the real PATH, since the fixture's lookPath only knows the temporary folder.
  auto real_npm = platform::process::LookPath("npm");
  auto real_node = platform::process::LookPath("node");
  if (!real_npm || !real_node) GTEST_SKIP() << "npm and node are not installed";
  const std::string name = "@google/gemini-cli", version = "0.9.1";
  const std::string tarball = PackageTarball(name, "gemini", version);
  // The port is known only after the server has started. The handler captures this variable by
  // reference, so the tarball link it sends carries the real port.
  int port = 0;
  std::vector<std::string> asked;
  // The handler runs on the server's threads, so the list of requests needs a lock.
  std::mutex asked_mu;
  http::ServerOptions o;
  o.handler = [&](http::Request& req, http::ResponseWriter& w) {
    {
      std::lock_guard lock(asked_mu);
      asked.push_back(req.Path());
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The slash of a scoped package name can arrive encoded as %2f, so both spellings get the
    // metadata. Its shasum is computed from the same tarball, because npm rejects a download that
    // does not match.
    if (req.Path() == "/@google/gemini-cli" || req.Path() == "/@google%2fgemini-cli") {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"name":")" + name + R"(","dist-tags":{"latest":")" + version + R"("},"versions":{")" + version +
                    R"(":{"name":")" + name + R"(","version":")" + version + R"(","bin":{"gemini":"cli.js"},"dist":{"tarball":")" +
                    base + "/gemini-cli.tgz" + R"(","shasum":")" + Sha1Hex(tarball) + R"("}}}})");
    } else if (req.Path() == "/gemini-cli.tgz") {
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(tarball);
    } else if (HasSuffix(req.Path(), "/SHASUMS256.txt") || req.Path() == "/") {
      (void)w.Write("ok");
    } else {
      // Anything else is refused; the paths in asked then show up in the message of a failed
      // install.
      http::WriteError(w, "not found", 404);
    }
  };
  http::Server registry(o);
  ASSERT_TRUE(registry.Start());
  port = registry.Port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The real probe, against loopback only.
  probeSourcesFn = [](const Context& ctx, const std::vector<ProbeTarget>& t) { return ProbeSources(ctx, std::nullopt, t); };
  set("KAVRA_NODE_DIST_URL", base);
  set("KAVRA_CN_MIRROR_URL", base);
  set("KAVRA_BUN_DIST_URL", base);
  runtimepaths::SetNpmRegistry(base);
  // The portable Node stands in as one of major 24, running this machine's
  // node; npm sits beside it.
  const std::string node_dir = tmp_.path() + "/roaming/kavra-deck/runtime/node/bin";
  // Only a plain --version is answered by the script, so the plan sees major 24 whatever this
  // machine has. Every other call is handed to the real node with its arguments unchanged.
  writeScript(node_dir + "/node", "[ \"$1\" = --version ] && { echo v24.21.0; exit 0; }\nexec '" + *real_node + "' \"$@\"\n");
  ASSERT_EQ(::symlink(ResolveLinks(*real_npm).value_or(*real_npm).c_str(), (node_dir + "/npm").c_str()), 0);
  // A second link on the fixture's PATH, so npm is also found by a lookup that does not go through
  // the portable runtime.
  ASSERT_EQ(::symlink((node_dir + "/npm").c_str(), (bin_ + "/npm").c_str()), 0);
  const std::string prefix = tmp_.path() + "/npm-global";
  set("NPM_CONFIG_PREFIX", prefix);
  // The same prefix as in set() above, this time for the npm child process, which reads the real
  // environment. If the two differed, npm would install where the detection does not look.
  ScopedSetenv e1("NPM_CONFIG_PREFIX", prefix);
  // This and the next variables keep npm away from the user's own cache, settings and proxies, so
  // the run depends on the loopback registry alone.
  ScopedSetenv e2("npm_config_cache", tmp_.path() + "/npm-cache");
  ScopedSetenv e3("npm_config_userconfig", tmp_.path() + "/npmrc");
  ScopedSetenv e4("npm_config_update_notifier", "false");
  ScopedSetenv e5("npm_config_proxy", "");
  ScopedSetenv e6("npm_config_https_proxy", "");

  std::vector<std::string> stages;
  // The sink may be called from another thread than the test's, so the list is locked.
  std::mutex stages_mu;
  const Context ctx = WithStageSink(Context(), [&](const std::string& zh, const std::string&) {
    std::lock_guard lock(stages_mu);
    stages.push_back(zh);
  });
  auto mgr = NewManager();
  auto r = mgr->InstallTool(ctx, "gemini");
  // Reset before the first ASSERT, which could leave the test early and keep the override for
  // later tests.
  runtimepaths::SetNpmRegistry("");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << r->Message << " asked: " << Join(asked, " ") << " stages: " << Join(stages, " | ");
  EXPECT_EQ(r->Message, "安装成功（npm 软件源）");
  EXPECT_EQ(r->Version, version);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "正在检测网络和系统…");
  EXPECT_TRUE(Exists(prefix + "/lib/node_modules/@google/gemini-cli/package.json"));

  auto st = mgr->DetectAll(Context())["gemini"];
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.Version, version);
  // The reported path is the command link in the prefix, not the file in node_modules it points
  // to.
  EXPECT_EQ(st.Path, prefix + "/bin/gemini");

  auto un = mgr->UninstallTool(Context(), "gemini");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->Message, "卸载成功");
  // Checks the disk as well as the message, so a removal that only reports success would be
  // noticed.
  EXPECT_FALSE(Exists(prefix + "/lib/node_modules/@google/gemini-cli/package.json"));
  EXPECT_FALSE(mgr->DetectAll(Context())["gemini"].Installed);
  (void)registry.Shutdown(std::chrono::milliseconds(500));
}

TEST_F(PlannedTest, ANativeClaudeIsRemovedByItsFootprint) {
  // The native layout keeps the program in a folder per version, with a link in ~/.local/bin
  // pointing to the current one.
  writeScript(home_ + "/.local/share/claude/versions/2.0.14", "echo 2.0.14\n");
  (void)MkdirAll(home_ + "/.local/bin", 0755);
  ASSERT_EQ(::symlink((home_ + "/.local/share/claude/versions/2.0.14").c_str(), (home_ + "/.local/bin/claude").c_str()), 0);
  // A neighbour in the same folder, which must survive the removal.
  writeScript(home_ + "/.local/bin/keep", "exit 0\n");
  ClaudeInstaller claude(std::make_shared<BunRuntime>());
  ASSERT_EQ(*claude.execPath(), home_ + "/.local/bin/claude");
  auto r = claude.Uninstall(Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Tool, "claude");
  // The two items are the link in .local/bin and the folder .local/share/claude.
  EXPECT_EQ(r->Message, "卸载成功（已移除官方安装的 2 项文件）");
  // Lstat looks at the link itself. With its target gone, a check that follows links would call a
  // leftover link absent.
  EXPECT_FALSE(Lstat(home_ + "/.local/bin/claude"));
  EXPECT_FALSE(Exists(home_ + "/.local/share/claude"));
  EXPECT_TRUE(Exists(home_ + "/.local/bin/keep"));
  EXPECT_FALSE(claude.Detect(Context())->Installed);
}

TEST_F(PlannedTest, AnNpmCopyIsRemovedWithNpmAndItsFailureKeepsTheOutput) {
  const std::string prefix = tmp_.path() + "/npm-global";
  writeScript(prefix + "/lib/node_modules/@openai/codex/bin/codex.js", "echo 0.46.0\n");
  (void)MkdirAll(prefix + "/bin", 0755);
  ASSERT_EQ(::symlink((prefix + "/lib/node_modules/@openai/codex/bin/codex.js").c_str(), (prefix + "/bin/codex").c_str()), 0);
  set("NPM_CONFIG_PREFIX", prefix);
  CodexInstaller codex(std::make_shared<BunRuntime>());
  // There is no npm in bin_ yet. The copy is recognised as npm's by its place, so the message
  // names the exact command to run by hand.
  auto missing = codex.Uninstall(Context());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Success);
  EXPECT_EQ(missing->Message, "卸载失败: 找不到 npm。请在终端运行 npm uninstall -g @openai/codex");
  const std::string log = tmp_.path() + "/npm.log";
  // Records its arguments, prints an error and fails, so that both the call and the kept output
  // can be checked.
  writeScript(bin_ + "/npm", "echo \"$*\" >> '" + log + "'\necho 'EACCES: permission denied'\nexit 1\n");
  auto failed = codex.Uninstall(Context());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Success);
  EXPECT_TRUE(HasPrefix(failed->Message, "卸载失败: ")) << failed->Message;
  EXPECT_NE(failed->Message.find("EACCES: permission denied"), std::string::npos);
  // Exactly one call: the failed removal was neither repeated with npm nor counted for the earlier
  // attempt without it.
  EXPECT_EQ(*ReadFile(log), "uninstall -g @openai/codex\n");
}

}  // namespace
}  // namespace deck::installer
