#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {
namespace {

const std::string kPipe = "\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab";

TEST(ClassifyTarget, TheThirteenRows) {
  const Target t = Targets("/deck/nmh")[0];
  const std::string relay = "/bin/v1/deck-dl-nmh";
  const std::string ours = manifestFor(relay, t);
  const std::string goodSidecar = sidecarText(kPipe, "/usr/bin/kavra-deck");
  struct Case {
    const char* name;
    bool readFails;
    RegValue v;
    std::map<std::string, std::string> files;
    std::string expectRelay;
    std::string state, reason;
  };
  auto key = [](std::string v) { return RegValue{true, true, std::move(v), false}; };
  const std::string mp = t.ManifestPath;
  const std::string sc = "/bin/v1/ravozizu_nmh.relay.json";
  std::map<std::string, std::string> okFiles = {{mp, ours}, {relay, "x"}, {sc, goodSidecar}, {"/usr/bin/kavra-deck", "x"}};
  auto with = [&](std::string path, std::string text) {
    auto f = okFiles;
    if (text.empty()) {
      f.erase(path);
    } else {
      f[path] = text;
    }
    return f;
  };
  std::vector<Case> cases = {
      {"read failed", true, {}, {}, "", "broken", "read-failed"},
      {"no key", false, {}, {}, "", "missing", "key-missing"},
      {"no value", false, RegValue{true, false, "", false}, {}, "", "broken", "value-missing"},
      {"blank value", false, key("  "), {}, "", "broken", "value-missing"},
      {"manifest gone", false, key(mp), with(mp, ""), "", "broken", "manifest-missing"},
      {"manifest invalid", false, key(mp), with(mp, "{"), "", "broken", "manifest-invalid"},
      {"no path", false, key(mp), with(mp, R"({"name":"com.ravozizu.nmh","path":" "})"), "", "broken",
       "manifest-no-path"},
      {"origins", false, key(mp), with(mp, manifestFor(relay, Targets("/deck/nmh")[2])), "", "broken",
       "origins-mismatch"},
      {"relay moved", false, key(mp), okFiles, "/bin/v2/deck-dl-nmh", "broken", "relay-moved"},
      {"relay missing", false, key(mp), with(relay, ""), relay, "broken", "relay-missing"},
      {"ours", false, key(" " + mp + " "), okFiles, relay, "ours", ""},
      {"sidecar pipe case", false, key(mp), with(sc, sidecarText("\\\\.\\pipe\\KAVRA-deck-dl-zo_c3_ab", "/usr/bin/kavra-deck")),
       relay, "broken", "sidecar-missing"},
      {"sidecar exe gone", false, key(mp), with("/usr/bin/kavra-deck", ""), relay, "broken", "sidecar-missing"},
      {"elsewhere", false, key("/opt/rz/m.json"), {{"/opt/rz/m.json", R"({"path":"/opt/rz/relay"})"}, {"/opt/rz/relay", "x"}},
       relay, "otherInstall", "points-elsewhere"},
      {"nowhere", false, key("/opt/rz/m.json"), {{"/opt/rz/m.json", R"({"path":"/opt/rz/relay"})"}}, relay, "broken",
       "points-nowhere"},
  };
  for (const auto& c : cases) {
    auto files = c.files;
    FileReader read = [&](const std::string& p) -> Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return Fail(Error("absent"));
      return it->second;
    };
    FileTest exists = [&](const std::string& p) { return files.count(p) > 0; };
    std::optional<Error> err;
    if (c.readFails) err = Error("access denied");
    auto [state, reason] = classifyTarget(t, c.v, err, c.expectRelay, kPipe, read, exists);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(EvaluatePolicy, BlockAllowAndUserLevel) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<uint32_t> level;
    V block, allow;
    V want;
  } cases[] = {
      {std::nullopt, {}, {}, {}},
      {0u, {}, {}, {"user-hosts-disabled"}},
      {1u, {}, {}, {}},
      {std::nullopt, {"*"}, {}, {"blocklisted"}},
      {std::nullopt, {" com.ravozizu.nmh"}, {"other"}, {"blocklisted"}},
      {std::nullopt, {"*"}, {"  com.ravozizu.nmh  "}, {}},
      {0u, {"*"}, {}, {"user-hosts-disabled", "blocklisted"}},
      {std::nullopt, {"com.ravozizu.nmh.x"}, {}, {}},
  };
  for (const auto& c : cases) {
    V got;
    for (const auto& i : evaluatePolicy("Chrome", c.level, c.block, c.allow)) {
      EXPECT_EQ(i.Browser, "Chrome");
      got.push_back(i.Code);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(NeedsEngineRestart, OnlyWhenEnabledRunningAndAnotherPipe) {
  EXPECT_FALSE(needsEngineRestart(true, true, "\\\\.\\PIPE\\KAVRA-DECK-DL-X", "\\\\.\\pipe\\kavra-deck-dl-x"));
  EXPECT_TRUE(needsEngineRestart(true, true, "", "\\\\.\\pipe\\kavra-deck-dl-x"));
  EXPECT_TRUE(needsEngineRestart(true, true, "\\\\.\\pipe\\old", "\\\\.\\pipe\\kavra-deck-dl-x"));
  EXPECT_FALSE(needsEngineRestart(false, true, "", "\\\\.\\pipe\\kavra-deck-dl-x"));
  EXPECT_FALSE(needsEngineRestart(true, false, "", "\\\\.\\pipe\\kavra-deck-dl-x"));
  EXPECT_FALSE(needsEngineRestart(true, true, "", "/tmp/x.sock"));
}

TEST(ProcessSignals, OwnEngineSkippedOthersOncePerName) {
  auto s = processSignals({{"RavoZizu", "/local/bin/v1/RavoZizu"},
                           {"ravozizu", "/opt/rz/ravozizu"},
                           {"RAVOZIZU", "/opt/rz2/RAVOZIZU"},
                           {"ravozizu-helper", ""},
                           {"bash", "/bin/bash"}},
                          "/local/bin");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Detail, "/opt/rz/ravozizu");
  EXPECT_EQ(s[1].Detail, "ravozizu-helper");
}

class fakeProcs : public ProcessLister {
 public:
  std::vector<ProcInfo> procs;
  Result<std::vector<ProcInfo>> List() override { return procs; }
};

// A service over a Linux registry in temporary folders and a relay that exists.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    paths_ = dlengine::NewPaths(root() + "/roam", root() + "/local");
    relay_ = paths_.VersionDir("v1") + "/deck-dl-nmh";
    procs_ = std::make_shared<fakeProcs>();
  }
  std::string root() const { return tmp_.path(); }
  std::string chromeDir() const { return root() + "/home/.config/google-chrome/NativeMessagingHosts"; }
  std::unique_ptr<Service> service(bool bundled = true) {
    Deps d;
    d.Paths = paths_;
    d.Registry = NewLinuxRegistry(linuxFolders(root() + "/home/.config", root() + "/home", root() + "/etc",
                                               root() + "/usr"));
    d.Processes = procs_;
    if (bundled) d.RelayPath = [this](bool) -> Result<std::string> { return relay_; };
    d.EnginePipe = [this] { return engine_; };
    d.LocalAppData = root() + "/localappdata";
    d.Account = "Zoë";
    return NewService(std::move(d));
  }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755).has_value());
    ASSERT_TRUE(atomicfile::WriteFile(path, text, 0644).has_value());
  }
  // The takeover as a finished apply leaves it: manifests, sidecar, links.
  void takeOver(std::vector<std::string> browsers) {
    for (const auto& t : Targets(paths_.NmhDir)) write(t.ManifestPath, manifestFor(relay_, t));
    write(relay_, "#!/bin/sh\n");
    write(ParentDir(relay_) + "/ravozizu_nmh.relay.json", sidecarText(kPipe, "/proc/self/exe"));
    auto reg = service()->deps().Registry;
    for (const auto& t : Targets(paths_.NmhDir))
      for (const auto& b : browsers)
        if (t.Browser == b) {
          ASSERT_TRUE(reg->WriteDefault(t.KeyPath, t.ManifestPath, false).has_value());
        }
  }

  testutil::TempDir tmp_;
  dlengine::Paths paths_;
  std::string relay_;
  std::shared_ptr<fakeProcs> procs_;
  std::pair<std::string, bool> engine_{"", false};
};

