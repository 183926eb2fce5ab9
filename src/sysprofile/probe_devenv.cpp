// The developer-tool probe: which of the 27 tools of the table are installed,
// where each lives and how it got there, further copies on the search path,
// the version (read from a file where one says it, else from the program),
// and the language environments and editors beside them.
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

std::string Exe(const probeCtx& pc, std::string name) { return pc.env.windows ? name + ".exe" : name; }

// %VAR% joined with parts when VAR names an absolute folder, else empty.
std::string UnderVar(const probeCtx& pc, std::string_view var, const std::vector<std::string>& parts) {
  return under(pc, pc.env.get(var), parts);
}

// CARGO_HOME/bin/N, or ~/.cargo/bin/N when CARGO_HOME is unset.
std::string CargoBin(probeCtx& pc, const std::string& name) {
  const std::string bin = Exe(pc, name);
  if (pc.env.has("CARGO_HOME") && !pc.env.get("CARGO_HOME").empty()) return UnderVar(pc, "CARGO_HOME", {"bin", bin});
  return under(pc, homeDir(pc), {".cargo", "bin", bin});
}

std::vector<std::string> DirNames(probeCtx& pc, const std::string& path) {
  if (path.empty()) return {};
  auto n = pc.deps.FS->ReadDirNames(path);
  return n ? *n : std::vector<std::string>{};
}

std::string TwoUp(const probeCtx& pc, const std::string& path) { return platformDir(pc, platformDir(pc, path)); }

// \d+(?:\.\d+)+ over the whole of s.
bool DottedNumbers(std::string_view s) {
  std::size_t i = 0, groups = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && Digit(s[i])) ++i;
    if (i == start) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != '.') return false;
    ++i;
    if (i == s.size()) return false;
  }
  return groups >= 2;
}

// The text in double quotes that follows `from` after blanks, "=" and blanks.
std::string QuotedAfterEquals(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '=') return {};
  ++i;
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '"') return {};
  const auto end = s.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  return std::string(s.substr(i + 1, end - i - 1));
}

}  // namespace

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

std::string linkTarget(probeCtx& pc, const std::string& path) {
  if (pc.env.windows) return path;
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    auto t = pc.deps.FS->ReadLink(p);
    if (!t) break;
    p = CleanPath(HasPrefix(*t, "/") ? *t : ParentDir(p) + "/" + *t);
  }
  return p;
}

VersionRead commandVersion(const Context& ctx, probeCtx& pc, const std::string& path,
                           const std::vector<std::string>& args) {
  RunText r = pc.run(ctx, path, args);
  VersionRead v;
  v.version = extractVersion(firstLine(r.text));
  if (v.version.empty()) v.version = extractVersion(r.text);
  v.err = r.err;
  if (v.version.empty() && !v.err) v.err = Error("no version in output");
  return v;
}

VersionReader spawnVersion(std::vector<std::string> args) {
  return [args = std::move(args)](const Context& ctx, probeCtx& pc, const std::string& path) {
    return commandVersion(ctx, pc, path, args);
  };
}

std::string packageJSONVersion(probeCtx& pc, const std::string& file) {
  auto doc = Json::parse(fileText(pc, file), nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("version");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

VersionReader shimPackageVersion(std::string pkg, std::vector<std::string> args) {
  return [pkg = std::move(pkg), args = std::move(args)](const Context& ctx, probeCtx& pc, const std::string& path) {
    const std::string dir = platformDir(pc, path);
    // Windows puts the package beside its shim; a POSIX prefix keeps it in lib/ beside bin/.
    const std::string file = pc.env.windows
                                 ? platformJoin(pc, dir, {"node_modules", pkg, "package.json"})
                                 : platformJoin(pc, platformDir(pc, dir), {"lib", "node_modules", pkg, "package.json"});
    if (auto v = packageJSONVersion(pc, file); !v.empty()) return VersionRead{v, std::nullopt};
    return commandVersion(ctx, pc, path, args);
  };
}

VersionRead noVersion(const Context&, probeCtx&, const std::string&) { return {}; }

VersionRead goVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  const std::string root = TwoUp(pc, linkTarget(pc, path));
  if (auto v = extractVersion(firstLine(fileText(pc, platformJoin(pc, root, {"VERSION"})))); !v.empty()) {
    return {v, std::nullopt};
  }
  return commandVersion(ctx, pc, path, {"version"});
}

VersionRead javaVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  const std::string root = TwoUp(pc, linkTarget(pc, path));
  for (const auto& line : Split(fileText(pc, platformJoin(pc, root, {"release"})), "\n")) {
    if (!HasPrefix(line, "JAVA_VERSION=\"")) continue;
    const std::string_view rest = std::string_view(line).substr(14);
    const auto end = rest.find('"');
    if (end != std::string_view::npos) return {std::string(rest.substr(0, end)), std::nullopt};
  }
  return commandVersion(ctx, pc, path, {"-version"});
}

