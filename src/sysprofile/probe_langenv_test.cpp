#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::FakeRunner;
using testing::Fixture;
using testing::MapFS;
using testing::Sz;

std::shared_ptr<FakeRunner> Prints(std::string program, RunOutput out) {
  return std::make_shared<FakeRunner>(
      [program, out](const Context&, const std::string& prog, const std::vector<std::string>&) -> RunOutput {
        if (prog == program) return out;
        return {"", "", Error("exec: not found")};
      });
}

void Installed(testing::FakeRegistry& reg, const std::string& key, const std::string& name, const std::string& version,
               const std::string& publisher, const std::string& location) {
  const std::string k = std::string(kUninstallRoot) + "\\" + key;
  reg.Set(HKLM, k, "DisplayName", Sz(name));
  reg.Set(HKLM, k, "DisplayVersion", Sz(version));
  reg.Set(HKLM, k, "Publisher", Sz(publisher));
  reg.Set(HKLM, k, "InstallLocation", Sz(location));
}

TEST(LangEnv, LauncherListsSlugsAndIDEs) {
  const auto l = parsePyList(
      "Installed Pythons found by py Launcher for Windows\r\n"
      " -V:3.12 *        C:\\Python312\\python.exe\r\n"
      " -3.9-64          C:\\Python39\\python.exe\r\n"
      " -V:3.11          C:\\Users\\u\\Python311\\python.exe\r\n"
      " -V:3.10\r\n"
      " -V:3.8  *\r\n"
      "\r\n");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].Version, "3.12");
  EXPECT_TRUE(l[0].Default);
  EXPECT_EQ(l[0].Path, "C:\\Python312\\python.exe");
  EXPECT_EQ(l[1].Version, "3.9");
  EXPECT_FALSE(l[1].Default);
  EXPECT_EQ(l[2].Version, "3.11");
  EXPECT_FALSE(l[2].Default);
  EXPECT_TRUE(parsePyList("").empty());

  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"PyCharm Community Edition 2024.1.1", "pycharm-community-edition-2024-1-1"},
                                         {"Visual Studio Build Tools 2022", "visual-studio-build-tools-2022"},
                                         {"  --IntelliJ IDEA (Ultimate)--  ", "intellij-idea-ultimate"},
                                         {"Rider\xC3\xA9 2024", "rider-2024"},
                                         {"", ""}}) {
    EXPECT_EQ(slug(c.in), c.out) << c.in;
  }
  EXPECT_EQ(slug("GoLand 2024.1"), slug("GoLand 2024-1"));  // differing only in punctuation
  EXPECT_TRUE(isJetBrainsIDE("PyCharm Professional"));
  EXPECT_TRUE(isJetBrainsIDE("Android Studio Hedgehog"));
  EXPECT_FALSE(isJetBrainsIDE("JetBrains Toolbox"));
}

TEST(LangEnv, GitSettingsByScope) {
  struct Case {
    std::string out;
    bool identity;
    std::string helper, crlf, branch;
  };
  for (const auto& c : std::vector<Case>{
           {"global\tuser.name=U\r\nglobal\tuser.email=u@e\nlocal\tuser.name=\n", true, "", "", ""},
           {"global\tuser.name=U\nlocal\tuser.email=u@e\n", false, "", "", ""},  // a repository's e-mail does not count
           {"system\tcredential.helper=manager\nglobal\tcredential.helper=\nglobal\tcore.autocrlf=true\n"
            "global\tinit.defaultBranch=main\nglobal\tuser.name=U\nglobal\tuser.email=\n",
            false, "manager", "true", "main"},
           {"user.name=U\nuser.email=e\ncommand\tuser.email=\n", true, "", "", ""},  // no scope counts
       }) {
    Fixture fx;
    fx.environ = {"PATH=/g"};
    fx.tree.Write("/g/git", "");
    fx.runner = Prints("/g/git", {c.out, "", std::nullopt});
    auto pc = fx.ctx();
    GitEnv g = detectGitConfig(Context(), *pc);
    EXPECT_EQ(g.HasUserIdentity, c.identity) << c.out;
    EXPECT_EQ(g.CredentialHelper, c.helper) << c.out;
    EXPECT_EQ(g.AutoCRLF, c.crlf) << c.out;
    EXPECT_EQ(g.DefaultBranch, c.branch) << c.out;
  }
  Fixture none;
  none.environ = {"PATH="};
  EXPECT_FALSE(detectGitConfig(Context(), *none.ctx()).HasUserIdentity);
  EXPECT_TRUE(none.runner->calls().empty());
}

