#include "app/tools/launch_script.h"

#include "app/tools/launch_env.h"
#include "app/tools/launch_win.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "datadir/datadir.h"
#include "installer/openclaw.h"
#include "platform/userenv/userenv.h"
#include "platform/winreg/winreg.h"
#include "runtimepaths/runtimepaths.h"
#include "sysenv/sysenv.h"
#include "toolreg/detect.h"

extern char** environ;

namespace deck::app {

std::function<EnvPairs()> launchProxyVars = [] {
  EnvPairs out;
  for (const auto& entry : proxyEnvAdditions(LaunchOS())) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
};

namespace {

// A folder a script line can carry: absolute, no control characters, no
// PATH separator.
bool SafeForScript(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return false;
  return std::none_of(dir.begin(), dir.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ':';
  });
}

// Variable names a script may export.
bool ValidEnvName(std::string_view name) { return platform::userenv::ExportableName(name); }

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The user PATH folders, %NAME% references expanded, that exist; none when
// the user PATH cannot be read.
std::vector<std::string> UserPathDirs() {
  std::vector<std::string> out;
  auto entries = sysenv::GetUserPath();
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string dir = expandWinEnv(e.Dir, [](std::string_view n) { return Getenv(n); });
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(dir));
  }
  return out;
}

void RemoveOldScripts(const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries) return;
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (const auto& e : *entries) {
    if (!HasPrefix(e.name, "launch-") || !(HasSuffix(e.name, ".sh") || HasSuffix(e.name, ".cmd"))) continue;
    const std::string p = JoinPath(dir, e.name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtime) < cutoff) ::unlink(p.c_str());
  }
}

}  // namespace

std::string ShellQuote(std::string_view s) { return platform::userenv::ShellQuote(s); }

Result<std::string> lookPathFresh(std::string_view name) {
  static const auto runner = toolreg::NewSystemRunner();
  return runner->LookPath(name);
}

std::vector<std::string> launchPathAdditions(std::string_view program) {
  std::vector<std::string> candidates;
  // The portable Node.js (node and npm sit in its bin folder), unless the
  // tool needs a Node it is too old for.
  if (auto node = runtimepaths::PortableNodeBinDir();
      node && toolreg::isRunnable("linux", JoinPath(*node, "node")) && installer::PortableNodeUsableFor(program)) {
    candidates.push_back(*node);
  }
  if (auto p = lookPathFresh(program)) candidates.push_back(ParentDir(*p));
  for (auto& d : toolreg::defaultExtraDirs()) candidates.push_back(std::move(d));
  // Folders the user put on their PATH after this process started.
  for (auto& d : UserPathDirs()) candidates.push_back(std::move(d));

  std::set<std::string> on_path;
  for (auto& d : toolreg::processPathDirs()) on_path.insert(CleanPath(d));
  std::vector<std::string> out;
  for (const auto& d : candidates) {
    const std::string clean = CleanPath(d);
    if (!SafeForScript(clean) || on_path.contains(clean)) continue;
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // only folders that exist
    if (std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(clean);
  }
  return out;
}

EnvPairs hiveConnectEnv() {
  EnvPairs out;
  auto hive = platform::winreg::CurrentUser();
  auto names = hive.ValueNames("Environment");
  if (!names) return out;
  for (const auto& n : *names) {
    if (EqualFold(n, "Path") || !ValidEnvName(n)) continue;
    auto v = hive.GetString("Environment", n);
    if (v) out.emplace_back(n, *v);
  }
  return out;
}

std::string launchScriptDir() { return JoinPath(datadir::AppDataBaseDir(), "launch"); }

std::string carriedName(std::string_view name) { return "KAVRA_LAUNCH_" + std::string(name); }

std::vector<std::string> carriedEnv(std::vector<std::string> env, const std::vector<std::string>& child_env,
                                    std::vector<std::string>* names) {
  std::vector<std::string> set;
  for (const auto& kv : child_env) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos || !ValidEnvName(kv.substr(0, eq))) continue;
    const std::string name = kv.substr(0, eq);
    if (names) names->push_back(name);
    set.push_back(kv);
    set.push_back(carriedName(name) + kv.substr(eq));
  }
  std::erase_if(env, [&](const std::string& e) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    return std::any_of(set.begin(), set.end(),
                       [&](const std::string& kv) { return std::string_view(kv).substr(0, kv.find('=')) == name; });
  });
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

