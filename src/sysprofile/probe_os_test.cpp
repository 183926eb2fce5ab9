#include <gtest/gtest.h>

#include "base/testutil.h"
#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::MapFS;
using testing::Sz;

OSInfo Applied(const ProbeResult& r, const std::string& platform = "p", const std::string& arch = "a") {
  Profile p;
  p.OS.Platform = platform;
  p.OS.Arch = arch;
  if (r.apply) r.apply(p);
  return p.OS;
}

TEST(OSProbe, FamiliesAndOffsets) {
  struct Fam {
    std::string build, want;
  };
  for (const auto& tc : std::vector<Fam>{{"22631", "win11"},
                                         {"22000", "win11"},
                                         {"19045", "win10"},
                                         {"10240", "win10"},
                                         {"9600", "win-legacy"},
                                         {"0", ""},
                                         {"", ""},
                                         {"19045a", ""}}) {
    EXPECT_EQ(osFamily(tc.build), tc.want) << tc.build;
  }
  struct Off {
    int64_t secs;
    std::string want;
  };
  for (const auto& tc : std::vector<Off>{{8 * 3600, "+08:00"},
                                         {-(3 * 3600 + 30 * 60), "-03:30"},
                                         {0, "+00:00"},
                                         {5 * 3600 + 45 * 60 + 59, "+05:45"},
                                         {14 * 3600, "+14:00"}}) {
    EXPECT_EQ(fmtOffset(tc.secs), tc.want) << tc.secs;
  }
}

TEST(OSProbe, WSLListsAndTheirMerge) {
  const std::string out =
      "  NAME                   STATE           VERSION\r\n"
      "* Ubuntu-22.04           Running         2\r\n"
      "  Debian                 Stopped         1\r\n"
      "\r\n"
      "  Broken line            Running         two\r\n"
      "  My   Own Distro        Stopped         2\r\n";
  auto l = parseWSLList(out);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].Name, "Ubuntu-22.04");
  EXPECT_TRUE(l[0].Default);
  EXPECT_EQ(l[0].State, "Running");
  EXPECT_EQ(l[0].Version, 2);
  EXPECT_EQ(l[1].Name, "Debian");
  EXPECT_FALSE(l[1].Default);
  EXPECT_EQ(l[1].Version, 1);
  EXPECT_EQ(l[2].Name, "My Own Distro");

  const std::vector<WSLDistro> reg = {{"ubuntu-22.04", "", 2, false}, {"Alpine", "", 1, false}};
  auto m = mergeWSL(reg, l);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Name, "ubuntu-22.04");  // the registry's name, the listed state
  EXPECT_EQ(m[0].State, "Running");
  EXPECT_TRUE(m[0].Default);
  EXPECT_EQ(m[1].Name, "Alpine");
  EXPECT_EQ(m[1].State, "");
  EXPECT_EQ(m[2].Name, "Debian");
  EXPECT_EQ(m[3].Name, "My Own Distro");
}

TEST(OSProbe, StrippingJSONC) {
  const std::string in =
      "{\n  \"url\": \"https://example.com//path\", // the server\n  \"list\": [1, 2, ],\n"
      "  /* block\n comment */ \"q\": \"a \\\" // not a comment\",\n}";
  const std::string want =
      "{\n  \"url\": \"https://example.com//path\", \n  \"list\": [1, 2 ],\n"
      "   \"q\": \"a \\\" // not a comment\"\n}";
  EXPECT_EQ(stripJSONC(in), want);
  EXPECT_EQ(stripJSONC("[1] // end"), "[1] \n");
  EXPECT_EQ(stripJSONC("a / b /* open"), "a / b ");
}

TEST(OSProbe, WindowsTerminalsDefaultProfile) {
  const std::string object = R"({
    // user settings
    "defaultProfile": "{574E775E-4F2A-5B96-AC1E-A2962A402336}",
    "profiles": { "list": [ { "guid": "{61c54bbd-c2c6-5271-96e7-009a87ff44bf}", "name": "Windows PowerShell" },
                            { "guid": "{574e775e-4f2a-5b96-ac1e-a2962a402336}", "name": "PowerShell 7" }, ] }
  })";
  const std::string bare =
      R"({"defaultProfile":"{574e775e-4f2a-5b96-ac1e-a2962a402336}","profiles":[{"guid":"{574e775e-4f2a-5b96-ac1e-a2962a402336}","name":"PowerShell 7"}]})";
  const std::string byName = R"({"defaultProfile":"Ubuntu","profiles":[{"name":"ubuntu"},{"name":"Ubuntu"}]})";
  EXPECT_EQ(parseWTDefault(object), "PowerShell 7");
  EXPECT_EQ(parseWTDefault(bare), "PowerShell 7");
  EXPECT_EQ(parseWTDefault(byName), "Ubuntu");
  EXPECT_EQ(parseWTDefault(R"({"profiles":[]})"), "");
  EXPECT_EQ(parseWTDefault("not json"), "");
}