TEST_F(StatusTest, NothingRegistered) {
  auto st = service()->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Supported);
  EXPECT_EQ(st->State, "missing");
  EXPECT_TRUE(st->CanEnable);
  EXPECT_EQ(st->BlockCode, "");
  EXPECT_TRUE(st->Bundled);
  EXPECT_EQ(st->RelayPath, relay_);
  EXPECT_EQ(st->Pipe, kPipe);
  ASSERT_EQ(st->Targets.size(), 4u);
  for (const auto& t : st->Targets) {
    EXPECT_EQ(t.Reason, "key-missing");
    EXPECT_EQ(t.KeyPath.rfind("HKCU\\", 0), 0u);
  }
  auto j = st->ToJSON();
  EXPECT_TRUE(j["policy"].is_null());
  EXPECT_EQ(j.size(), 17u);
  EXPECT_FALSE(Exists(ParentDir(relay_)));  // nothing unpacked by the status
}

TEST_F(StatusTest, UnbundledAndUnsupportedBlock) {
  auto st = service(false)->Status();
  EXPECT_EQ(st->BlockCode, "unbundled");
  EXPECT_EQ(st->BlockMessage, "此构建没有内置下载引擎，无法启用浏览器扩展接管。");
  EXPECT_FALSE(st->CanEnable);
  Deps d;
  d.Goos = "darwin";
  d.Account = "x";
  auto un = NewService(d)->Status();
  ASSERT_TRUE(un.has_value());
  EXPECT_FALSE(un->Supported);
  EXPECT_EQ(un->BlockCode, "unsupported");
  Deps noReg;
  noReg.Account = "x";
  auto e = NewService(noReg)->Status();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "dlnmh: no registry configured");
}

