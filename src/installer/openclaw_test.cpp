#include "installer/openclaw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {
namespace {

namespace fs = std::filesystem;

TEST(OpenClawNode, VersionRule) {
  const std::pair<const char*, bool> cases[] = {
      {"24.16.0", true},  {"v24.21.0", true},  {"26.1.0", true},   {"27.0.0", true},     {" v30.2 ", true},
      {"24.15.9", false}, {"25.9.0", false},   {"26.0.0", false},  {"22.12.0", false},   {"24", false},
      {"unknown", false}, {"vv24.16.0", false}, {"24.x.0", false}, {"", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(openClawNodeSupported(v), want) << v;
}

TEST(OpenClawNode, BestVersionKeepsTheEarlierOnATie) {
  EXPECT_EQ(bestNodeVersion({{"a", "22.12.0"}, {"b", "22.12.5"}}), "22.12.0");
  EXPECT_EQ(bestNodeVersion({{"a", "unknown"}, {"b", "v20.1.0"}, {"c", "18.99.0"}}), "v20.1.0");
  EXPECT_EQ(bestNodeVersion({{"a", "unknown"}}), "");
}

TEST(OpenClawNode, PrependPath) {
  EXPECT_EQ(prependPathEnv({"A=1"}, "/n"), (std::vector<std::string>{"A=1", "PATH=/n"}));
  EXPECT_EQ(prependPathEnv({"A=1", "Path=/usr/bin", "PATH=/x", "=odd"}, "/n"),
            (std::vector<std::string>{"A=1", "Path=/n:/usr/bin", "PATH=/x", "=odd"}));
}

TEST(OpenClawNode, RequirementMessageNamesTheBestVersionOrNone) {
  auto r = nodeRequirementResult("20.11.1");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Tool, "openclaw");
  EXPECT_EQ(r.HelpURL, kOpenClawWebsite);
  EXPECT_TRUE(HasPrefix(r.Message, "OpenClaw 需要 Node.js 24.16 或更新版本，而这台电脑上最新的是 20.11.1，"));
  EXPECT_NE(r.Message.find(std::string(kOpenClawWebsite)), std::string::npos);
  EXPECT_NE(nodeRequirementResult("").Message.find("没有检测到可用的 Node.js"), std::string::npos);
}

// The Node.js choice with the machine replaced by a scripted listing.
class EnsureNode : public ::testing::Test {
 protected:
  void SetUp() override {
    savedList_ = listNodeCandidates;
    savedInstall_ = installPortableNodeForOpenClaw;
    savedProbe_ = probePortableNodeVersion;
    portableBin_ = *runtimepaths::PortableNodeBinDir();
    listNodeCandidates = [this](const Context&) { return listings_.at(std::min(lists_++, listings_.size() - 1)); };
    installPortableNodeForOpenClaw = [this](const Context&) -> std::optional<Error> {
      ++installs_;
      return installErr_;
    };
  }
  void TearDown() override {
    listNodeCandidates = savedList_;
    installPortableNodeForOpenClaw = savedInstall_;
    probePortableNodeVersion = savedProbe_;
  }
  std::string portableExe() const { return portableBin_ + "/node"; }

  testutil::TempDir tmp_;
  testutil::ScopedEnv appdata_{"APPDATA", tmp_.path() + "/roaming"};
  std::string portableBin_;
  std::vector<std::vector<nodeCandidate>> listings_;
  size_t lists_ = 0;
  int installs_ = 0;
  std::optional<Error> installErr_;
  decltype(listNodeCandidates) savedList_;
  decltype(installPortableNodeForOpenClaw) savedInstall_;
  decltype(probePortableNodeVersion) savedProbe_;
};

TEST_F(EnsureNode, PathNodeWinsAndAStalePortableCopyIsRefreshedOnce) {
  listings_ = {{{portableExe(), "22.1.0"}, {"/opt/node24/bin/node", "24.16.0"}}};
  auto got = ensureOpenClawNode(Context());
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "/opt/node24/bin");
  EXPECT_EQ(installs_, 1);
}

TEST_F(EnsureNode, OnlyOldNodeGetsThePortableCopy) {
  listings_ = {{{"/usr/bin/node", "22.12.0"}}, {{portableExe(), "24.21.0"}, {"/usr/bin/node", "22.12.0"}}};
  auto got = ensureOpenClawNode(Context());
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), portableBin_);
  EXPECT_EQ(installs_, 1);
}

