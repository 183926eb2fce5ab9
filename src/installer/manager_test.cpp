/*
 * Runs the manager against recording fakes, so a test can assert which installer was called, how
 * often and with what arguments. The fixture builds a manager over three fakes, one of them not
 * installed, and points the home variables at a temporary folder. Tests feed state in through
 * manifests and the fakes' flags, then read it back from the returned results and from the fakes'
 * fields. The last two tests stand apart: one checks the endpoint forms as a plain function, the
 * other builds the full manager with its real installers.
 */
#include "installer/manager.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::installer {
namespace {

// An installer that records what it was asked.
class FakeInstaller : public ToolInstaller, public ModelConfigurable, public ManifestAware {
 public:
  // The default version 1.4.0 is the one the manifest guards compare with, so a manifest naming
  // "1.4.0" makes this tool current.
  explicit FakeInstaller(std::string id, bool installed = true, std::string version = "1.4.0")
      : id_(std::move(id)), installed_(installed), version_(std::move(version)) {}

  Result<void> ConfigureProxy(const Context&, const std::string& endpoint, const std::string&) override {
    endpoints.push_back(endpoint);
    return {};
  }
  Result<ToolStatus> Detect(const Context&) override {
    // An error, not a status with Installed false: DetectAll has to turn it into an entry of its
    // own.
    if (detect_fails) return Fail(Error("detect failed"));
    ToolStatus s;
    s.Name = id_;
    s.Installed = installed_;
    s.Version = version_;
    return s;
  }
  Result<InstallResult> Install(const Context&) override {
    // Counted before the failure check, so a failed attempt counts as well. Detect keeps answering
    // with the constructor's values afterwards.
    ++installs;
    if (install_fails) return Fail(Error("disk full"));
    return InstallResult{id_, true, "2.0.0", "ok", ""};
  }
  Result<InstallResult> Uninstall(const Context&) override { return InstallResult{id_, true, "", "removed", ""}; }
  Result<InstallResult> Update(const Context&) override { return InstallResult{id_, true, "", "updated", ""}; }
  Result<void> ConfigureModel(const Context&, const std::string& model) override {
    models.push_back(model);
    return {};
  }
  void SetExpectedSHA256(const std::string& s) override { sha = s; }
  void SetOverrideURL(const std::string& u) override { url = u; }
  void SetProgressFn(ProgressFn fn) override { progress = std::move(fn); }

  int installs = 0;
  bool install_fails = false;
  bool detect_fails = false;
  std::vector<std::string> endpoints, models;
  // "unset" differs from the empty string, so a test can tell an override that SetManifest cleared
  // from one it never touched.
  std::string sha = "unset", url = "unset";
  ProgressFn progress;

 private:
  std::string id_;
  bool installed_;
  std::string version_;
};

class ManagerTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Declared after tmp_, whose path it reads, and therefore undone before the folder is removed.
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path()}, {"HOME", tmp_.path()}}));
  std::shared_ptr<FakeInstaller> codex_ = std::make_shared<FakeInstaller>("codex");
  std::shared_ptr<FakeInstaller> claude_ = std::make_shared<FakeInstaller>("claude");
  // The one tool that is not installed: the configuration calls must pass it over, while the
  // operations on all tools still reach it.
  std::shared_ptr<FakeInstaller> pico_ = std::make_shared<FakeInstaller>("picoclaw", false);
  // The map shares ownership with the typed pointers above, so what the manager does to an
  // installer can be read through them.
  Manager mgr_{{{"codex", codex_}, {"claude", claude_}, {"picoclaw", pico_}}};

  // Each tool covers one case: codex carries the status and version for the guards, picoclaw an
  // asset for this machine, claude only one for windows/amd64. The test that expects claude's
  // overrides cleared thus needs a machine with another key.
  toolmanifest::ManifestPtr manifest(std::string status, std::string latest) {
    auto m = std::make_shared<toolmanifest::Manifest>();
    m->tools["codex"].status = std::move(status);
    m->tools["codex"].latest_version = std::move(latest);
    m->tools["picoclaw"].platforms[PlatformKey()] = {"https://dl/pico", std::string(64, 'a')};
    m->tools["claude"].platforms["windows/amd64"] = {"https://dl/claude", std::string(64, 'b')};
    return m;
  }
};