TEST(OSProbe, TheConsolesDelegationSetting) {
  struct Case {
    std::optional<std::string> value;
    std::string name, guid;
  };
  const Case cases[] = {
      {"{e12cff52-a866-4c77-9a90-f570a7aa2c6b}", "windows-terminal", "{E12CFF52-A866-4C77-9A90-F570A7AA2C6B}"},
      {"{B23D10C0-E52E-411E-9D5B-C09FDF709C7D}", "conhost", "{B23D10C0-E52E-411E-9D5B-C09FDF709C7D}"},
      {"{00000000-0000-0000-0000-000000000000}", "auto", "{00000000-0000-0000-0000-000000000000}"},
      {"{86633F1F-6454-40EC-89CE-DA4EBA977EE2}", "windows-terminal-preview", "{86633F1F-6454-40EC-89CE-DA4EBA977EE2}"},
      {"{12345678-1234-1234-1234-123456789abc}", "other", "{12345678-1234-1234-1234-123456789ABC}"},
      {std::nullopt, "default", ""},
  };
  for (const auto& tc : cases) {
    testing::FakeRegistry reg;
    if (tc.value) reg.Set(HKCU, "Console\\%%Startup", "DelegationTerminal", Sz(*tc.value));
    EXPECT_EQ(defaultTerminal(reg), std::make_pair(tc.name, tc.guid));
  }
}