TEST_F(EnsureNode, FailedPortableInstallCarriesItsError) {
  listings_ = {{{"/usr/bin/node", "20.11.1"}}};
  installErr_ = Error("download refused: 403");
  auto got = ensureOpenClawNode(Context());
  ASSERT_TRUE(std::holds_alternative<InstallResult>(got));
  const auto& r = std::get<InstallResult>(got);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.HelpURL, kOpenClawWebsite);
  EXPECT_NE(r.Message.find("没有成功：download refused: 403。"), std::string::npos);
  EXPECT_EQ(lists_, 1u);  // nothing else happened
}

TEST_F(EnsureNode, PortableCopyThatDoesNotAnswerLeavesNoUsableNode) {
  listings_ = {{}, {}};
  auto got = ensureOpenClawNode(Context());
  ASSERT_TRUE(std::holds_alternative<InstallResult>(got));
  EXPECT_NE(std::get<InstallResult>(got).Message.find("没有检测到可用的 Node.js"), std::string::npos);
  EXPECT_EQ(installs_, 1);
}

TEST_F(EnsureNode, PortableNodeUsableFor) {
  probePortableNodeVersion = [](const Context&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_TRUE(PortableNodeUsableFor("node"));
  EXPECT_TRUE(PortableNodeUsableFor("claude.cmd"));
  EXPECT_TRUE(PortableNodeUsableFor("openclaw"));
  probePortableNodeVersion = [](const Context&) -> std::optional<std::string> { return "22.12.0"; };
  EXPECT_FALSE(PortableNodeUsableFor(" OPENCLAW.CMD "));
  EXPECT_FALSE(PortableNodeUsableFor("/home/u/.bun/bin/openclaw"));
  EXPECT_TRUE(PortableNodeUsableFor("claude"));
  probePortableNodeVersion = [](const Context&) -> std::optional<std::string> { return "24.21.0"; };
  EXPECT_TRUE(PortableNodeUsableFor("openclaw"));
}

// The install and the command-line road of the settings file with scripted
// executables for Bun, Node.js and OpenClaw.
class OpenClawRun : public ::testing::Test {
 protected:
  void SetUp() override {
    savedList_ = listNodeCandidates;
    savedInstall_ = installPortableNodeForOpenClaw;
    savedProbe_ = probePortableNodeVersion;
    savedLocator_ = openClawLocator;
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    fs::create_directories(bin());
    ::setenv("PATH", (bin() + ":" + savedPath_).c_str(), 1);
    probePortableNodeVersion = [](const Context&) -> std::optional<std::string> { return std::nullopt; };
    installPortableNodeForOpenClaw = [](const Context&) -> std::optional<Error> { return Error("offline"); };
  }
  void TearDown() override {
    listNodeCandidates = savedList_;
    installPortableNodeForOpenClaw = savedInstall_;
    probePortableNodeVersion = savedProbe_;
    openClawLocator = savedLocator_;
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  std::string bin() const { return tmp_.path() + "/bin"; }
  std::string log() const { return tmp_.path() + "/calls.log"; }
  std::string cfg() const { return tmp_.path() + "/home/.openclaw/openclaw.json"; }
  static void Script(const std::string& p, const std::string& body) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
  }
  void Node(const std::string& dir, const std::string& version) {
    Script(dir + "/node", "echo v" + version + "\n");
  }
  std::string Calls() const { return ReadFile(log()).value_or(""); }

  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"HOME", tmp_.path() + "/home"};
  testutil::ScopedEnv appdata_{"APPDATA", tmp_.path() + "/roaming"};
  testutil::ScopedEnv cfgPath_{"OPENCLAW_CONFIG_PATH", std::nullopt};
  std::string savedPath_;
  decltype(listNodeCandidates) savedList_;
  decltype(installPortableNodeForOpenClaw) savedInstall_;
  decltype(probePortableNodeVersion) savedProbe_;
  decltype(openClawLocator) savedLocator_;
};

TEST_F(OpenClawRun, OldNodeOnlyFailsBeforeAnyPackageRun) {
  Node(bin(), "20.11.1");
  Script(bin() + "/bun", "echo \"$@\" >> " + log() + "\n");
  OpenClawInstaller inst(std::make_shared<BunRuntime>());
  auto r = inst.Install(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->HelpURL, kOpenClawWebsite);
  EXPECT_NE(r->Message.find("offline"), std::string::npos);
  EXPECT_EQ(Calls(), "");
}

