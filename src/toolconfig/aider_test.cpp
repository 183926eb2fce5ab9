#include "toolconfig/aider.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"
#include "toolconfig/home_fixture_test.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {
namespace {

namespace fs = std::filesystem;

TEST(AiderVersion, ParsesWhatTheProgramPrints) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"aider 0.86.1\n", "0.86.1"},
      {"  aider 0.86.1\r\n", "0.86.1"},
      {"0.82.0 (from pip)\n", "0.82.0"},
      {"aider v0.9\tbeta", "v0.9"},
      {"", "unknown"},
      {"  \n", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAiderVersion(c.out), c.want) << c.out;
}

class AiderTest : public HomeFixture {
 protected:
  std::string yml() const { return home() + "/.aider.conf.yml"; }
  std::string dotenv() const { return home() + "/.aider.env"; }
  std::string Script(const std::string& path, const std::string& body) {
    return Put(path, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
  }
};

TEST_F(AiderTest, FindsTheProgramOnPathThenInTheUserScriptFolders) {
  const std::string a = dir_.path() + "/a", b = dir_.path() + "/b";
  Put(a + "/aider", "not executable");
  std::string onPath = Script(b + "/aider", "true");
  Script(home() + "/.local/bin/aider", "true");
  // Relative entries are never searched; a non-executable file is skipped.
  Env({{"PATH", "rel:" + a + "::" + b}});
  EXPECT_EQ(findAiderBinary("linux").value_or(""), onPath);

  Env({{"PATH", a}});
  EXPECT_EQ(findAiderBinary("linux").value_or(""), home() + "/.local/bin/aider");

  fs::remove(home() + "/.local/bin/aider");
  std::string pipx = Script(home() + "/.local/share/pipx/venvs/aider-chat/bin/aider", "true");
  EXPECT_EQ(findAiderBinary("linux").value_or(""), pipx);

  fs::remove(pipx);
  std::string userBase = Script(dir_.path() + "/pyuser/bin/aider", "true");
  Env({{"PATH", a}, {"PYTHONUSERBASE", dir_.path() + "/pyuser"}});
  EXPECT_EQ(findAiderBinary("linux").value_or(""), userBase);

  fs::remove(userBase);
  auto none = findAiderBinary("linux");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "aider binary not found in PATH or known install locations");
}

TEST_F(AiderTest, WindowsLooksInThePythonScriptsFolders) {
  const std::string roam = dir_.path() + "/roam", local = dir_.path() + "/local";
  // Outside the searched versions.
  Put(roam + "/Python/Python38/Scripts/aider.exe", "");
  Put(roam + "/Python/Python315/Scripts/aider.exe", "");
  Env({{"APPDATA", roam}, {"PATH", ""}});
  EXPECT_FALSE(findAiderBinary("windows"));

  std::string py313 = Put(roam + "/Python/Python313/Scripts/aider.exe", "");
  std::string programs = Put(local + "/Programs/Python/Scripts/aider.exe", "");
  Env({{"APPDATA", roam}, {"LOCALAPPDATA", local}});
  EXPECT_EQ(findAiderBinary("windows").value_or(""), py313);
  fs::remove(py313);
  EXPECT_EQ(findAiderBinary("windows").value_or(""), programs);

  // Without APPDATA the roaming folder is AppData/Roaming under the home folder.
  std::string homeRoam = Put(home() + "/AppData/Roaming/Python/Python39/Scripts/aider.exe", "");
  Env({{"LOCALAPPDATA", local}});
  EXPECT_EQ(findAiderBinary("windows").value_or(""), homeRoam);

  // aider.exe anywhere on PATH comes before a plain aider.
  std::string plain = Put(dir_.path() + "/p1/aider", "");
  std::string exe = Put(dir_.path() + "/p2/aider.exe", "");
  Env({{"PATH", dir_.path() + "/p1;" + dir_.path() + "/p2"}});
  EXPECT_EQ(findAiderBinary("windows").value_or(""), exe);
  fs::remove(exe);
  EXPECT_EQ(findAiderBinary("windows").value_or(""), plain);
}

TEST_F(AiderTest, DetectsTheVersion) {
  const std::string bin = dir_.path() + "/bin";
  Env({{"PATH", bin}});
  EXPECT_EQ(DetectAider().value().installed, false);

  struct Case {
    std::string body, want;
  } cases[] = {
      {"[ \"$1\" = --version ] && echo 'aider 0.86.1'", "0.86.1"},
      {"true", "unknown"},
      {"echo 'aider 0.86.1'; exit 3", ""},
  };
  for (const auto& c : cases) {
    std::string path = Script(bin + "/aider", c.body);
    auto got = DetectAider();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->installed);
    EXPECT_EQ(got->path, path);
    EXPECT_EQ(got->version, c.want) << c.body;
  }
}