TEST(LangEnv, WindowsPythonStubAndLauncher) {
  auto machine = [](bool storePython, bool pythonOnPath) {
    auto fx = std::make_unique<Fixture>();
    fx->goos = "windows";
    const std::string apps = "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps";
    fx->environ = {"LOCALAPPDATA=C:\\Users\\u\\AppData\\Local", "VIRTUAL_ENV=C:\\venv", "CONDA_PREFIX=C:\\conda",
                   std::string("PATH=") + (pythonOnPath ? apps + ";" : "") + "C:\\Windows"};
    auto fs = std::make_shared<MapFS>();
    fs->dirs[apps] = {"python.exe", "winget.exe"};
    if (storePython) fs->dirs[apps].push_back("PythonSoftwareFoundation.Python.3.12_qbz5n2kfra8p0");
    fs->dirs["C:\\Windows"] = {"py.exe"};
    fx->fs = fs;
    fx->runner = std::make_shared<FakeRunner>(
        [apps](const Context&, const std::string& prog, const std::vector<std::string>& args) -> RunOutput {
          if (prog == "C:\\Windows\\py.exe" && args == std::vector<std::string>{"-0p"}) {
            return {" -V:3.12 *  C:\\Python312\\python.exe\n -V:3.11  C:\\Python311\\python.exe\n", "", Error("exit status 1")};
          }
          if (prog == apps + "\\python.exe") return {"Python 3.12.2\n", "", std::nullopt};
          return {"", "", Error("exec: not found")};
        });
    return fx;
  };
  {
    auto fx = machine(false, true);
    PythonResult r = detectPython(Context(), *fx->ctx());
    EXPECT_TRUE(r.env.StoreAliasPresent);
    EXPECT_TRUE(r.env.StoreStubActive);
    EXPECT_FALSE(r.tool.Installed);
    EXPECT_EQ(r.tool.Issues, (std::vector<std::string>{"store-stub"}));
    EXPECT_EQ(r.env.Resolved, "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe");
    EXPECT_EQ(r.env.ActiveVenv, "C:\\venv");
    EXPECT_TRUE(r.env.LauncherPresent);
    EXPECT_EQ(r.env.Installs.size(), 2u);  // read though the launcher failed
    for (const auto& c : fx->runner->calls()) EXPECT_NE(c.first, r.env.Resolved) << "the stub was started";
  }
  {
    auto fx = machine(true, true);
    PythonResult r = detectPython(Context(), *fx->ctx());
    EXPECT_TRUE(r.tool.Installed);
    EXPECT_EQ(r.tool.Source, "store-alias");
    EXPECT_EQ(r.tool.Version, "3.12.2");
  }
  {
    auto fx = machine(false, false);
    PythonResult r = detectPython(Context(), *fx->ctx());
    EXPECT_TRUE(r.tool.Installed);
    EXPECT_EQ(r.tool.Source, "py-launcher");
    EXPECT_EQ(r.tool.Path, "C:\\Python312\\python.exe");
    EXPECT_EQ(r.tool.Version, "3.12");
    EXPECT_EQ(r.env.Resolved, "");
  }
}

TEST(LangEnv, CondaDockerJavaAndNode) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/b", "JAVA_HOME=/opt/jdk", "NPM_CONFIG_PREFIX=/home/u/.npm-global"};
  fx.tree.Write("/home/u/miniforge3/bin/conda", "");
  fx.tree.Write("/home/u/.conda/environments.txt", "/home/u/miniforge3\n\n  \n/home/u/miniforge3/envs/ml\n");
  fx.tree.Write("/home/u/.npmrc", "https-proxy=http://me:pw@127.0.0.1:3128\n");
  fx.tree.Mkdir("/home/u/.npm-global/bin");
  auto pc = fx.ctx();
  EXPECT_EQ(condaFallback(*pc), "/home/u/miniforge3/bin/conda");
  EXPECT_EQ(condaEnvCount(*pc), 2);

  std::vector<Tool> tools(3);
  tools[0].ID = "docker";
  tools[0].Installed = true;
  tools[1].ID = "java";
  tools[2].ID = "fnm";
  tools[2].Installed = true;
  std::vector<Mirror> mirrors = {{"docker", "https://docker.m.daocloud.io", "docker.m.daocloud.io", "f", true},
                                 {"npm", "https://registry.npmmirror.com", "registry.npmmirror.com", "v", true},
                                 {"docker", "https://b", "b", "f", false}};
  DockerEnv d = detectDocker(*pc, tools, mirrors);
  EXPECT_FALSE(d.DaemonReachable);
  EXPECT_EQ(d.RegistryMirrors, (std::vector<std::string>{"https://docker.m.daocloud.io", "https://b"}));
  EXPECT_EQ(tools[0].Issues, (std::vector<std::string>{"daemon-down"}));
  JavaEnv j = detectJava(*pc, tools);
  EXPECT_FALSE(j.JavaHomeValid);
  EXPECT_EQ(tools[1].Issues, (std::vector<std::string>{"java-home-stale"}));  // also without Java installed
  NodeEnv n = detectNodeEnv(*pc, tools, mirrors);
  EXPECT_EQ(n.Managers, (std::vector<std::string>{"fnm"}));
  EXPECT_EQ(n.NpmRegistry, "https://registry.npmmirror.com");
  EXPECT_EQ(n.NpmProxy, "http://me:***@127.0.0.1:3128");
  EXPECT_EQ(n.GlobalBin, "/home/u/.npm-global/bin");

  // The engine's socket there, a valid JAVA_HOME, Docker not installed: no issues.
  fx.tree.Write("/var/run/docker.sock", "");
  fx.tree.Write("/opt/jdk/bin/java", "");
  auto pc2 = fx.ctx();
  std::vector<Tool> clean(2);
  clean[0].ID = "docker";
  clean[1].ID = "java";
  EXPECT_TRUE(detectDocker(*pc2, clean, {}).DaemonReachable);
  EXPECT_TRUE(detectJava(*pc2, clean).JavaHomeValid);
  EXPECT_TRUE(clean[0].Issues.empty());
  EXPECT_TRUE(clean[1].Issues.empty());
  std::vector<Tool> absent(1);
  absent[0].ID = "docker";
  Fixture bare;
  bare.environ = {"PATH="};
  detectDocker(*bare.ctx(), absent, {});
  EXPECT_TRUE(absent[0].Issues.empty());  // Docker not installed, whatever the socket
}

