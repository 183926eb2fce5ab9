#include <gtest/gtest.h>

#include <algorithm>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::FakeRunner;
using testing::Fixture;
using testing::MapFS;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Programs that answer from a table: path -> output (an empty entry fails).
std::shared_ptr<FakeRunner> Answers(std::map<std::string, RunOutput> table) {
  return std::make_shared<FakeRunner>(
      [table = std::move(table)](const Context&, const std::string& prog, const std::vector<std::string>&) -> RunOutput {
        auto it = table.find(prog);
        if (it == table.end()) return {"", "", Error("exec: not found")};
        return it->second;
      });
}

const toolSpec& Spec(const std::vector<toolSpec>& specs, std::string_view id) {
  return *std::find_if(specs.begin(), specs.end(), [&](const toolSpec& s) { return s.id == id; });
}

bool Ran(const Calls& calls, std::string_view program) {
  return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.first == program; });
}

TEST(DevEnvProbe, SourceWords) {
  envView env = newEnvViewFor("windows", {"NVM_SYMLINK=C:\\Program Files\\nodejs", "NVM_HOME=C:\\Users\\u\\AppData\\Roaming\\nvm"});
  struct Case {
    std::string path, word;
  };
  for (const auto& c : std::vector<Case>{
           {"C:\\Program Files\\nodejs\\node.exe", "nvm"},  // under NVM_SYMLINK, though in Program Files
           {"C:\\Users\\u\\AppData\\Roaming\\nvm\\v20\\node.exe", "nvm"},
           {"C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe", "store-alias"},
           {"c:\\users\\u\\scoop\\apps\\miniconda3\\current\\python.exe", "scoop"},  // before conda
           {"C:\\ProgramData\\chocolatey\\bin\\choco.exe", "choco"},
           {"C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Links\\gh.exe", "winget"},
           {"C:\\Users\\u\\AppData\\Roaming\\fnm_multishells\\1\\node.exe", "fnm"},
           {"C:\\Users\\u\\AppData\\Local\\Volta\\bin\\node.exe", "volta"},
           {"C:\\Users\\u\\.pyenv\\pyenv-win\\bin\\pyenv.bat", "pyenv"},
           {"c:\\program files\\miniconda3\\python.exe", "conda"},  // before program-files
           {"C:\\Users\\u\\.cargo\\bin\\rustc.exe", "cargo"},
           {"C:\\Users\\u\\AppData\\Roaming\\npm\\pnpm.cmd", "npm-global"},
           {"C:\\Users\\u\\.bun\\bin\\bun.exe", "bun"},
           {"C:\\Users\\u\\AppData\\Roaming\\kavra-deck\\runtimes\\node\\node.exe", "deck-managed"},
           {"C:\\Program Files (x86)\\GitHub CLI\\gh.exe", "program-files"},
           {"C:\\Users\\u\\AppData\\Local\\Programs\\Python\\Python312\\python.exe", "user-local"},
           {"C:\\Windows\\System32\\curl.exe", "system"},
           {"D:\\tools\\go.exe", "path"}}) {
    EXPECT_EQ(classifySource(c.path, env), c.word) << c.path;
  }
  envView linux = newEnvViewFor("linux", {"HOME=/home/u"});
  for (const auto& c : std::vector<Case>{{"/usr/bin/node", "system"},
                                         {"/bin/git", "system"},
                                         {"/usr/local/go/bin/go", "system"},
                                         {"/home/u/.local/bin/uv", "user-local"},
                                         {"/home/u/.cargo/bin/cargo", "cargo"},
                                         {"/home/u/.config/kavra-deck/runtimes/node/bin/node", "deck-managed"},
                                         {"/home/u/miniconda3/bin/python", "conda"},
                                         {"/opt/tools/bin/x", "path"}}) {
    EXPECT_EQ(classifySource(c.path, linux), c.word) << c.path;
  }
}