VersionRead dotnetVersion(const Context&, probeCtx& pc, const std::string& path) {
  std::string best;
  for (const auto& n : DirNames(pc, platformJoin(pc, platformDir(pc, linkTarget(pc, path)), {"sdk"}))) {
    if (extractVersion(n) != n) continue;
    if (best.empty() || versionLess(best, n)) best = n;
  }
  return {best, std::nullopt};
}

VersionRead pipVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  const std::string root = TwoUp(pc, path);
  std::vector<std::string> sitePackages;
  if (pc.env.windows) {
    sitePackages.push_back(platformJoin(pc, root, {"Lib", "site-packages"}));
  } else {
    // lib/python3.N/site-packages of a prefix or a virtual environment (Debian's dist-packages too).
    const std::string lib = platformJoin(pc, root, {"lib"});
    for (const auto& n : DirNames(pc, lib)) {
      if (n != "python3" && !HasPrefix(n, "python3.")) continue;
      sitePackages.push_back(platformJoin(pc, lib, {n, "site-packages"}));
      sitePackages.push_back(platformJoin(pc, lib, {n, "dist-packages"}));
    }
  }
  for (const auto& dir : sitePackages) {
    for (const auto& n : DirNames(pc, dir)) {
      const std::string lower = ToLowerASCII(n);
      if (!HasPrefix(lower, "pip-") || !HasSuffix(lower, ".dist-info")) continue;
      const std::string v = n.substr(4, n.size() - 4 - 10);
      if (DottedNumbers(v)) return {v, std::nullopt};
    }
  }
  return commandVersion(ctx, pc, path, {"--version"});
}

VersionRead condaVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  const std::string root = TwoUp(pc, linkTarget(pc, path));
  for (const auto& n : DirNames(pc, platformJoin(pc, root, {"conda-meta"}))) {
    if (!HasPrefix(n, "conda-") || !HasSuffix(n, ".json")) continue;
    const std::string rest = n.substr(6, n.size() - 6 - 5);
    const auto dash = rest.find('-');
    if (dash != std::string::npos && DottedNumbers(rest.substr(0, dash))) return {rest.substr(0, dash), std::nullopt};
  }
  // A Windows batch file is never started for its version; on Linux conda is a program.
  if (pc.env.windows && !HasSuffix(ToLowerASCII(path), ".exe")) return {};
  return commandVersion(ctx, pc, path, {"--version"});
}

std::string rustupToolchainVersion(probeCtx& pc) {
  std::string home = pc.env.get("RUSTUP_HOME");
  home = home.empty() ? under(pc, homeDir(pc), {".rustup"}) : under(pc, home, {});
  if (home.empty()) return {};
  std::string toolchain;
  for (const auto& line : Split(fileText(pc, platformJoin(pc, home, {"settings.toml"})), "\n")) {
    if (!HasPrefix(line, "default_toolchain")) continue;
    toolchain = QuotedAfterEquals(std::string_view(line).substr(17));
    if (!toolchain.empty()) break;
  }
  if (toolchain.empty()) return {};
  const std::string toolchains = platformJoin(pc, home, {"toolchains"});
  std::string folder;
  for (const auto& n : DirNames(pc, toolchains)) {
    if (n == toolchain || HasPrefix(n, toolchain + "-")) {
      folder = n;
      break;
    }
  }
  if (folder.empty()) return {};
  const std::string manifest =
      fileText(pc, platformJoin(pc, toolchains, {folder, "lib", "rustlib", "multirust-channel-manifest.toml"}));
  const auto at = manifest.find("[pkg.rustc]");
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(manifest).substr(at + 11);
  while (!rest.empty() && IsSpace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  if (!HasPrefix(rest, "version")) return {};
  return extractVersion(QuotedAfterEquals(rest.substr(7)));
}

VersionRead rustcVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  if (Contains(lowerSlash(path), "/.cargo/bin/")) {
    if (auto v = rustupToolchainVersion(pc); !v.empty()) return {v, std::nullopt};
  }
  return commandVersion(ctx, pc, path, {"--version"});
}