TEST_F(AiderTest, AVersionRunThatHangsIsKilledWithItsGroup) {
  const std::string bin = dir_.path() + "/bin", pidFile = dir_.path() + "/child.pid";
  Script(bin + "/aider", "sleep 300 &\necho $! >" + pidFile + "\nwait");
  Env({{"PATH", bin}});
  auto got = DetectAider(std::chrono::milliseconds(300));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->installed);
  EXPECT_EQ(got->version, "");
  int pid = std::stoi(Slurp(pidFile));
  // The grandchild is gone, or a zombie waiting for its reaper.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    gone = !stat || stat->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << pid << " outlived the limit";
  if (!gone) ::kill(pid, SIGKILL);
}

struct Kept {
  std::string tool, label, text;
};

TEST_F(AiderTest, InjectIntoAMissingFileCreatesItInKeyOrder) {
  std::vector<Kept> kept;
  auto keep = [&](std::string_view t, std::string_view l, std::string_view x) -> Result<void> {
    kept.push_back({std::string(t), std::string(l), std::string(x)});
    return {};
  };
  ASSERT_TRUE(InjectCredentials("sk-1", "sk-1", "https://relay.example/v1", "", "", keep));
  EXPECT_EQ(Slurp(yml()),
            "anthropic-api-key: sk-1\nopenai-api-key: sk-1\nopenai-api-base: \"https://relay.example/v1\"\n");
  EXPECT_EQ(Mode(yml()), 0600u);
  EXPECT_TRUE(kept.empty()) << "nothing to keep of a missing file";
  EXPECT_FALSE(fs::exists(dotenv())) << "no dotenv values, no .aider.env";
}

TEST_F(AiderTest, InjectReplacesOneLineAndKeepsTheOldFile) {
  const std::string old =
      "# my aider settings\nmodel: sonnet\n\n# the key below is rotated monthly\nopenai-api-key: sk-old  # old one\n"
      "dark-mode: true\n";
  Put(yml(), old, fs::perms(0640));
  std::vector<Kept> kept;
  auto keep = [&](std::string_view t, std::string_view l, std::string_view x) -> Result<void> {
    kept.push_back({std::string(t), std::string(l), std::string(x)});
    return {};
  };
  ASSERT_TRUE(InjectCredentials("", "sk-new", "", "", "", keep));
  EXPECT_EQ(Slurp(yml()),
            "# my aider settings\nmodel: sonnet\n\n# the key below is rotated monthly\nopenai-api-key: sk-new\n"
            "dark-mode: true\n");
  EXPECT_EQ(Mode(yml()), 0640u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].tool, "aider");
  EXPECT_EQ(kept[0].label, "auto-save");
  EXPECT_EQ(kept[0].text, old);

  // A copy that cannot be kept stops the rewrite.
  auto refuse = [](std::string_view, std::string_view, std::string_view) -> Result<void> { return Fail("disk full"); };
  auto r = InjectCredentials("", "sk-newer", "", "", "", refuse);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
  EXPECT_NE(Slurp(yml()).find("openai-api-key: sk-new\n"), std::string::npos);
  EXPECT_FALSE(InjectCredentials("", "sk-newer", "", "", "", nullptr)) << "no way to keep a copy";
}

TEST_F(AiderTest, AFileTheLineEditorCannotCutFallsBackToTheTreeEditor) {
  Put(yml(), "{model: sonnet}\n");
  ASSERT_TRUE(InjectCredentials("sk-a", "", "", "", "", [](auto, auto, auto) -> Result<void> { return {}; }));
  std::string got = Slurp(yml());
  EXPECT_NE(got.find("model: sonnet"), std::string::npos) << got;
  EXPECT_NE(got.find("anthropic-api-key: sk-a"), std::string::npos) << got;
}

TEST_F(AiderTest, AnUnparsableFileIsRefusedAndBothFilesStay) {
  const std::string bad = "model: [unclosed\nopenai-api-key: x\n";
  Put(yml(), bad);
  Put(dotenv(), "GEMINI_API_KEY=old\n");
  bool asked = false;
  auto keep = [&](auto, auto, auto) -> Result<void> {
    asked = true;
    return {};
  };
  auto r = InjectCredentials("sk-a", "sk-a", "", "g-new", "", keep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("拒绝覆盖无法解析的 aider 配置 " + yml() +
                                              "(请先修复该文件,或从快照还原后重试): "))
      << r.error().message();
  EXPECT_EQ(Slurp(yml()), bad);
  EXPECT_EQ(Slurp(dotenv()), "GEMINI_API_KEY=old\n");
  EXPECT_FALSE(asked);
}

TEST_F(AiderTest, DotenvKeysGoToAiderEnvAndLeaveTheYAMLAlone) {
  Put(dotenv(), "# keys\nOPENROUTER_API_KEY=or-1\nGEMINI_API_KEY=g-old\n");
  ASSERT_TRUE(InjectCredentials("", "", "", "g-new", "ds-1", nullptr));
  EXPECT_EQ(Slurp(dotenv()), "# keys\nOPENROUTER_API_KEY=or-1\nGEMINI_API_KEY=g-new\nDEEPSEEK_API_KEY=ds-1\n");
  EXPECT_FALSE(fs::exists(yml()));
}

}  // namespace
}  // namespace deck::toolconfig