TEST(DevEnvProbe, VersionOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  for (const auto& c : std::vector<Case>{{"8.0.100", "8.0.204", true},
                                         {"8.0.100", "8.0.100.1", true},
                                         {"1.9", "1.10", true},
                                         {"1.10", "1.9", false},
                                         {"2.0", "2.0", false},
                                         {"9.0.100-preview", "9.0.99", false},  // 100 counts as 100
                                         {"x.1", "0.2", true},                  // a non-number part is 0
                                         {"6.0.420", "8.0.100", true}}) {
    EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// The readers that find the version in a file start no program.
TEST(DevEnvProbe, FileReadersOnFixtureTrees) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH="};
  fx.tree.Write("/usr/local/go/VERSION", "go1.22.1\ntime 2024-03-01\n");
  fx.tree.Write("/usr/local/go/bin/go", "");
  fx.tree.Write("/usr/lib/jvm/j17/release", "IMPLEMENTOR=\"Eclipse\"\nJAVA_VERSION=\"17.0.10\"\n");
  fx.tree.Write("/usr/lib/jvm/j17/bin/java", "");
  fx.tree.Link("/usr/bin/java", "../lib/jvm/j17/bin/java");  // as update-alternatives leaves it
  fx.tree.Mkdir("/opt/dotnet/sdk/6.0.420");
  fx.tree.Mkdir("/opt/dotnet/sdk/8.0.100");
  fx.tree.Mkdir("/opt/dotnet/sdk/NuGetFallbackFolder");
  fx.tree.Write("/home/u/.rustup/settings.toml", "version = \"12\"\ndefault_toolchain = \"stable\"\n");
  fx.tree.Write("/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/multirust-channel-manifest.toml",
                "[pkg.cargo]\nversion = \"1.74.0\"\n[pkg.rustc]\n\nversion = \"1.75.0 (82e1608df 2023-12-21)\"\n");
  fx.tree.Write("/home/u/.pyenv/.version", "3.1.1\n");
  fx.tree.Mkdir("/home/u/venv/lib/python3.11/site-packages/pip-24.0.dist-info");
  fx.tree.Mkdir("/home/u/venv/lib/python3.11/site-packages/pip-x.dist-info");
  fx.tree.Mkdir("/home/u/miniconda3/conda-meta/conda-24.1.2-py311h06a4308_0.json");
  fx.tree.Write("/usr/local/lib/node_modules/npm/package.json", R"({"name":"npm","version":"10.5.0"})");
  auto pc = fx.ctx();
  const Context ctx;
  EXPECT_EQ(goVersion(ctx, *pc, "/usr/local/go/bin/go").version, "1.22.1");
  EXPECT_EQ(javaVersion(ctx, *pc, "/usr/bin/java").version, "17.0.10");  // beside the link's target
  EXPECT_EQ(dotnetVersion(ctx, *pc, "/opt/dotnet/dotnet").version, "8.0.100");
  auto none = dotnetVersion(ctx, *pc, "/nowhere/dotnet");
  EXPECT_EQ(none.version, "");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(rustupToolchainVersion(*pc), "1.75.0");
  EXPECT_EQ(rustcVersion(ctx, *pc, "/home/u/.cargo/bin/rustc").version, "1.75.0");
  EXPECT_EQ(pyenvVersion(ctx, *pc, "/home/u/.pyenv/bin/pyenv").version, "3.1.1");
  EXPECT_EQ(pipVersion(ctx, *pc, "/home/u/venv/bin/pip").version, "24.0");
  EXPECT_EQ(condaVersion(ctx, *pc, "/home/u/miniconda3/bin/conda").version, "24.1.2");
  EXPECT_EQ(shimPackageVersion("npm", {"--version"})(ctx, *pc, "/usr/local/bin/npm").version, "10.5.0");
  EXPECT_TRUE(fx.runner->calls().empty());
}

TEST(DevEnvProbe, WindowsFileReaders) {
  Fixture fx;
  fx.goos = "windows";
  auto fs = std::make_shared<MapFS>();
  fs->dirs["C:\\Program Files\\dotnet\\sdk"] = {"6.0.420", "8.0.100", "NuGetFallbackFolder"};
  fs->files["C:\\ProgramData\\chocolatey\\lib\\chocolatey\\chocolatey.nuspec"] =
      "<package><metadata><id>chocolatey</id><version> 2.2.2 </version></metadata></package>";
  fs->files["C:\\Users\\u\\.pyenv\\pyenv-win\\.version"] = "3.1.1";
  fs->dirs["C:\\Python312\\Lib\\site-packages"] = {"setuptools-69.0.dist-info", "PIP-24.0.dist-info"};
  fs->dirs["C:\\Users\\u\\miniconda3\\conda-meta"] = {"python-3.11.json"};
  fs->files["C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\pnpm\\package.json"] = R"({"version":"8.15.4"})";
  fx.fs = fs;
  fx.runner = Answers({{"C:\\Users\\u\\miniconda3\\Scripts\\conda.exe", {"conda 24.1.2\n", "", std::nullopt}}});
  auto pc = fx.ctx();
  const Context ctx;
  EXPECT_EQ(dotnetVersion(ctx, *pc, "C:\\Program Files\\dotnet\\dotnet.exe").version, "8.0.100");
  EXPECT_EQ(chocoVersion(ctx, *pc, "C:\\ProgramData\\chocolatey\\bin\\choco.exe").version, "2.2.2");  // "bin" skipped
  EXPECT_EQ(pyenvVersion(ctx, *pc, "C:\\Users\\u\\.pyenv\\pyenv-win\\bin\\pyenv.bat").version, "3.1.1");
  EXPECT_EQ(pipVersion(ctx, *pc, "C:\\Python312\\Scripts\\pip.exe").version, "24.0");
  EXPECT_EQ(shimPackageVersion("pnpm", {"--version"})(ctx, *pc, "C:\\Users\\u\\AppData\\Roaming\\npm\\pnpm.cmd").version,
            "8.15.4");
  // A conda.bat without metadata is never started; conda.exe is.
  auto bat = condaVersion(ctx, *pc, "C:\\Users\\u\\miniconda3\\condabin\\conda.bat");
  EXPECT_EQ(bat.version, "");
  EXPECT_FALSE(bat.err);
  EXPECT_EQ(condaVersion(ctx, *pc, "C:\\Users\\u\\miniconda3\\Scripts\\conda.exe").version, "24.1.2");
  EXPECT_EQ(fx.runner->calls().size(), 1u);
}

TEST(DevEnvProbe, DetectionFallbacksShadowsAndVersionErrors) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/a:/b:/c:/d"};
  for (const char* d : {"/a", "/b", "/c"}) fx.tree.Write(std::string(d) + "/node", "");
  fx.tree.Write("/b/pip3", "");
  fx.tree.Write("/c/pip3", "");
  fx.tree.Write("/d/deno", "");
  fx.tree.Write("/d/poetry", "");
  fx.tree.Write("/home/u/.cargo/bin/rustup", "");
  fx.tree.Write("/home/u/.bun/bin/bun", "");
  fx.runner = Answers({{"/a/node", {"v20.11.0\n", "", std::nullopt}},
                       {"/b/pip3", {"pip 24.0 from /usr/lib/python3/dist-packages/pip (python 3.11)", "", std::nullopt}},
                       {"/d/deno", {"deno: ok\n", "", std::nullopt}},
                       {"/d/poetry", {"Poetry (version 1.8.2)\n", "", Error("exit status 1")}},
                       {"/home/u/.bun/bin/bun", {"", "", Error("signal: killed")}}});
  auto pc = fx.ctx();
  const auto specs = toolSpecs();
  ASSERT_EQ(specs.size(), 27u);
  const Context ctx;

  Tool node = detectTool(ctx, *pc, Spec(specs, "node"));
  EXPECT_TRUE(node.Installed);
  EXPECT_EQ(node.Path, "/a/node");
  EXPECT_EQ(node.Shadowed, (std::vector<std::string>{"/b/node", "/c/node"}));
  EXPECT_EQ(node.Issues, (std::vector<std::string>{"shadowed"}));
  EXPECT_EQ(node.Version, "20.11.0");
  EXPECT_EQ(node.Source, "path");

  Tool pip = detectTool(ctx, *pc, Spec(specs, "pip"));  // found through pip3
  EXPECT_EQ(pip.Path, "/b/pip3");
  EXPECT_EQ(pip.Version, "24.0");

  Tool deno = detectTool(ctx, *pc, Spec(specs, "deno"));
  EXPECT_EQ(deno.Error, "no version in output");
  EXPECT_EQ(deno.Issues, (std::vector<std::string>{"version-failed"}));

  Tool poetry = detectTool(ctx, *pc, Spec(specs, "poetry"));  // failed, but printed its version
  EXPECT_EQ(poetry.Version, "1.8.2");
  EXPECT_EQ(poetry.Error, "");
  EXPECT_TRUE(poetry.Issues.empty());

  Tool bun = detectTool(ctx, *pc, Spec(specs, "bun"));  // the fallback under home
  EXPECT_EQ(bun.Path, "/home/u/.bun/bin/bun");
  EXPECT_EQ(bun.Source, "bun");
  EXPECT_EQ(bun.Error, "signal: killed");

  Tool rustup = detectTool(ctx, *pc, Spec(specs, "rustup"));
  EXPECT_TRUE(rustup.Installed);
  EXPECT_EQ(rustup.Version, "");
  EXPECT_TRUE(rustup.Issues.empty());

  Tool gh = detectTool(ctx, *pc, Spec(specs, "gh"));
  EXPECT_FALSE(gh.Installed);
  EXPECT_EQ(gh.Path, "");
}