TEST_F(OpenClawRun, InstallRunsBunWithTheChosenNodeFirstOnPath) {
  const std::string node24 = tmp_.path() + "/node24";
  Node(bin(), "20.11.1");
  Node(node24, "24.16.0");
  listNodeCandidates = [&](const Context&) {
    return std::vector<nodeCandidate>{{bin() + "/node", "20.11.1"}, {node24 + "/node", "24.16.0"}};
  };
  // The fake Bun records its arguments and the node it would run, then
  // leaves an openclaw behind as the real one does.
  Script(bin() + "/bun", "echo \"$@\" >> " + log() + "\nnode --version >> " + log() + "\nprintf '#!/bin/sh\\necho 2026.1.5\\n' > " +
                             bin() + "/openclaw\nchmod 755 " + bin() + "/openclaw\n");
  OpenClawInstaller inst(std::make_shared<BunRuntime>());
  auto r = inst.Install(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->Version, "2026.1.5");
  EXPECT_EQ(Calls(), "add -g --trust openclaw@latest\nv24.16.0\n");
}

TEST_F(OpenClawRun, CommentedFileGoesThroughTheBatchSetCommand) {
  const std::string orig = "{\n  // mine\n  \"gateway\": {\"port\": 1}\n}\n";
  fs::create_directories(fs::path(cfg()).parent_path());
  std::ofstream(cfg(), std::ios::binary) << orig;
  // Records each call, keeps a copy of the batch file and checks its mode.
  Script(bin() + "/openclaw", "echo \"$1 $2\" >> " + log() +
                                  "\nif [ \"$2\" = set ]; then cp \"$4\" " + tmp_.path() +
                                  "/batch.copy; stat -c %a \"$4\" >> " + log() + "; echo '{\"written\":true}' > " +
                                  cfg() + "; fi\n");
  OpenClawInstaller inst(std::make_shared<BunRuntime>());
  auto r = inst.ConfigureProxy(Context(), "http://127.0.0.1:19090/", "sk-deck-zz");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Calls(), "config validate\nconfig set\n600\nconfig validate\n");
  EXPECT_EQ(*ReadFile(cfg()), "{\"written\":true}\n");
  EXPECT_EQ(*ReadFile(cfg() + ".deck-bak"), orig);
  EXPECT_NE(ReadFile(tmp_.path() + "/batch.copy")->find(R"("value":"sk-deck-zz")"), std::string::npos);
  // No batch file is left behind.
  const std::string batchDir = tmp_.path() + "/roaming/kavra-deck/tmp";
  ASSERT_TRUE(fs::exists(batchDir));
  EXPECT_EQ(fs::status(batchDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(batchDir));

  // A model change on such a file is refused and changes nothing.
  std::ofstream(cfg(), std::ios::binary | std::ios::trunc) << orig;
  auto m = inst.ConfigureModel(Context(), "claude-opus-4");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("无法按标准 JSON 读取"), std::string::npos);
  EXPECT_EQ(*ReadFile(cfg()), orig);
}

TEST_F(OpenClawRun, RefusedBatchSetRestoresTheFile) {
  const std::string orig = "{ /* c */ }";
  fs::create_directories(fs::path(cfg()).parent_path());
  std::ofstream(cfg(), std::ios::binary) << orig;
  Script(bin() + "/openclaw", "if [ \"$2\" = set ]; then echo 'broken' > " + cfg() +
                                  "; echo 'Invalid path models.x' >&2; exit 1; fi\n");
  OpenClawInstaller inst(std::make_shared<BunRuntime>());
  auto r = inst.ConfigureProxy(Context(), "http://127.0.0.1:19090", "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<clawcfg::toolRejection>(), nullptr);
  EXPECT_EQ(*ReadFile(cfg()), orig);
  EXPECT_TRUE(fs::is_empty(tmp_.path() + "/roaming/kavra-deck/tmp"));
}

TEST_F(OpenClawRun, StrictFileIsWrittenAndValidated) {
  Script(bin() + "/openclaw", "echo \"$1 $2\" >> " + log() + "\ngrep -q anthropic-messages " + cfg() +
                                  " || { echo 'Config invalid'; exit 1; }\n");
  OpenClawInstaller inst(std::make_shared<BunRuntime>());
  auto r = inst.ConfigureProxy(Context(), "http://127.0.0.1:19090", "k");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(ReadFile(cfg())->find("\"apiKey\": \"k\""), std::string::npos);
  EXPECT_NE(Calls().find("config validate"), std::string::npos);
}

}  // namespace
}  // namespace deck::installer