VersionRead pyenvVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  if (auto v = extractVersion(fileText(pc, platformJoin(pc, TwoUp(pc, path), {".version"}))); !v.empty()) {
    return {v, std::nullopt};
  }
  // pyenv-win keeps its version in that file; pyenv on Linux answers for itself.
  if (pc.env.windows) return {};
  return commandVersion(ctx, pc, path, {"--version"});
}

VersionRead chocoVersion(const Context& ctx, probeCtx& pc, const std::string& path) {
  std::string root = platformDir(pc, path);
  if (baseName(ReplaceAll(root, "\\", "/")) == "bin") root = platformDir(pc, root);
  const std::string nuspec = fileText(pc, platformJoin(pc, root, {"lib", "chocolatey", "chocolatey.nuspec"}));
  for (std::size_t at = nuspec.find("<version>"); at != std::string::npos; at = nuspec.find("<version>", at + 1)) {
    const std::size_t from = at + 9;
    const std::size_t end = nuspec.find_first_of("<", from);
    if (end == std::string::npos || end == from) continue;
    if (nuspec.compare(end, 10, "</version>") != 0) continue;
    if (auto v = std::string(TrimSpace(std::string_view(nuspec).substr(from, end - from))); !v.empty()) {
      return {v, std::nullopt};
    }
  }
  return commandVersion(ctx, pc, path, {"--version"});
}

std::string classifySource(std::string_view path, const envView& env) {
  const std::string p = lowerSlash(path);
  for (const char* var : {"NVM_SYMLINK", "NVM_HOME"}) {
    const std::string v = lowerSlash(env.get(var));
    if (!v.empty() && HasPrefix(p, v + "/")) return "nvm";
  }
  if (Contains(p, "/microsoft/windowsapps/")) return "store-alias";
  if (Contains(p, "/scoop/")) return "scoop";
  if (Contains(p, "/chocolatey/")) return "choco";
  if (Contains(p, "/microsoft/winget/")) return "winget";
  if (Contains(p, "/fnm")) return "fnm";
  if (Contains(p, "/volta/")) return "volta";
  if (Contains(p, "/.pyenv/")) return "pyenv";
  if (Contains(p, "conda") || Contains(p, "miniforge") || Contains(p, "mambaforge")) return "conda";
  if (Contains(p, "/.cargo/bin/")) return "cargo";
  if (Contains(p, "/appdata/roaming/npm/")) return "npm-global";
  if (Contains(p, "/.bun/")) return "bun";
  if (Contains(p, "/kavra-deck/")) return "deck-managed";
  if (Contains(p, "/program files")) return "program-files";
  if (Contains(p, "/appdata/local/programs/") || Contains(p, "/.local/bin/")) return "user-local";
  if (Contains(p, "/windows/system32/") || HasPrefix(p, "/usr/") || HasPrefix(p, "/bin/")) return "system";
  return "path";
}

bool versionLess(std::string_view a, std::string_view b) {
  const auto pa = Split(a, "."), pb = Split(b, ".");
  auto num = [](std::string_view s) {
    uint64_t n = 0;
    for (std::size_t i = 0; i < s.size() && Digit(s[i]); ++i) n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    return n;
  };
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const uint64_t x = num(pa[i]), y = num(pb[i]);
    if (x != y) return x < y;
  }
  return pa.size() < pb.size();
}