TEST_F(ManagerTest, UnknownIdsListTheCoreTools) {
  // The error lists the core tools, not the map's keys: quarn is refused and still appears among
  // the choices.
  for (auto id : {"vim", "quarn"}) {  // quarn has no installer in this map
    auto r = mgr_.InstallTool(Context(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("未知工具（unknown tool）: ") + id +
                                       "，可选值: quarn, claude, codex, gemini, picoclaw, nullclaw, zeroclaw, openclaw");
  }
  EXPECT_FALSE(mgr_.UpdateTool(Context(), "vim"));
  EXPECT_FALSE(mgr_.UninstallTool(Context(), "vim"));
  // Configuration gives the short message, without the list of choices.
  EXPECT_EQ(mgr_.ConfigureTool(Context(), "vim", "x", "k").error().message(), "未知工具（unknown tool）: vim");
}

TEST_F(ManagerTest, TheManifestGuardsComeBeforeAnyInstall) {
  mgr_.SetManifest(manifest("coming-soon", ""));
  auto soon = mgr_.InstallTool(Context(), "codex");
  // A refused install is a result with Success false, not an error, so the Result itself has to
  // hold a value here.
  ASSERT_TRUE(soon);
  EXPECT_FALSE(soon->Success);
  EXPECT_EQ(soon->Message, "codex 暂未发布稳定版 — Kavra 上架后在 Deck 中刷新即可一键安装");

  mgr_.SetManifest(manifest("", "1.4.0"));
  auto current = mgr_.InstallTool(Context(), "codex");
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->Success);
  EXPECT_EQ(current->Message, "已是最新版本");
  // Covers both guards at once: neither the unreleased nor the current tool got as far as Install.
  EXPECT_EQ(codex_->installs, 0);

  mgr_.SetManifest(nullptr);  // keeps the last manifest
  mgr_.SetManifest(manifest("", "v1.4.0"));  // "v1.4.0" is not "1.4.0": the install runs
  auto r = mgr_.InstallTool(Context(), "codex");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "ok");
  EXPECT_EQ(codex_->installs, 1);
}

TEST_F(ManagerTest, OverridesFollowThisMachinesPlatformKey) {
  mgr_.SetManifest(manifest("", ""));
  EXPECT_EQ(pico_->url, "https://dl/pico");
  EXPECT_EQ(pico_->sha, std::string(64, 'a'));
  EXPECT_EQ(claude_->url, "");  // only a Windows asset: cleared
  EXPECT_EQ(claude_->sha, "");
  // Unlike a null manifest, an empty one is stored and clears the overrides, as it has no asset
  // for any tool.
  auto empty = std::make_shared<toolmanifest::Manifest>();
  mgr_.SetManifest(empty);
  EXPECT_EQ(pico_->url, "");
  EXPECT_EQ(mgr_.CurrentManifest(), empty);

  mgr_.SetProgressCallback("codex", [](int64_t, int64_t, int) {});
  EXPECT_TRUE(codex_->progress);
  // A null callback is handed on too, which removes the one set before.
  mgr_.SetProgressCallback("codex", nullptr);
  EXPECT_FALSE(codex_->progress);
}