// A Windows machine in the fake registry and file system.
void WindowsMachine(Fixture& fx) {
  fx.goos = "windows";
  fx.environ = {"SystemRoot=C:\\Windows", "ProgramFiles=C:\\Program Files", "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local",
                "ComSpec=C:\\Windows\\system32\\cmd.exe", "PATH=C:\\Git\\cmd;C:\\pwsh7", "PATHEXT=.EXE"};
  auto fs = std::make_shared<MapFS>();
  fs->dirs["C:\\Git\\cmd"] = {"git.exe"};
  fs->dirs["C:\\pwsh7"] = {"pwsh.exe"};
  fs->files["C:\\Git\\git-bash.exe"] = "";
  fs->files["C:\\Windows\\System32\\wsl.exe"] = "";
  fs->files["C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\wt.exe"] = "";
  fs->files["C:\\Users\\u\\AppData\\Local\\Packages\\Microsoft.WindowsTerminal_8wekyb3d8bbwe\\LocalState\\settings.json"] =
      R"({"defaultProfile":"{a}","profiles":{"list":[{"guid":"{A}","name":"Ubuntu"}]}})";
  fx.fs = fs;
  auto& r = *fx.reg;
  const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  r.Set(HKLM, cv, "ProductName", Sz("Windows 10 Pro"));
  r.Set(HKLM, cv, "EditionID", Sz("Professional"));
  r.Set(HKLM, cv, "ReleaseId", Sz("2009"));
  r.Set(HKLM, cv, "CurrentBuildNumber", Sz("22631"));
  r.Set(HKLM, cv, "UBR", testing::Dword(3296));
  r.Set(HKCU, "Control Panel\\International", "LocaleName", Sz("zh-CN"));
  r.Set(HKLM, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName", Sz("China Standard Time"));
  r.Set(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock", "AllowDevelopmentWithoutDevLicense",
        testing::Dword(1));
  r.Set(HKLM, "SYSTEM\\CurrentControlSet\\Control\\FileSystem", "LongPathsEnabled", testing::Dword(2));
  r.Set(HKLM, "SOFTWARE\\Microsoft\\PowerShell\\3\\PowerShellEngine", "PowerShellVersion", Sz("5.1.22621.1"));
  const std::string lxss = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  r.Set(HKCU, lxss, "DefaultDistribution", Sz("{BBBB}"));
  r.Set(HKCU, lxss + "\\{AAAA}", "DistributionName", Sz("Debian"));
  r.Set(HKCU, lxss + "\\{BBBB}", "DistributionName", Sz("Ubuntu"));
  r.Set(HKCU, lxss + "\\{BBBB}", "Version", testing::Dword(2));
  r.Set(HKLM, std::string(kUninstallRoot) + "\\Tabby", "DisplayName", Sz("Tabby 1.0.207"));
  fx.runner = std::make_shared<testing::FakeRunner>(
      [](const Context&, const std::string& prog, const std::vector<std::string>&) -> RunOutput {
        if (prog == "C:\\Windows\\System32\\wsl.exe") {
          return {"NAME STATE VERSION\n* Ubuntu Running 2\n  Debian Stopped 1\n", "", std::nullopt};
        }
        if (prog == "C:\\pwsh7\\pwsh.exe") return {"PowerShell 7.4.1\n", "", std::nullopt};
        return {"", "", Error("exec: not found")};
      });
}

TEST(OSProbe, TheWindowsBranchReadsTheRegistry) {
  Fixture fx;
  WindowsMachine(fx);
  auto pc = fx.ctx();
  auto r = probeOS(Context(), *pc);
  EXPECT_FALSE(r.err);
  const OSInfo os = Applied(r, "windows", "amd64");
  EXPECT_EQ(os.Platform, "windows");  // kept as the collector set it
  EXPECT_EQ(os.Arch, "amd64");
  EXPECT_EQ(os.ProductName, "Windows 11 Pro");
  EXPECT_EQ(os.Edition, "Professional");
  EXPECT_EQ(os.DisplayVersion, "2009");
  EXPECT_EQ(os.Build, "22631");
  EXPECT_EQ(os.UBR, 3296);
  EXPECT_EQ(os.BuildFull, "22631.3296");
  EXPECT_EQ(os.Family, "win11");
  EXPECT_EQ(os.Locale, "zh-CN");
  EXPECT_EQ(os.TimeZone, "China Standard Time");
  EXPECT_EQ(os.TimeZoneOffset, "+08:00");
  EXPECT_TRUE(os.DeveloperMode);
  EXPECT_FALSE(os.LongPathsEnabled);  // only exactly 1 counts
  EXPECT_EQ(os.PowerShell.WindowsPowerShell, "5.1.22621.1");
  ASSERT_EQ(os.PowerShell.Pwsh.size(), 1u);
  EXPECT_EQ(os.PowerShell.Pwsh[0].Version, "7.4.1");
  EXPECT_EQ(os.PowerShell.Pwsh[0].Path, "C:\\pwsh7\\pwsh.exe");
  EXPECT_EQ(os.DefaultShell, "C:\\Windows\\system32\\cmd.exe");
  ASSERT_EQ(os.Terminals.size(), 3u);
  EXPECT_EQ(os.Terminals[0].ID, "windows-terminal");
  EXPECT_TRUE(os.Terminals[0].Installed);
  EXPECT_EQ(os.Terminals[1].Path, "C:\\Git\\git-bash.exe");
  EXPECT_EQ(os.Terminals[2].ID, "tabby");
  EXPECT_TRUE(os.Terminals[2].Installed);
  EXPECT_EQ(os.Terminals[2].Path, "");  // an uninstall entry without a location
  EXPECT_EQ(os.DefaultTerminal, "default");
  EXPECT_EQ(os.WindowsTerminalDefaultProfile, "Ubuntu");
  EXPECT_TRUE(os.WSL.Installed);
  ASSERT_EQ(os.WSL.Distros.size(), 2u);
  EXPECT_EQ(os.WSL.Distros[0].Name, "Debian");
  EXPECT_EQ(os.WSL.Distros[0].State, "Stopped");
  EXPECT_EQ(os.WSL.Distros[1].State, "Running");
  EXPECT_EQ(os.WSL.Default, "Ubuntu");
}

TEST(OSProbe, WSLIsNotRunWithoutDistributions) {
  Fixture fx;
  WindowsMachine(fx);
  auto empty = std::make_shared<testing::FakeRegistry>();
  fx.reg = empty;
  auto pc = fx.ctx();
  const WSLInfo w = detectWSL(Context(), *pc);
  EXPECT_FALSE(w.Installed);
  EXPECT_TRUE(w.Distros.empty());
  for (const auto& c : fx.runner->calls()) EXPECT_NE(c.first, "C:\\Windows\\System32\\wsl.exe");
  // The WSL folder alone says it is installed.
  auto fs = std::static_pointer_cast<MapFS>(fx.fs);
  fs->dirs["C:\\Program Files\\WSL"] = {};
  auto pc2 = fx.ctx();
  EXPECT_TRUE(detectWSL(Context(), *pc2).Installed);
}

TEST(OSProbe, TheLinuxBranchReadsOsReleaseTheKernelAndTheZone) {
  struct Case {
    std::vector<std::string> env;
    std::string timezoneFile, localtimeLink, wantZone;
  };
  const Case cases[] = {
      {{"TZ=Asia/Shanghai"}, "", "", "China Standard Time"},
      {{"TZ=:/usr/share/zoneinfo/Europe/Berlin"}, "", "", "W. Europe Standard Time"},
      {{}, "Asia/Tokyo\n", "", "Tokyo Standard Time"},
      {{}, "", "/usr/share/zoneinfo/America/New_York", "Eastern Standard Time"},
      {{"TZ=Mars/Olympus"}, "", "", "Mars/Olympus"},
      {{}, "", "", "Local"},
  };
  for (const auto& tc : cases) {
    Fixture fx;
    fx.environ = tc.env;
    fx.environ.push_back("LANG=zh_CN.UTF-8");
    fx.environ.push_back("SHELL=/usr/bin/zsh");
    fx.environ.push_back("PATH=/bin");
    fx.tree.Write("/etc/os-release",
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    if (!tc.timezoneFile.empty()) fx.tree.Write("/etc/timezone", tc.timezoneFile);
    if (!tc.localtimeLink.empty()) fx.tree.Link("/etc/localtime", tc.localtimeLink);
    fx.tree.Write("/bin/pwsh", "");
    fx.runner = std::make_shared<testing::FakeRunner>(
        [](const Context&, const std::string&, const std::vector<std::string>&) -> RunOutput {
          return {"PowerShell 7.4.2", "", std::nullopt};
        });
    fx.sys->elevated = true;
    auto pc = fx.ctx();
    const OSInfo os = Applied(probeOS(Context(), *pc));
    EXPECT_EQ(os.TimeZone, tc.wantZone);
    EXPECT_EQ(os.ProductName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os.Edition, "debian");
    EXPECT_EQ(os.DisplayVersion, "12");
    EXPECT_EQ(os.Build, "6.1.0-18-amd64");
    EXPECT_EQ(os.BuildFull, "6.1.0-18-amd64");
    EXPECT_EQ(os.UBR, 0);
    EXPECT_EQ(os.Family, "");
    EXPECT_EQ(os.Locale, "zh-CN");
    EXPECT_EQ(os.UILanguages, std::vector<std::string>{"zh-CN"});
    EXPECT_EQ(os.ANSICodePage, 65001);
    EXPECT_EQ(os.TimeZoneOffset, "+08:00");
    EXPECT_TRUE(os.IsAdmin);
    EXPECT_FALSE(os.DeveloperMode);
    EXPECT_FALSE(os.WSL.Installed);
    EXPECT_EQ(os.PowerShell.WindowsPowerShell, "");
    ASSERT_EQ(os.PowerShell.Pwsh.size(), 1u);
    EXPECT_EQ(os.PowerShell.Pwsh[0].Path, "/bin/pwsh");
    EXPECT_EQ(os.PowerShell.Pwsh[0].Version, "7.4.2");
    EXPECT_EQ(os.DefaultShell, "/bin/bash");
    EXPECT_EQ(os.ShellEnv, "/usr/bin/zsh");
    ASSERT_EQ(os.Terminals.size(), 2u);
    EXPECT_FALSE(os.Terminals[0].Installed);
    EXPECT_FALSE(os.Terminals[1].Installed);
    EXPECT_EQ(os.DefaultTerminal, "default");
    for (const auto& c : fx.runner->calls()) EXPECT_EQ(c.first, "/bin/pwsh");  // never wsl.exe
  }
}

TEST(OSProbe, LinuxTerminalsFromThePathAndTheInstalledPrograms) {
  Fixture fx;
  fx.environ = {"PATH=/usr/bin", "CMDER_ROOT="};
  fx.tree.Write("/usr/bin/alacritty", "");
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\org.wezfurlong.wezterm.desktop", "DisplayName", Sz("WezTerm"));
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\hyperfine", "DisplayName", Sz("hyperfine"));
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\tabby-terminal", "DisplayName", Sz("tabby-terminal"));
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\org.wezfurlong.wezterm.desktop", "InstallLocation",
              Sz("/opt/wezterm/bin"));
  auto pc = fx.ctx();
  const auto t = detectTerminals(*pc);
  // A package whose name only begins like a row's ("hyperfine") is no terminal; one named by it is.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2].ID, "wezterm");
  EXPECT_EQ(t[2].Path, "/opt/wezterm/bin");
  EXPECT_EQ(t[3].ID, "alacritty");
  EXPECT_EQ(t[3].Path, "/usr/bin/alacritty");
  EXPECT_EQ(t[4].ID, "tabby");
}

}  // namespace
}  // namespace deck::sysprofile