TEST(LangEnv, EditorsOnLinux) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/usr/bin"};
  fx.tree.Write("/usr/bin/cursor", "");
  fx.tree.Write("/usr/bin/code", "");
  fx.tree.Mkdir("/home/u/.local/share/JetBrains/Toolbox");
  Installed(*fx.reg, "code", "code", "1.85.1-1702462158", "Microsoft", "");
  Installed(*fx.reg, "code.desktop", "Visual Studio Code", "", "", "/usr/share/code");
  Installed(*fx.reg, "zed.desktop", "Zed Editor", "", "", "/opt/zed");  // not the editor's own name
  Installed(*fx.reg, "pycharm", "PyCharm Community Edition 2024.1", "2024.1", "JetBrains s.r.o.", "/opt/pycharm");
  Installed(*fx.reg, "pycharm2", "PyCharm Community Edition 2024-1", "2024.1", "JetBrains s.r.o.", "");
  Installed(*fx.reg, "vs", "Visual Studio Community 2022", "17.9", "Microsoft Corporation", "/vs");
  auto pc = fx.ctx();
  auto editors = detectEditors(*pc);
  std::vector<std::string> ids;
  for (const auto& e : editors) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"vscode", "cursor", "jetbrains:pycharm-community-edition-2024-1",
                                           "jetbrains:pycharm-community-edition-2024-1", "jetbrains-toolbox"}));
  EXPECT_EQ(editors[0].Version, "1.85.1-1702462158");
  EXPECT_EQ(editors[0].Path, "/usr/share/code");
  EXPECT_EQ(editors[0].Extra.at("cli"), "/usr/bin/code");
  // Found only through its command-line program.
  EXPECT_EQ(editors[1].Path, "/usr/bin/cursor");
  EXPECT_EQ(editors[1].Extra.at("cli"), "/usr/bin/cursor");
  EXPECT_EQ(editors[1].Source, "system");
  EXPECT_EQ(editors[2].Source, "jetbrains");
  EXPECT_EQ(editors[2].Path, "/opt/pycharm");
  EXPECT_EQ(editors[4].Path, "/home/u/.local/share/JetBrains/Toolbox");
}

TEST(LangEnv, EditorsOnWindows) {
  Fixture fx;
  fx.goos = "windows";
  fx.environ = {"LOCALAPPDATA=C:\\Users\\u\\AppData\\Local", "PATH="};
  auto fs = std::make_shared<MapFS>();
  fs->files["C:\\Users\\u\\AppData\\Local\\Programs\\cursor\\Cursor.exe"] = "";
  fs->dirs["C:\\Users\\u\\AppData\\Local\\JetBrains\\Toolbox"] = {};
  fx.fs = fs;
  testing::FakeRegistry& reg = *fx.reg;
  Installed(reg, "vscode", "Microsoft Visual Studio Code (User)", "1.86.0", "Microsoft Corporation", "");
  reg.Set(HKLM, std::string(kUninstallRoot) + "\\vscode", "DisplayIcon",
          Sz("C:\\Users\\u\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe"));
  Installed(reg, "vs", "Visual Studio Build Tools 2022", "17.9.2", "Microsoft Corporation", "C:\\BuildTools");
  Installed(reg, "vsx", "Visual Studio Tools for Office", "10.0", "Microsoft Corporation", "C:\\x");
  auto editors = detectEditors(*fx.ctx());
  std::vector<std::string> ids;
  for (const auto& e : editors) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"vscode", "cursor", "jetbrains-toolbox", "visual-studio:visual-studio-build-tools-2022"}));
  EXPECT_EQ(editors[0].Path, "C:\\Users\\u\\AppData\\Local\\Programs\\Microsoft VS Code");
  EXPECT_EQ(editors[0].Source, "user-local");
  EXPECT_EQ(editors[1].Path, "C:\\Users\\u\\AppData\\Local\\Programs\\cursor\\Cursor.exe");
  EXPECT_EQ(editors[3].Source, "program-files");
}

}  // namespace
}  // namespace deck::sysprofile