TEST_F(ManagerTest, ConfigurationAcrossTools) {
  // One input, two forms: codex keeps "/v1" without the trailing slash, claude loses "/v1" as
  // well.
  auto errs = mgr_.ConfigureAllProxy(Context(), "http://127.0.0.1:19090/v1/", "k");
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(codex_->endpoints, std::vector<std::string>{"http://127.0.0.1:19090/v1"});
  EXPECT_EQ(claude_->endpoints, std::vector<std::string>{"http://127.0.0.1:19090"});
  EXPECT_TRUE(pico_->endpoints.empty());  // not installed
  ASSERT_TRUE(mgr_.ConfigureTool(Context(), "claude", "http://x/v1/", "k"));
  EXPECT_EQ(claude_->endpoints.back(), "http://x/v1/");  // as given

  // An empty entry counts as no choice, so codex falls back to the default while claude takes its
  // own model.
  mgr_.ConfigureAllModels(Context(), "m-default", {{"codex", ""}, {"claude", "m-claude"}});
  EXPECT_EQ(codex_->models, std::vector<std::string>{"m-default"});
  EXPECT_EQ(claude_->models, std::vector<std::string>{"m-claude"});
  // With neither a default nor an entry the tool is skipped: codex still has the single model from
  // the call before.
  mgr_.ConfigureAllModels(Context(), "", {});
  EXPECT_EQ(codex_->models.size(), 1u);
}

TEST_F(ManagerTest, AllToolOperationsWalkTheFixedOrder) {
  // The first tool fails, yet the walk goes on and the failure becomes a result in its place. Core
  // tools without an installer in this map add no entry, hence three results.
  claude_->install_fails = true;
  auto all = mgr_.InstallAll(Context());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Tool, "claude");
  EXPECT_EQ(all[0].Message, "安装失败: disk full");
  EXPECT_EQ(all[1].Tool, "codex");
  EXPECT_EQ(all[2].Tool, "picoclaw");
  EXPECT_EQ(mgr_.UninstallAll(Context()).size(), 3u);
  auto updated = mgr_.UpdateAll(Context());
  // codex is a package tool: its copy (no path here) is named for the user.
  EXPECT_EQ(updated[1].Message, "Deck 无法自动更新这份安装(unknown),请在终端运行:npm install -g @openai/codex@latest");
  // picoclaw goes through its installer's own Update, and does so although it is not installed.
  EXPECT_EQ(updated[2].Message, "updated");

  codex_->detect_fails = true;
  auto seen = mgr_.DetectAll(Context());
  EXPECT_FALSE(seen["codex"].Installed);
  // Reading a missing key would create an entry with an empty name, so this line proves that
  // DetectAll itself filled one in for the failed tool.
  EXPECT_EQ(seen["codex"].Name, "codex");
  EXPECT_TRUE(seen["claude"].Installed);
}

TEST(ToolEndpoint, EachToolsForm) {
  // Trailing slashes go first, then "/v1" is added or removed: with and without it in the input,
  // codex ends in exactly one.
  EXPECT_EQ(ToolEndpoint("codex", "http://h/v1/"), "http://h/v1");
  EXPECT_EQ(ToolEndpoint("codex", "http://h"), "http://h/v1");
  EXPECT_EQ(ToolEndpoint("claude", "http://h/v1"), "http://h");
  EXPECT_EQ(ToolEndpoint("gemini", "http://h//"), "http://h");
  // An empty endpoint is not rejected; codex's suffix is added all the same.
  EXPECT_EQ(ToolEndpoint("codex", ""), "/v1");
  EXPECT_EQ(ToolEndpoint("claude", ""), "");
}

TEST(Manager, TheBuiltManagerAnswersForEveryTool) {
  auto mgr = NewManager();
  // Every core tool has its installer.
  std::vector<std::string> ids;
  // A std::map walks its keys in sorted order, so the expected list is alphabetical and not in the
  // order of ToolOrder().
  for (const auto& [id, st] : mgr->DetectAll(Context())) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "nullclaw", "openclaw", "picoclaw", "quarn", "zeroclaw"}));
  EXPECT_TRUE(mgr->Has("quarn"));
  // The plan engine presents Quarn as Bun first, then its install script.
  auto plan = mgr->PreviewPlan(Context(), "quarn");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Plan.Steps.size(), 2u);
  EXPECT_EQ(plan->Plan.Steps[0].ID, "ensure-bun");
  EXPECT_EQ(plan->Plan.Steps[1].ID, "legacy");
  EXPECT_TRUE(mgr->GetRuntime());
  EXPECT_TRUE(mgr->GetNodeRuntime());
}

}  // namespace
}  // namespace deck::installer