// A location built on an unset or relative variable is never looked up in
// the working folder, and nothing planted there is started.
TEST(DevEnvProbe, NoRelativeFallbacks) {
  struct Case {
    std::vector<std::string> environ;
  };
  for (const auto& c : std::vector<Case>{{{"PATH="}},
                                         {{"PATH=", "ProgramFiles=Program Files", "JAVA_HOME=jdk", "CARGO_HOME=cargo",
                                           "LOCALAPPDATA=local", "NVM_HOME=nvm", "VOLTA_HOME=volta", "PYENV=pyenv",
                                           "SCOOP=scoop", "ChocolateyInstall=choco", "ProgramData=data"}}}) {
    Fixture fx;
    fx.goos = "windows";
    fx.environ = c.environ;
    auto fs = std::make_shared<MapFS>();
    for (const char* rel :
         {"Go\\bin\\go.exe", "Program Files\\Go\\bin\\go.exe", "jdk\\bin\\java.exe", "cargo\\bin\\rustc.exe",
          "cargo\\bin\\cargo.exe", "cargo\\bin\\rustup.exe", "Git\\cmd\\git.exe", "nvm\\nvm.exe", "volta\\bin\\volta.exe",
          "pyenv\\bin\\pyenv.bat", "scoop\\shims\\scoop.ps1", "choco\\choco.exe", "data\\chocolatey\\choco.exe",
          "local\\Microsoft\\WindowsApps\\winget.exe", ".bun\\bin\\bun.exe", ".cargo\\bin\\uv.exe"}) {
      fs->files[rel] = "planted";
    }
    fx.fs = fs;
    auto pc = fx.ctx();
    for (const auto& spec : toolSpecs()) {
      Tool t = detectTool(Context(), *pc, spec);
      EXPECT_FALSE(t.Installed) << spec.id << " at " << t.Path;
    }
    EXPECT_TRUE(fx.runner->calls().empty());
  }
}

