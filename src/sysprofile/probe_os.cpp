// The operating-system probe: which system this is, the user's locale,
// languages and time zone, elevation, PowerShell, the shells and terminal
// programs, and WSL. Windows reads the registry; Linux reads os-release, the
// kernel, the locale variables and the zone database.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "sysprofile/linux.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

namespace {

// Windows paths: joined with a backslash, split at either slash.
std::string WinJoin(std::string a, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (!a.empty() && a.back() != '\\' && a.back() != '/') a += '\\';
    a += p;
  }
  return a;
}

std::string WinDir(std::string_view p) {
  const auto cut = p.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(p.substr(0, cut));
}

std::string Dir(const probeCtx& pc, std::string_view p) {
  if (pc.env.windows) return WinDir(p);
  return ParentDir(p);
}

bool SameFolder(const probeCtx& pc, std::string_view a, std::string_view b) {
  if (pc.env.windows) return lowerSlash(a) == lowerSlash(b);
  return CleanPath(a) == CleanPath(b);
}

// KEY=VALUE lines of os-release, values unquoted.
std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    std::string val;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        val.push_back(v[i]);
      }
    } else {
      val = std::string(v);
    }
    out[std::string(line.substr(0, eq))] = val;
  }
  return out;
}

}  // namespace

std::string osFamily(std::string_view build) {
  if (build.empty() || !std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const long long n = std::atoll(std::string(build).c_str());
  if (n == 0) return {};
  if (n >= 22000) return "win11";
  if (n < 10240) return "win-legacy";
  return "win10";
}

std::string fmtOffset(int64_t seconds) {
  const char sign = seconds >= 0 ? '+' : '-';
  const int64_t a = seconds >= 0 ? seconds : -seconds;
  return std::string(1, sign) + Sprintf("%02d:%02d", a / 3600, (a % 3600) / 60);
}

// ---- WSL ----

std::vector<WSLDistro> parseWSLList(std::string_view out) {
  std::vector<WSLDistro> list;
  const auto lines = Split(ReplaceAll(out, "\r", ""), "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (TrimSpace(line).empty()) continue;
    std::string_view rest = TrimSpace(line);
    WSLDistro d;
    if (!rest.empty() && rest.front() == '*') {
      d.Default = true;
      rest.remove_prefix(1);
    }
    auto f = Fields(rest);
    if (f.size() < 3) continue;
    const std::string& ver = f.back();
    if (ver.empty() || !std::all_of(ver.begin(), ver.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    d.Version = std::atoi(ver.c_str());
    d.State = f[f.size() - 2];
    f.resize(f.size() - 2);
    d.Name = Join(f, " ");
    list.push_back(std::move(d));
  }
  return list;
}

std::vector<WSLDistro> mergeWSL(const std::vector<WSLDistro>& registry, const std::vector<WSLDistro>& listed) {
  std::map<std::string, WSLDistro> byName;
  for (const auto& d : listed) byName[ToLower(d.Name)] = d;
  std::vector<WSLDistro> out;
  std::set<std::string> known;
  for (WSLDistro d : registry) {
    const std::string key = ToLower(d.Name);
    known.insert(key);
    if (auto it = byName.find(key); it != byName.end()) {
      d.State = it->second.State;
      d.Version = it->second.Version;
      d.Default = it->second.Default;
    }
    out.push_back(std::move(d));
  }
  for (const auto& d : listed) {
    if (!known.count(ToLower(d.Name))) out.push_back(d);
  }
  return out;
}

WSLInfo detectWSL(const Context& ctx, probeCtx& pc) {
  WSLInfo w;
  const std::string lxss = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  std::string def;
  if (auto v = pc.deps.Registry->Values(HKCU, lxss)) def = regStr(*v, "DefaultDistribution");
  std::vector<WSLDistro> reg;
  for (const auto& sub : pc.deps.Registry->SubKeys(HKCU, lxss)) {
    auto v = pc.deps.Registry->Values(HKCU, lxss + "\\" + sub);
    if (!v) continue;
    WSLDistro d;
    d.Name = regStr(*v, "DistributionName");
    if (d.Name.empty()) continue;
    d.Default = EqualFold(sub, def);
    auto ver = regInt(*v, "Version");
    d.Version = ver && *ver > 1 ? 2 : 1;
    reg.push_back(std::move(d));
  }
  std::string cmd;
  const std::string root = pc.env.get("SystemRoot");
  if (!root.empty()) {
    const std::string c = WinJoin(root, {"System32", "wsl.exe"});
    if (pc.exists(c)) cmd = c;
  }
  const std::string pf = pc.env.get("ProgramFiles");
  w.Installed = !reg.empty() || (!pf.empty() && pc.isDir(WinJoin(pf, {"WSL"})));
  w.Distros = reg;
  if (!reg.empty() && !cmd.empty()) {
    RunText r = pc.run(ctx, cmd, {"-l", "-v"});
    if (!r.err || !r.text.empty()) {
      auto listed = parseWSLList(r.text);
      if (!listed.empty()) w.Distros = mergeWSL(reg, listed);
    } else {
      w.Error = r.err->message();
    }
  }
  for (const auto& d : w.Distros) {
    if (d.Default) w.Default = d.Name;
  }
  return w;
}

// ---- PowerShell ----

PowerShellInfo detectPowerShell(const Context& ctx, probeCtx& pc) {
  PowerShellInfo ps;
  if (auto v = pc.deps.Registry->Values(HKLM, "SOFTWARE\\Microsoft\\PowerShell\\3\\PowerShellEngine")) {
    ps.WindowsPowerShell = regStr(*v, "PowerShellVersion");
  }
  const std::string core = "SOFTWARE\\Microsoft\\PowerShellCore\\InstalledVersions";
  for (const auto& sub : pc.deps.Registry->SubKeys(HKLM, core)) {
    auto v = pc.deps.Registry->Values(HKLM, core + "\\" + sub);
    if (!v) continue;
    ps.Pwsh.push_back({regStr(*v, "SemanticVersion"), WinJoin(regStr(*v, "InstallLocation"), {"pwsh.exe"})});
  }
  const std::string found = pc.path.first("pwsh");
  if (!found.empty()) {
    const std::string dir = Dir(pc, found);
    const bool known = std::any_of(ps.Pwsh.begin(), ps.Pwsh.end(),
                                   [&](const PwshInstall& p) { return SameFolder(pc, WinDir(p.Path), dir); });
    if (!known) {
      RunText r = pc.run(ctx, found, {"--version"});
      ps.Pwsh.push_back({extractVersion(r.text), found});
    }
  }
  return ps;
}

// ---- terminals ----

std::string gitBashPath(probeCtx& pc) {
  std::vector<std::string> candidates;
  const std::string git = pc.path.first("git");
  if (!git.empty()) {
    const std::string two = WinDir(WinDir(git));
    candidates.push_back(two);
    candidates.push_back(WinDir(two));
  }
  const std::string pf = pc.env.get("ProgramFiles");
  if (!pf.empty()) candidates.push_back(WinJoin(pf, {"Git"}));
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    const std::string exe = WinJoin(c, {"git-bash.exe"});
    if (pc.exists(exe)) return exe;
  }
  return {};
}

namespace {

// The installed program a terminal row names. Linux lists packages by their own short names, so
// there the name must stand as a word of its own ("hyper" is not "hyperfine").
std::optional<UninstallEntry> installedProgram(probeCtx& pc, std::string_view name) {
  if (pc.env.windows) return pc.findUninstall(name);
  const std::string want = ToLower(name);
  auto hits = pc.findUninstallAll([&](const UninstallEntry& e) {
    const std::string n = ToLower(e.DisplayName);
    if (!HasPrefix(n, want)) return false;
    if (n.size() == want.size()) return true;
    const char next = n[want.size()];
    return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'));
  });
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

}  // namespace

std::vector<Terminal> detectTerminals(probeCtx& pc) {
  std::vector<Terminal> out;
  Terminal wt{"windows-terminal", "Windows Terminal", false, ""};
  Terminal gb{"git-bash", "Git Bash", false, ""};
  // Neither exists on Linux; they are listed as not installed all the same.
  if (pc.env.windows) {
    const std::string local = pc.env.get("LOCALAPPDATA");
    const std::string file = local.empty() ? std::string() : WinJoin(local, {"Microsoft", "WindowsApps", "wt.exe"});
    if (!file.empty() && pc.exists(file)) {
      wt.Installed = true;
      wt.Path = file;
    } else if (auto hit = pc.path.first("wt"); !hit.empty()) {
      wt.Installed = true;
      wt.Path = hit;
    }
    gb.Path = gitBashPath(pc);
    gb.Installed = !gb.Path.empty();
  }
  out.push_back(wt);
  out.push_back(gb);
  struct Row {
    const char *id, *name, *program, *uninstall;
  };
  static const Row rows[] = {{"wezterm", "WezTerm", "wezterm", "WezTerm"},
                             {"alacritty", "Alacritty", "alacritty", "Alacritty"},
                             {"tabby", "Tabby", "tabby", "Tabby"},
                             {"hyper", "Hyper", "hyper", "Hyper"},
                             {"conemu", "ConEmu", "conemu64", "ConEmu"}};
  for (const auto& r : rows) {
    Terminal t{r.id, r.name, false, ""};
    if (auto hit = pc.path.first(r.program); !hit.empty()) {
      t.Installed = true;
      t.Path = hit;
    } else if (auto e = installedProgram(pc, r.uninstall)) {
      t.Installed = true;
      t.Path = e->InstallLocation;
    }
    if (t.Installed) out.push_back(t);
  }
  if (const std::string cmder = pc.env.get("CMDER_ROOT"); !cmder.empty()) {
    out.push_back({"cmder", "Cmder", true, cmder});
  }
  return out;
}

std::pair<std::string, std::string> defaultTerminal(Registry& reg) {
  auto v = reg.Values(HKCU, "Console\\%%Startup");
  if (!v) return {"default", ""};
  const std::string guid = ToUpperASCII(regStr(*v, "DelegationTerminal"));
  if (guid.empty()) return {"default", ""};
  static const std::map<std::string, std::string> names = {
      {"{00000000-0000-0000-0000-000000000000}", "auto"},
      {"{B23D10C0-E52E-411E-9D5B-C09FDF709C7D}", "conhost"},
      {"{E12CFF52-A866-4C77-9A90-F570A7AA2C6B}", "windows-terminal"},
      {"{86633F1F-6454-40EC-89CE-DA4EBA977EE2}", "windows-terminal-preview"},
  };
  auto it = names.find(guid);
  return {it != names.end() ? it->second : "other", guid};
}

std::string stripJSONC(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool str = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (str) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        str = false;
      }
      continue;
    }
    if (c == '"') {
      str = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      const auto nl = in.find('\n', i + 2);
      out.push_back('\n');
      if (nl == std::string_view::npos) break;
      i = nl;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const auto end = in.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (c == '}' || c == ']') {
      std::size_t k = out.size();
      while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t' || out[k - 1] == '\r' || out[k - 1] == '\n')) --k;
      if (k > 0 && out[k - 1] == ',') out.erase(k - 1, 1);
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string parseWTDefault(std::string_view file) {
  auto doc = json::Unmarshal(stripJSONC(file));
  if (!doc || !doc->is_object()) return {};
  const Json* def = json::MemberValue(*doc, "defaultProfile");
  if (!def || !def->is_string() || def->get<std::string>().empty()) return {};
  const std::string want = def->get<std::string>();
  const Json* profiles = json::MemberValue(*doc, "profiles");
  if (!profiles) return {};
  const Json* list = nullptr;
  if (profiles->is_object()) {
    const Json* l = json::MemberValue(*profiles, "list");
    if (l && l->is_array() && !l->empty()) list = l;
  }
  if (!list && profiles->is_array()) list = profiles;
  if (!list) return {};
  for (const auto& p : *list) {
    if (!p.is_object()) continue;
    const Json* g = json::MemberValue(p, "guid");
    const Json* n = json::MemberValue(p, "name");
    const std::string guid = g && g->is_string() ? g->get<std::string>() : "";
    const std::string name = n && n->is_string() ? n->get<std::string>() : "";
    if (EqualFold(guid, want) || name == want) return name;
  }
  return {};
}

std::string wtDefaultProfile(probeCtx& pc) {
  const std::string local = pc.env.get("LOCALAPPDATA");
  if (local.empty()) return {};
  for (const char* pkg : {"Microsoft.WindowsTerminal_8wekyb3d8bbwe", "Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe"}) {
    auto text = pc.deps.FS->ReadFile(WinJoin(local, {"Packages", pkg, "LocalState", "settings.json"}));
    if (!text) continue;
    if (auto name = parseWTDefault(*text); !name.empty()) return name;
  }
  return {};
}

// ---- the probe ----

std::string ianaZone(probeCtx& pc) {
  auto zoneinfo = [](std::string_view p) -> std::string {
    const auto at = p.find("zoneinfo/");
    return at == std::string_view::npos ? std::string() : std::string(p.substr(at + 9));
  };
  if (pc.env.has("TZ")) {
    const std::string raw = pc.env.get("TZ");
    std::string_view tz = TrimPrefix(raw, ":");
    if (!tz.empty()) {
      if (tz.front() == '/') return zoneinfo(tz);
      return std::string(tz);
    }
  }
  if (auto t = pc.deps.FS->ReadFile("/etc/timezone")) {
    std::string_view z = TrimSpace(Split(*t, "\n").front());
    if (!z.empty()) return std::string(z);
  }
  if (auto link = pc.deps.FS->ReadLink("/etc/localtime")) return zoneinfo(*link);
  return {};
}

ProbeResult probeOS(const Context& ctx, probeCtx& pc) {
  OSInfo os;
  Registry& reg = *pc.deps.Registry;
  const bool windows = pc.deps.GOOS == "windows";
  if (windows) {
    if (auto v = reg.Values(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
      os.ProductName = regStr(*v, "ProductName");
      os.Edition = regStr(*v, "EditionID");
      os.DisplayVersion = regStr(*v, "DisplayVersion");
      if (os.DisplayVersion.empty()) os.DisplayVersion = regStr(*v, "ReleaseId");
      os.Build = regStr(*v, "CurrentBuild");
      if (os.Build.empty()) os.Build = regStr(*v, "CurrentBuildNumber");
      if (auto ubr = regInt(*v, "UBR")) os.UBR = static_cast<int64_t>(*ubr);
    }
    os.Family = osFamily(os.Build);
    if (os.Family == "win11") {
      if (auto at = os.ProductName.find("Windows 10"); at != std::string::npos) {
        os.ProductName.replace(at, 10, "Windows 11");
      }
    }
    if (!os.Build.empty()) os.BuildFull = os.UBR > 0 ? Sprintf("%s.%d", os.Build, os.UBR) : os.Build;
    if (auto v = reg.Values(HKCU, "Control Panel\\International")) os.Locale = regStr(*v, "LocaleName");
    if (auto v = reg.Values(HKLM, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation")) {
      os.TimeZone = regStr(*v, "TimeZoneKeyName");
    }
  } else {
    if (auto t = pc.deps.FS->ReadFile("/etc/os-release")) {
      auto f = ParseOSRelease(*t);
      os.ProductName = f["PRETTY_NAME"];
      os.Edition = !f["VARIANT_ID"].empty() ? f["VARIANT_ID"] : f["ID"];
      os.DisplayVersion = f["VERSION_ID"];
    }
    os.Build = pc.deps.Sys->KernelRelease();
    os.BuildFull = os.Build;
    const envView& env = pc.env;
    os.Locale = localeFrom([&env](std::string_view n) -> std::optional<std::string> {
      if (!env.has(n)) return std::nullopt;
      return env.get(n);
    });
    const std::string iana = ianaZone(pc);
    const std::string win = windowsZoneOf(iana);
    os.TimeZone = win.empty() ? iana : win;
  }
  os.UILanguages = pc.deps.Sys->UILanguages();
  os.ANSICodePage = pc.deps.Sys->ANSICodePage();
  const Time now = pc.deps.Now();
  os.TimeZoneOffset = fmtOffset(now.Offset());
  // The clock's own zone: the process's local one.
  if (os.TimeZone.empty()) os.TimeZone = "Local";
  os.IsAdmin = pc.deps.Sys->IsElevated();
  if (windows) {
    if (auto v = reg.Values(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock")) {
      os.DeveloperMode = regInt(*v, "AllowDevelopmentWithoutDevLicense") == std::optional<uint64_t>(1);
    }
    if (auto v = reg.Values(HKLM, "SYSTEM\\CurrentControlSet\\Control\\FileSystem")) {
      os.LongPathsEnabled = regInt(*v, "LongPathsEnabled") == std::optional<uint64_t>(1);
    }
  }
  os.PowerShell = detectPowerShell(ctx, pc);
  os.DefaultShell = windows ? pc.env.get("ComSpec") : pc.deps.Sys->LoginShell();
  os.ShellEnv = pc.env.get("SHELL");
  os.Terminals = detectTerminals(pc);
  std::tie(os.DefaultTerminal, os.DefaultTerminalGUID) = defaultTerminal(reg);
  if (windows) {
    os.WindowsTerminalDefaultProfile = wtDefaultProfile(pc);
    os.WSL = detectWSL(ctx, pc);
  }
  return {[os](Profile& p) {
            const std::string platform = p.OS.Platform, arch = p.OS.Arch;
            p.OS = os;
            p.OS.Platform = platform;
            p.OS.Arch = arch;
          },
          std::nullopt};
}

}  // namespace deck::sysprofile
