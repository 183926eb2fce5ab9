// The language environments and editors of the developer section: Python
// (the launcher's list and the Windows Store stub), conda, the user's Git
// settings, Node.js managers and npm settings, the Docker engine, JAVA_HOME,
// and the installed editors and IDEs.
#include <chrono>

#include "base/strings.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

namespace {

const Tool* FindTool(const std::vector<Tool>& tools, std::string_view id) {
  for (const auto& t : tools) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

Tool* FindTool(std::vector<Tool>& tools, std::string_view id) {
  for (auto& t : tools) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

std::string FirstMirror(const std::vector<Mirror>& mirrors, std::string_view ecosystem) {
  for (const auto& m : mirrors) {
    if (m.Ecosystem == ecosystem) return m.URL;
  }
  return {};
}

// The per-user local application-data folder: LOCALAPPDATA; on Linux else
// XDG_DATA_HOME, else ~/.local/share.
std::string LocalDataDir(const probeCtx& pc) {
  std::vector<std::string> candidates = {pc.env.get("LOCALAPPDATA")};
  if (!pc.env.windows) {
    candidates.push_back(pc.env.get("XDG_DATA_HOME"));
    candidates.push_back(under(pc, homeDir(pc), {".local", "share"}));
  }
  for (const auto& c : candidates) {
    if (!c.empty() && platformAbs(pc, c)) return c;
  }
  return {};
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct EditorRow {
  std::string_view id, name, uninstallPrefix, cli, folder, exe;
};

constexpr EditorRow kEditors[] = {
    {"vscode", "Visual Studio Code", "Microsoft Visual Studio Code", "code", "Microsoft VS Code", "Code.exe"},
    {"cursor", "Cursor", "Cursor", "cursor", "cursor", "Cursor.exe"},
    {"windsurf", "Windsurf", "Windsurf", "windsurf", "Windsurf", "Windsurf.exe"},
    {"zed", "Zed", "Zed", "zed", "Zed", "Zed.exe"},
    {"trae", "Trae", "Trae", "trae", "Trae", "Trae.exe"},
};

constexpr std::string_view kJetBrainsWords[] = {"intellij", "pycharm",  "webstorm",  "goland",    "clion",
                                                "rider",    "phpstorm", "rubymine",  "datagrip",  "dataspell",
                                                "rustrover", "fleet",   "aqua",      "writerside", "android studio"};

// Where an installed program's entry says it lives: its install folder, else
// the folder of its icon when that is a full path.
std::string EntryLocation(const probeCtx& pc, const UninstallEntry& e) {
  if (!e.InstallLocation.empty()) return e.InstallLocation;
  if (platformAbs(pc, e.DisplayIcon)) return platformDir(pc, e.DisplayIcon);
  return {};
}

Tool InstalledEditor(std::string id, std::string name, std::string version, std::string path, std::string source) {
  Tool t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Category = "editor";
  t.Installed = true;
  t.Version = std::move(version);
  t.Path = std::move(path);
  t.Source = std::move(source);
  return t;
}

}  // namespace

std::vector<PyInstall> parsePyList(std::string_view text) {
  std::vector<PyInstall> out;
  for (const auto& raw : Split(ReplaceAll(text, "\r", ""), "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (!HasPrefix(line, "-")) continue;
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view tag = line.substr(1, gap - 1);
    tag = TrimPrefix(tag, "V:");
    std::string_view rest = TrimSpace(line.substr(gap));
    PyInstall p;
    if (HasPrefix(rest, "*")) {
      p.Default = true;
      rest = TrimSpace(rest.substr(1));
    }
    if (rest.empty()) continue;
    std::string v = extractVersion(tag);
    if (v.empty()) v = std::string(tag);
    p.Version = v.substr(0, v.find('-'));
    p.Path = std::string(rest);
    out.push_back(std::move(p));
  }
  return out;
}

int condaEnvCount(probeCtx& pc) {
  int n = 0;
  for (const auto& line : Split(fileText(pc, under(pc, homeDir(pc), {".conda", "environments.txt"})), "\n")) {
    if (!TrimSpace(line).empty()) ++n;
  }
  return n;
}

std::vector<std::string> condaRoots(probeCtx& pc) {
  std::vector<std::string> out;
  if (const std::string exe = pc.env.get("CONDA_EXE"); platformAbs(pc, exe)) {
    out.push_back(platformDir(pc, platformDir(pc, exe)));
  }
  for (const char* name : {"miniconda3", "anaconda3", "miniforge3", "mambaforge"}) {
    if (auto h = under(pc, homeDir(pc), {name}); !h.empty()) out.push_back(h);
    if (pc.env.windows) {
      if (auto d = under(pc, pc.env.get("ProgramData"), {name}); !d.empty()) out.push_back(d);
    }
  }
  return out;
}

std::string condaFallback(probeCtx& pc) {
  for (const auto& root : condaRoots(pc)) {
    const std::vector<std::string> programs =
        pc.env.windows ? std::vector{platformJoin(pc, root, {"Scripts", "conda.exe"}), platformJoin(pc, root, {"condabin", "conda.bat"})}
                       : std::vector{platformJoin(pc, root, {"bin", "conda"})};
    if (auto found = pc.firstExisting(programs); !found.empty()) return found;
  }
  return {};
}

PythonResult detectPython(const Context& ctx, probeCtx& pc) {
  const auto start = std::chrono::steady_clock::now();
  PythonResult r;
  r.tool.ID = "python";
  r.tool.Name = "Python";
  r.tool.Category = "runtime";
  PythonEnv& env = r.env;
  env.ActiveVenv = pc.env.get("VIRTUAL_ENV");
  if (env.ActiveVenv.empty()) env.ActiveVenv = pc.env.get("CONDA_PREFIX");
  env.CondaEnvs = condaEnvCount(pc);

  bool storePython = false;
  if (pc.env.windows) {
    if (const std::string apps = under(pc, pc.env.get("LOCALAPPDATA"), {"Microsoft", "WindowsApps"}); !apps.empty()) {
      if (auto names = pc.deps.FS->ReadDirNames(apps)) {
        for (const auto& n : *names) {
          const std::string lower = ToLowerASCII(n);
          env.StoreAliasPresent = env.StoreAliasPresent || lower == "python.exe";
          storePython = storePython || HasPrefix(lower, "pythonsoftwarefoundation.python.");
        }
      }
    }
    std::string launcher = pc.path.first("py");
    if (launcher.empty()) launcher = pc.firstExisting({under(pc, pc.env.get("SystemRoot"), {"py.exe"})});
    if (!launcher.empty()) {
      env.LauncherPresent = true;
      env.Installs = parsePyList(pc.run(ctx, launcher, {"-0p"}).text);
    }
  }

  // Debian ships only python3.
  std::vector<std::string> hits = pc.path.all("python");
  if (hits.empty() && !pc.env.windows) hits = pc.path.all("python3");
  Tool& t = r.tool;
  if (!hits.empty()) {
    env.Resolved = hits.front();
    t.Installed = true;
    t.Path = hits.front();
    t.Source = classifySource(t.Path, pc.env);
    if (hits.size() >= 2) {
      t.Shadowed.assign(hits.begin() + 1, hits.end());
      t.Issues.push_back("shadowed");
    }
    if (t.Source == "store-alias" && !storePython) {
      env.StoreStubActive = true;
      t.Installed = false;
      t.Issues.push_back("store-stub");
    } else {
      VersionRead v = commandVersion(ctx, pc, t.Path, {"--version"});
      t.Version = v.version;
      if (v.err && v.version.empty()) {
        t.Error = v.err->message();
        t.Issues.push_back("version-failed");
      }
    }
  } else {
    const PyInstall* def = nullptr;
    for (const auto& i : env.Installs) {
      if (i.Default) def = &i;
    }
    if (def) {
      t.Installed = true;
      t.Path = def->Path;
      t.Version = def->Version;
      t.Source = "py-launcher";
    }
  }
  t.DurationMs = MillisSince(start);
  return r;
}

GitEnv detectGitConfig(const Context& ctx, probeCtx& pc) {
  GitEnv g;
  const std::string git = pc.path.first("git");
  if (git.empty()) return g;
  const std::string out = pc.run(ctx, git, {"config", "--list", "--show-scope"}).text;
  bool name = false, email = false;
  for (const auto& raw : Split(ReplaceAll(out, "\r", ""), "\n")) {
    std::string_view line = raw, scope;
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      scope = line.substr(0, tab);
      line = line.substr(tab + 1);
    }
    if (scope == "local" || scope == "worktree" || scope == "command") continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ToLowerASCII(line.substr(0, eq));
    const std::string value(line.substr(eq + 1));
    if (key == "user.name") {
      name = !value.empty();
    } else if (key == "user.email") {
      email = !value.empty();
    } else if (key == "core.autocrlf") {
      g.AutoCRLF = value;
    } else if (key == "credential.helper") {
      if (!value.empty()) g.CredentialHelper = value;
    } else if (key == "init.defaultbranch") {
      g.DefaultBranch = value;
    }
  }
  g.HasUserIdentity = name && email;
  return g;
}

NodeEnv detectNodeEnv(probeCtx& pc, const std::vector<Tool>& tools, const std::vector<Mirror>& mirrors) {
  NodeEnv n;
  for (const char* id : {"nvm-windows", "fnm", "volta"}) {
    const Tool* t = FindTool(tools, id);
    if (t && t->Installed) n.Managers.push_back(id);
  }
  n.NpmRegistry = FirstMirror(mirrors, "npm");
  n.NpmProxy = pc.npmProxy();
  if (pc.env.windows) {
    if (auto bin = under(pc, pc.env.get("APPDATA"), {"npm"}); pc.isDir(bin)) n.GlobalBin = bin;
  } else {
    // npm's global programs go to <prefix>/bin; the prefix is set by variable or in .npmrc.
    std::string prefix = pc.env.get("NPM_CONFIG_PREFIX");
    for (const auto& f : npmrcFiles(pc)) {
      if (!prefix.empty()) break;
      auto ini = parseINI(pc, f);
      if (auto it = ini.find("prefix"); it != ini.end()) prefix = it->second;
    }
    if (auto bin = under(pc, prefix, {"bin"}); pc.isDir(bin)) n.GlobalBin = bin;
  }
  return n;
}

bool dockerPipePresent(probeCtx& pc) {
  if (!pc.env.windows) return pc.exists("/var/run/docker.sock");
  auto names = pc.deps.FS->ReadDirNames("\\\\.\\pipe\\");
  if (!names) return false;
  for (const auto& n : *names) {
    const std::string lower = ToLowerASCII(n);
    if (lower == "docker_engine" || lower == "docker_engine_linux" || lower == "dockerdesktoplinuxengine") return true;
  }
  return false;
}

DockerEnv detectDocker(probeCtx& pc, std::vector<Tool>& tools, const std::vector<Mirror>& mirrors) {
  DockerEnv d;
  Tool* docker = FindTool(tools, "docker");
  d.CLI = docker && docker->Installed;
  d.DaemonReachable = dockerPipePresent(pc);
  d.DesktopInstalled = pc.findUninstall("Docker Desktop").has_value();
  for (const auto& m : mirrors) {
    if (m.Ecosystem == "docker") d.RegistryMirrors.push_back(m.URL);
  }
  if (d.CLI && !d.DaemonReachable) docker->Issues.push_back("daemon-down");
  return d;
}

JavaEnv detectJava(probeCtx& pc, std::vector<Tool>& tools) {
  JavaEnv j;
  j.JavaHome = pc.env.get("JAVA_HOME");
  if (j.JavaHome.empty()) return j;
  j.JavaHomeValid = pc.exists(under(pc, j.JavaHome, {"bin", "java.exe"})) || pc.exists(under(pc, j.JavaHome, {"bin", "java"}));
  if (!j.JavaHomeValid) {
    if (Tool* java = FindTool(tools, "java")) java->Issues.push_back("java-home-stale");
  }
  return j;
}

bool isJetBrainsIDE(std::string_view name) {
  const std::string lower = ToLower(name);
  for (auto w : kJetBrainsWords) {
    if (Contains(lower, w)) return true;
  }
  return false;
}

std::string slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

std::vector<Tool> detectEditors(probeCtx& pc) {
  std::vector<Tool> out;
  for (const auto& row : kEditors) {
    const auto start = std::chrono::steady_clock::now();
    Tool t;
    t.ID = std::string(row.id);
    t.Name = std::string(row.name);
    t.Category = "editor";
    if (pc.env.windows) {
      if (auto e = pc.findUninstall(row.uninstallPrefix)) {
        t.Installed = true;
        t.Version = e->DisplayVersion;
        t.Path = EntryLocation(pc, *e);
      } else if (auto p = under(pc, pc.env.get("LOCALAPPDATA"), {"Programs", std::string(row.folder), std::string(row.exe)});
                 pc.exists(p)) {
        t.Installed = true;
        t.Path = p;
      }
    } else {
      // Linux lists a package by its own name ("code") and a desktop entry by the editor's.
      auto hits = pc.findUninstallAll([&](const UninstallEntry& e) {
        return EqualFold(e.DisplayName, row.name) || EqualFold(e.DisplayName, row.cli);
      });
      for (const auto& e : hits) {
        t.Installed = true;
        if (t.Version.empty()) t.Version = e.DisplayVersion;
        if (t.Path.empty()) t.Path = EntryLocation(pc, e);
      }
    }
    if (const std::string cli = pc.path.first(row.cli); !cli.empty()) {
      t.Extra["cli"] = cli;
      if (!t.Installed) {
        t.Installed = true;
        t.Path = cli;
      }
    }
    if (!t.Installed) continue;
    t.Source = classifySource(t.Path, pc.env);
    t.DurationMs = MillisSince(start);
    out.push_back(std::move(t));
  }

  for (const auto& e : pc.findUninstallAll([](const UninstallEntry& e) {
         return Contains(ToLower(e.Publisher), "jetbrains") && isJetBrainsIDE(e.DisplayName);
       })) {
    out.push_back(InstalledEditor("jetbrains:" + slug(e.DisplayName), e.DisplayName, e.DisplayVersion, e.InstallLocation,
                                  "jetbrains"));
  }

  if (const std::string toolbox = under(pc, LocalDataDir(pc), {"JetBrains", "Toolbox"}); pc.isDir(toolbox)) {
    out.push_back(InstalledEditor("jetbrains-toolbox", "JetBrains Toolbox", "", toolbox, "jetbrains"));
  }

  if (pc.env.windows) {
    for (const auto& e : pc.findUninstallAll([](const UninstallEntry& e) {
           const std::string n = ToLower(e.DisplayName);
           const bool edition = Contains(n, "community") || Contains(n, "professional") || Contains(n, "enterprise") ||
                                Contains(n, "build tools");
           return HasPrefix(n, "visual studio ") && edition && Contains(ToLower(e.Publisher), "microsoft");
         })) {
      out.push_back(InstalledEditor("visual-studio:" + slug(e.DisplayName), e.DisplayName, e.DisplayVersion,
                                    e.InstallLocation, "program-files"));
    }
  }
  return out;
}

}  // namespace deck::sysprofile