std::vector<toolSpec> toolSpecs() {
  auto none = [](probeCtx&) { return std::string(); };
  auto at = [](std::function<std::vector<std::string>(probeCtx&)> places) {
    return [places = std::move(places)](probeCtx& pc) { return pc.firstExisting(places(pc)); };
  };
  auto cargo = [at](std::string name) { return at([name](probeCtx& pc) { return std::vector{CargoBin(pc, name)}; }); };
  // A location only Windows has.
  auto onWindows = [at](std::function<std::vector<std::string>(probeCtx&)> places) {
    return at([places = std::move(places)](probeCtx& pc) {
      return pc.env.windows ? places(pc) : std::vector<std::string>{};
    });
  };
  auto version = spawnVersion({"--version"});
  return {
      {"node", "Node.js", "runtime", {"node"},
       [](probeCtx& pc) {
         const std::string p = pc.deps.Hooks.NodePath ? pc.deps.Hooks.NodePath() : std::string();
         return platformAbs(pc, p) ? p : std::string();
       },
       version},
      {"bun", "Bun", "runtime", {"bun"},
       [](probeCtx& pc) {
         const std::string p = pc.deps.Hooks.BunPath ? pc.deps.Hooks.BunPath() : std::string();
         if (!p.empty()) return platformAbs(pc, p) ? p : std::string();
         return pc.firstExisting({under(pc, homeDir(pc), {".bun", "bin", Exe(pc, "bun")})});
       },
       version},
      {"deno", "Deno", "runtime", {"deno"},
       at([](probeCtx& pc) { return std::vector{under(pc, homeDir(pc), {".deno", "bin", Exe(pc, "deno")})}; }), version},
      {"go", "Go", "runtime", {"go"},
       at([](probeCtx& pc) {
         return std::vector{pc.env.windows ? UnderVar(pc, "ProgramFiles", {"Go", "bin", "go.exe"})
                                           : std::string("/usr/local/go/bin/go")};
       }),
       goVersion},
      {"rustc", "Rust (rustc)", "runtime", {"rustc"}, cargo("rustc"), rustcVersion},
      {"java", "Java", "runtime", {"java"},
       at([](probeCtx& pc) { return std::vector{UnderVar(pc, "JAVA_HOME", {"bin", Exe(pc, "java")})}; }), javaVersion},
      {"dotnet", ".NET SDK", "runtime", {"dotnet"}, none, dotnetVersion},
      {"npm", "npm", "pkgmgr", {"npm"}, none, shimPackageVersion("npm", {"--version"})},
      {"pnpm", "pnpm", "pkgmgr", {"pnpm"}, none, shimPackageVersion("pnpm", {"--version"})},
      {"yarn", "Yarn", "pkgmgr", {"yarn"}, none, shimPackageVersion("yarn", {"--version"})},
      {"pip", "pip", "pkgmgr", {"pip", "pip3"}, none, pipVersion},
      {"uv", "uv", "pkgmgr", {"uv"},
       at([](probeCtx& pc) {
         return std::vector{under(pc, homeDir(pc), {".local", "bin", Exe(pc, "uv")}),
                            under(pc, homeDir(pc), {".cargo", "bin", Exe(pc, "uv")})};
       }),
       version},
      {"pipx", "pipx", "pkgmgr", {"pipx"}, none, version},
      {"poetry", "Poetry", "pkgmgr", {"poetry"}, none, version},
      {"conda", "Conda", "pkgmgr", {"conda", "mamba", "micromamba"}, condaFallback, condaVersion},
      {"cargo", "Cargo", "pkgmgr", {"cargo"}, cargo("cargo"), version},
      {"rustup", "rustup", "version-manager", {"rustup"}, cargo("rustup"), noVersion},
      {"nvm-windows", "nvm-windows", "version-manager", {"nvm"},
       at([](probeCtx& pc) { return std::vector{UnderVar(pc, "NVM_HOME", {Exe(pc, "nvm")})}; }), spawnVersion({"version"})},
      {"fnm", "fnm", "version-manager", {"fnm"}, none, version},
      {"volta", "Volta", "version-manager", {"volta"},
       at([](probeCtx& pc) { return std::vector{UnderVar(pc, "VOLTA_HOME", {"bin", Exe(pc, "volta")})}; }), version},
      {"pyenv-win", "pyenv-win", "version-manager", {"pyenv"},
       at([](probeCtx& pc) {
         if (pc.env.windows) {
           const std::string root =
               pc.env.get("PYENV").empty() ? under(pc, homeDir(pc), {".pyenv", "pyenv-win"}) : UnderVar(pc, "PYENV", {});
           return std::vector{under(pc, root, {"bin", "pyenv.bat"})};
         }
         const std::string root =
             pc.env.get("PYENV_ROOT").empty() ? under(pc, homeDir(pc), {".pyenv"}) : UnderVar(pc, "PYENV_ROOT", {});
         return std::vector{under(pc, root, {"bin", "pyenv"})};
       }),
       pyenvVersion},
      {"git", "Git", "vcs", {"git"},
       onWindows([](probeCtx& pc) { return std::vector{UnderVar(pc, "ProgramFiles", {"Git", "cmd", "git.exe"})}; }), version},
      {"gh", "GitHub CLI", "vcs", {"gh"},
       onWindows([](probeCtx& pc) { return std::vector{UnderVar(pc, "ProgramFiles", {"GitHub CLI", "gh.exe"})}; }),
       version},
      {"docker", "Docker", "container", {"docker"},
       onWindows([](probeCtx& pc) {
         return std::vector{UnderVar(pc, "ProgramFiles", {"Docker", "Docker", "resources", "bin", "docker.exe"})};
       }),
       version},
      {"winget", "winget", "system-pkgmgr", {"winget"},
       onWindows([](probeCtx& pc) {
         return std::vector{UnderVar(pc, "LOCALAPPDATA", {"Microsoft", "WindowsApps", "winget.exe"})};
       }),
       version},
      {"scoop", "Scoop", "system-pkgmgr", {"scoop"},
       onWindows([](probeCtx& pc) {
         const std::string root = pc.env.get("SCOOP").empty() ? under(pc, homeDir(pc), {"scoop"}) : UnderVar(pc, "SCOOP", {});
         return std::vector{under(pc, root, {"shims", "scoop.ps1"}), under(pc, root, {"shims", "scoop.cmd"})};
       }),
       noVersion},
      {"choco", "Chocolatey", "system-pkgmgr", {"choco"},
       onWindows([](probeCtx& pc) {
         const std::string root = pc.env.get("ChocolateyInstall").empty()
                                      ? UnderVar(pc, "ProgramData", {"chocolatey"})
                                      : UnderVar(pc, "ChocolateyInstall", {});
         return std::vector{under(pc, root, {"choco.exe"})};
       }),
       chocoVersion},
  };
}