TEST(DevEnvProbe, LinuxAndWindowsFallbackLayouts) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=", "JAVA_HOME=/opt/jdk", "VOLTA_HOME=/home/u/.volta", "PYENV_ROOT=/opt/pyenv"};
  fx.tree.Write("/usr/local/go/bin/go", "");
  fx.tree.Write("/usr/local/go/VERSION", "go1.22.1\n");
  fx.tree.Write("/opt/jdk/bin/java", "");
  fx.tree.Write("/home/u/.volta/bin/volta", "");
  fx.tree.Write("/opt/pyenv/bin/pyenv", "");
  fx.tree.Write("/home/u/.local/bin/uv", "");
  fx.runner = Answers({{"/opt/pyenv/bin/pyenv", {"pyenv 2.3.35\n", "", std::nullopt}}});
  auto pc = fx.ctx();
  const auto specs = toolSpecs();
  auto path = [&](std::string_view id) { return detectTool(Context(), *pc, Spec(specs, id)).Path; };
  EXPECT_EQ(path("go"), "/usr/local/go/bin/go");
  EXPECT_EQ(detectTool(Context(), *pc, Spec(specs, "go")).Version, "1.22.1");
  EXPECT_FALSE(Ran(fx.runner->calls(), "/usr/local/go/bin/go"));  // the VERSION file said it
  EXPECT_EQ(path("java"), "/opt/jdk/bin/java");
  EXPECT_EQ(path("volta"), "/home/u/.volta/bin/volta");
  EXPECT_EQ(path("uv"), "/home/u/.local/bin/uv");
  EXPECT_EQ(detectTool(Context(), *pc, Spec(specs, "pyenv-win")).Version, "2.3.35");

  Fixture win;
  win.goos = "windows";
  win.environ = {"USERPROFILE=C:\\Users\\u", "PATH=", "ProgramFiles=C:\\Program Files", "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local"};
  auto fs = std::make_shared<MapFS>();
  fs->files["C:\\Program Files\\Go\\bin\\go.exe"] = "";
  fs->files["C:\\Program Files\\Go\\VERSION"] = "go1.21.6\n";
  fs->files["C:\\Users\\u\\scoop\\shims\\scoop.cmd"] = "";
  fs->files["C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\winget.exe"] = "";
  win.fs = fs;
  auto wpc = win.ctx();
  Tool go = detectTool(Context(), *wpc, Spec(specs, "go"));
  EXPECT_EQ(go.Path, "C:\\Program Files\\Go\\bin\\go.exe");
  EXPECT_EQ(go.Source, "program-files");
  EXPECT_EQ(go.Version, "1.21.6");
  EXPECT_TRUE(go.Shadowed.empty());
  Tool scoop = detectTool(Context(), *wpc, Spec(specs, "scoop"));
  EXPECT_EQ(scoop.Path, "C:\\Users\\u\\scoop\\shims\\scoop.cmd");
  EXPECT_TRUE(scoop.Issues.empty());
  EXPECT_EQ(detectTool(Context(), *wpc, Spec(specs, "winget")).Source, "store-alias");
  EXPECT_FALSE(Ran(win.runner->calls(), go.Path));  // its VERSION file said it
}