TEST_F(StatusTest, AnotherInstallationsManifestInTheChromeFolder) {
  write(root() + "/opt/rz/relay", "x");
  write(chromeDir() + "/com.ravozizu.nmh.json", R"({"name":"com.ravozizu.nmh","path":")" + root() + R"(/opt/rz/relay"})");
  ASSERT_TRUE(saveBackup(paths_.NmhBackupFile, Backup{1, true, "", "", "", {}, {}, {}}).has_value());
  auto st = service()->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->State, "otherInstall");
  EXPECT_EQ(st->Targets[0].State, "otherInstall");
  EXPECT_EQ(st->Targets[0].Reason, "points-elsewhere");
  ASSERT_EQ(st->Signals.size(), 1u);
  EXPECT_EQ(st->Signals[0].Kind, "registry");
  EXPECT_EQ(st->Signals[0].Detail, "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh -> " +
                                       chromeDir() + "/com.ravozizu.nmh.json");
  EXPECT_EQ(st->BlockCode, "ravozizu-installed");
  EXPECT_EQ(st->BlockMessage, "浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。");
  EXPECT_TRUE(st->Conflict);
  EXPECT_FALSE(st->CanEnable);
}

TEST_F(StatusTest, CoexistenceSignals) {
  ASSERT_TRUE(MkdirAll(root() + "/localappdata/RavoZizu").has_value());
  procs_->procs = {{"RavoZizu", paths_.BinRoot + "/v1/RavoZizu"}};
  auto st = service()->Status();
  ASSERT_EQ(st->Signals.size(), 1u);
  EXPECT_EQ(st->Signals[0].Kind, "installDir");
  EXPECT_EQ(st->BlockCode, "ravozizu-installed");
  EXPECT_FALSE(st->Conflict);
  EXPECT_EQ(st->State, "missing");

  ASSERT_EQ(::rmdir((root() + "/localappdata/RavoZizu").c_str()), 0);
  procs_->procs.push_back({"RavoZizu", "/opt/rz/RavoZizu"});
  // A machine-wide manifest of another installation, and one naming our own manifest.
  write(root() + "/etc/opt/edge/native-messaging-hosts/com.ravozizu.nmh.json", "{}");
  const std::string own = Targets(paths_.NmhDir)[3].ManifestPath;
  write(own, "{}");
  ASSERT_TRUE(MkdirAll(root() + "/etc/chromium/native-messaging-hosts").has_value());
  ASSERT_EQ(::symlink(own.c_str(), (root() + "/etc/chromium/native-messaging-hosts/com.ravozizu.nmh.json").c_str()), 0);
  st = service()->Status();
  ASSERT_EQ(st->Signals.size(), 2u);
  EXPECT_EQ(st->Signals[0].Kind, "process");
  EXPECT_EQ(st->Signals[0].Detail, "/opt/rz/RavoZizu");
  EXPECT_EQ(st->Signals[1].Detail, "HKLM\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ravozizu.nmh -> " +
                                       root() + "/etc/opt/edge/native-messaging-hosts/com.ravozizu.nmh.json");
}