Tool detectTool(const Context& ctx, probeCtx& pc, const toolSpec& spec) {
  const auto start = std::chrono::steady_clock::now();
  Tool t;
  t.ID = spec.id;
  t.Name = spec.name;
  t.Category = spec.cat;
  std::vector<std::string> hits;
  for (const auto& bin : spec.bins) {
    hits = pc.path.all(bin);
    if (!hits.empty()) break;
  }
  const std::string path = !hits.empty() ? hits.front() : spec.fallback ? spec.fallback(pc) : std::string();
  if (!path.empty()) {
    t.Installed = true;
    t.Path = path;
    t.Source = classifySource(path, pc.env);
    if (hits.size() >= 2) {
      t.Shadowed.assign(hits.begin() + 1, hits.end());
      t.Issues.push_back("shadowed");
    }
    if (spec.version) {
      VersionRead v = spec.version(ctx, pc, path);
      t.Version = v.version;
      if (v.err && v.version.empty()) {
        t.Error = v.err->message();
        t.Issues.push_back("version-failed");
      }
    }
  }
  t.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return t;
}

ProbeResult probeDevEnv(const Context& ctx, probeCtx& pc) {
  const std::vector<toolSpec> specs = toolSpecs();
  std::vector<Tool> results(specs.size());
  PythonResult python;
  GitEnv git;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(specs.size() + 2);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      tasks.emplace_back([&, i] { results[i] = detectTool(ctx, pc, specs[i]); });
    }
    tasks.emplace_back([&] { python = detectPython(ctx, pc); });
    tasks.emplace_back([&] { git = detectGitConfig(ctx, pc); });
    // The editors meanwhile, on this task.
    std::vector<Tool> editors = detectEditors(pc);
    for (auto& t : tasks) t.join();
    results.push_back(python.tool);
    for (auto& e : editors) results.push_back(std::move(e));
  }

  DevEnv d;
  const std::vector<Mirror>& mirrors = pc.mirrorList();
  d.Python = python.env;
  for (const auto& m : mirrors) {
    if (m.Ecosystem == "pip") {
      d.Python.PipIndexURL = m.URL;
      break;
    }
  }
  d.Git = git;
  d.Node = detectNodeEnv(pc, results, mirrors);
  d.Docker = detectDocker(pc, results, mirrors);
  d.Java = detectJava(pc, results);
  for (const auto& m : mirrors) {
    if (m.Ecosystem == "go") {
      d.Go.GOPROXY = m.URL;
      break;
    }
  }
  if (d.Go.GOPROXY.empty()) d.Go.GOPROXY = goEnvFileValue(pc, "GOPROXY");
  d.Go.GOPATH = pc.env.get("GOPATH");
  // Git Bash is a Windows program.
  if (pc.env.windows) d.Shells.GitBash = gitBashPath(pc);
  d.Tools = std::move(results);
  return {[d = std::move(d)](Profile& p) { p.DevEnv = d; }, std::nullopt};
}

}  // namespace deck::sysprofile
