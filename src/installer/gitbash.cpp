/*
 * Finds a Git for Windows installation by collecting candidate root folders in order of preference
 * and taking the first one that contains bin\bash.exe. Paths are handled as Windows text by small
 * helpers, so the search gives the same answer on any host. LocateGit sees the machine just
 * through the functions passed to it; DetectGit supplies the real ones, and GitBashPathSetting
 * then chooses between a detected and a configured path.
 */
#include "installer/gitbash.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace deck::installer {

namespace {

// Windows paths: "\" separated, absolute with a drive or as a UNC path.
bool winAbs(std::string_view p) {
  // The separator after the colon is required: C:\Git is absolute, but C:Git depends on the
  // drive's current folder.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return HasPrefix(p, "\\\\");
}

std::string winJoin(std::string_view dir, std::initializer_list<std::string_view> parts) {
  std::string out(dir);
  for (auto part : parts) {
    while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    out += "\\";
    out += part;
  }
  return out;
}

std::string winParent(std::string_view p) {
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  const auto cut = p.find_last_of("\\/");
  if (cut == std::string_view::npos) return "";
  std::string_view parent = p.substr(0, cut);
  // A bare C: would not be absolute, so the root keeps its backslash: C:\Git gives C:\, whose own
  // parent is empty.
  if (parent.size() == 2 && parent[1] == ':') return std::string(parent) + "\\";
  return std::string(parent);
}

}  // namespace

GitLocation LocateGit(std::string_view goos, const LookPathFn& look, const FileTestFn& is_file, const EnvFn& env) {
  GitLocation loc;
  if (goos != "windows") return loc;
  auto test = [&](const std::string& p) { return is_file && is_file(p); };
  auto var = [&](std::string_view n) { return env ? env(n) : std::string(); };
  std::vector<std::string> cands;
  auto add = [&](const std::string& c) {
    // Drops relative paths and repeats; the first occurrence keeps its place in the order.
    if (c.empty() || !winAbs(c)) return;
    if (std::find(cands.begin(), cands.end(), c) != cands.end()) return;
    cands.push_back(c);
  };
  if (look) {
    if (auto found = look("git"); found && !found->empty()) {
      loc.GitPath = *found;
      loc.OnPath = true;
      // D:\Git\cmd\git.exe gives D:\Git after two steps up. The third step covers a deeper layout
      // such as D:\Git\mingw64\bin\git.exe.
      const std::string up2 = winParent(winParent(*found));
      add(up2);
      add(winParent(up2));
    }
  }
  for (std::string_view v : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (auto d = var(v); !d.empty()) add(winJoin(d, {"Git"}));
  }
  if (auto d = var("LOCALAPPDATA"); !d.empty()) add(winJoin(d, {"Programs", "Git"}));
  if (auto d = var("USERPROFILE"); !d.empty()) add(winJoin(d, {"scoop", "apps", "git", "current"}));
  for (const auto& c : cands) {
    const std::string bash = winJoin(c, {"bin", "bash.exe"});
    if (test(bash)) {
      loc.BashPath = bash;
      loc.Root = c;
      break;
    }
  }
  // A git found by the path search is kept; the root's cmd\git.exe only fills the gap.
  if (loc.GitPath.empty() && !loc.Root.empty()) {
    const std::string git = winJoin(loc.Root, {"cmd", "git.exe"});
    if (test(git)) loc.GitPath = git;
  }
  return loc;
}

namespace {

bool regularFile(std::string_view p) {
  auto st = Stat(p);
  return st && !st->IsDir();
}

}  // namespace

GitLocation DetectGit() {
  // With this system name LocateGit returns before calling any of the functions.
  return LocateGit(
      "linux", [](std::string_view n) { return platform::process::LookPath(n); }, regularFile,
      [](std::string_view n) { return Getenv(n).value_or(""); });
}

GitBash DetectGitBash() {
  auto loc = DetectGit();
  return {loc.BashPath, loc.OnPath};
}

GitBashSetting GitBashPathSetting(std::string_view detected, bool suppress, std::string_view configured,
                                  const FileTestFn& is_file) {
  const FileTestFn test = is_file ? is_file : FileTestFn(regularFile);
  // suppress has no effect on a configured path that exists; it only holds back the detected one.
  if (!configured.empty() && test(configured)) return {std::string(configured), true};
  if (detected.empty() || suppress) return {};
  return {std::string(detected), true};
}

}  // namespace deck::installer