TEST(DevEnvProbe, TheAssembledSection) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/bin1", "JAVA_HOME=/nowhere/jdk", "GOPATH=/home/u/go",
                "PIP_INDEX_URL=https://pypi.tuna.tsinghua.edu.cn/simple", "APPDATA=/home/u/roam"};
  fx.tree.Write("/home/u/roam/go/env", "GOPROXY=https://goproxy.cn,direct\n");
  for (const char* p : {"/bin1/docker", "/bin1/git", "/bin1/python3", "/bin1/fnm", "/bin1/code"}) fx.tree.Write(p, "");
  fx.runner = Answers({{"/bin1/git", {"global\tuser.name=U\nglobal\tuser.email=u@e\n", "", std::nullopt}},
                       {"/bin1/python3", {"Python 3.11.2\n", "", std::nullopt}}});
  auto pc = fx.ctx();
  auto r = probeDevEnv(Context(), *pc);
  ASSERT_TRUE(r.apply);
  Profile p;
  r.apply(p);
  normalize(p);
  const DevEnv& d = p.DevEnv;
  EXPECT_EQ(d.Tools.size(), 29u);  // 27, Python, and the code editor
  for (std::size_t i = 1; i < d.Tools.size(); ++i) {
    const auto& a = d.Tools[i - 1];
    const auto& b = d.Tools[i];
    EXPECT_TRUE(a.Category < b.Category || (a.Category == b.Category && a.ID < b.ID)) << a.ID << " " << b.ID;
  }
  auto tool = [&](std::string_view id) { return *std::find_if(d.Tools.begin(), d.Tools.end(), [&](const Tool& t) { return t.ID == id; }); };
  EXPECT_EQ(tool("python").Version, "3.11.2");
  EXPECT_EQ(tool("docker").Issues, (std::vector<std::string>{"version-failed", "daemon-down"}));
  EXPECT_EQ(tool("java").Issues, (std::vector<std::string>{"java-home-stale"}));  // not installed, still stale
  EXPECT_FALSE(tool("java").Installed);
  EXPECT_EQ(tool("vscode").Extra.at("cli"), "/bin1/code");
  EXPECT_TRUE(d.Git.HasUserIdentity);
  EXPECT_EQ(d.Node.Managers, (std::vector<std::string>{"fnm"}));
  EXPECT_EQ(d.Python.PipIndexURL, "https://pypi.tuna.tsinghua.edu.cn/simple");
  EXPECT_EQ(d.Python.Resolved, "/bin1/python3");
  EXPECT_EQ(d.Go.GOPROXY, "https://goproxy.cn");  // the mirror of the go environment file
  EXPECT_EQ(d.Go.GOPATH, "/home/u/go");
  EXPECT_TRUE(d.Docker.CLI);
  EXPECT_FALSE(d.Docker.DaemonReachable);
  EXPECT_FALSE(d.Java.JavaHomeValid);
  EXPECT_EQ(d.Shells.GitBash, "");
}

}  // namespace
}  // namespace deck::sysprofile