Result<std::string> writeLaunchScript(const std::vector<std::string>& additions, std::string_view command_line,
                                      const std::vector<std::string>& carried) {
  const std::string dir = launchScriptDir();
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  ::chmod(dir.c_str(), 0700);
  RemoveOldScripts(dir);

  std::string body = "#!/bin/bash\n";
  // The script holds API keys of the connect variables: it removes itself
  // once bash has it open.
  body += "rm -f -- \"$0\"\n";
  std::vector<std::string> safe;
  for (const auto& a : additions) {
    if (SafeForScript(a)) safe.push_back(a);
  }
  if (!safe.empty()) body += "export PATH=" + ShellQuote(Join(safe, ":")) + ":\"$PATH\"\n";
  EnvPairs vars = launchProxyVars ? launchProxyVars() : EnvPairs{};
  for (auto& kv : hiveConnectEnv()) vars.push_back(std::move(kv));
  for (const auto& [k, v] : vars) {
    if (!ValidEnvName(k) || HasControl(v)) continue;
    if (std::find(carried.begin(), carried.end(), k) != carried.end()) continue;  // the launch's own value wins
    body += "export " + k + "=" + ShellQuote(v) + "\n";
  }
  for (const auto& k : carried) {
    if (!ValidEnvName(k)) continue;
    const std::string copy = carriedName(k);
    body += "export " + k + "=\"$" + copy + "\"\nunset " + copy + "\n";
  }
  body += "echo " + ShellQuote("Launching: " + std::string(command_line)) + "\n";
  body += std::string(command_line) + "\n";

  const std::string path = JoinPath(dir, Sprintf("launch-%d.sh", Now().UnixNano()));
  if (HasControl(path)) return Fail(Errorf("launch script path %q is not safe for bash -lc", path));
  if (auto r = atomicfile::WriteFile(path, body, 0600); !r) return Fail(r.error());
  return path;
}

std::vector<std::string> launchChildEnv(std::string_view program) {
  EnvPairs set;
  std::string path = Getenv("PATH").value_or("");
  auto additions = launchPathAdditions(program);
  if (!additions.empty()) path = Join(additions, ":") + (path.empty() ? "" : ":" + path);
  set.emplace_back("PATH", path);
  // Connect variables written after this process started would otherwise
  // reach the tool stale or not at all.
  for (auto& kv : hiveConnectEnv()) set.push_back(std::move(kv));

  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& p) { return p.first == name; });
    if (!replaced) out.emplace_back(kv);
  }
  // Later entries win, as they would in a script.
  std::vector<std::string> tail;
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    bool later = std::any_of(set.rbegin(), it, [&](const auto& p) { return p.first == it->first; });
    if (!later) tail.push_back(it->first + "=" + it->second);
  }
  out.insert(out.end(), tail.rbegin(), tail.rend());
  // The managed Node.js with its npm cache and registry, where the tool may
  // run on it.
  if (installer::PortableNodeUsableFor(program)) {
    std::vector<std::string> managed = runtimepaths::ManagedNodeEnv(out);
    out.swap(managed);
  }
  // The child's own environment carries the proxy as entered, credentials
  // included, and keeps the local gateway out of it.
  const netproxy::Settings proxy = netproxy::Current();
  return proxyEnvForOS(LaunchOS(), proxy.enabled, proxy.url, proxy.noProxy, proxy.testUrl, out);
}

}  // namespace deck::app