TEST_F(StatusTest, OursBrokenAndRestart) {
  takeOver({"chrome", "edge", "firefox", "chromium"});
  ASSERT_TRUE(saveBackup(paths_.NmhBackupFile, Backup{1, true, kPipe, "", "", {}, {}, {}}).has_value());
  engine_ = {"\\\\.\\pipe\\old", true};
  auto st = service()->Status();
  EXPECT_EQ(st->State, "ours");
  EXPECT_TRUE(st->Enabled);
  EXPECT_TRUE(st->EngineRunning);
  EXPECT_TRUE(st->EngineNeedsRestart);
  engine_ = {kPipe, true};
  EXPECT_FALSE(service()->Status()->EngineNeedsRestart);

  // Chrome and Edge ours, Firefox and Chromium missing: broken overall.
  auto reg = service()->deps().Registry;
  ASSERT_TRUE(reg->DeleteKey(Targets("")[2].KeyPath).has_value());
  ASSERT_TRUE(reg->DeleteKey(Targets("")[3].KeyPath).has_value());
  EXPECT_EQ(service()->Status()->State, "broken");

  // The relay removed: the linked targets report it, the others stay missing.
  ASSERT_EQ(::unlink(relay_.c_str()), 0);
  st = service()->Status();
  EXPECT_EQ(st->State, "broken");
  EXPECT_EQ(st->Targets[0].Reason, "relay-missing");
  EXPECT_EQ(st->Targets[2].State, "missing");
  relay_ = paths_.VersionDir("v2") + "/deck-dl-nmh";
  EXPECT_EQ(service()->Status()->Targets[0].Reason, "relay-moved");
}

TEST_F(StatusTest, PolicyIssuesOfTheMachine) {
  write(root() + "/etc/chromium/policies/managed/p.json",
        R"({"NativeMessagingUserLevelHosts": 0, "NativeMessagingBlocklist": ["*"]})");
  auto st = service()->Status();
  ASSERT_TRUE(st->Policy.has_value());
  ASSERT_EQ(st->Policy->size(), 2u);
  EXPECT_EQ((*st->Policy)[0].Browser, "Chromium");
  EXPECT_EQ((*st->Policy)[0].Code, "user-hosts-disabled");
  EXPECT_EQ((*st->Policy)[1].Code, "blocklisted");
}

}  // namespace
}  // namespace deck::dlnmh
