// The checks of the programs the coding tools lean on: the PowerShell script
// policy, Git, tools recorded as installed, download marks on the program's
// own files, the portable Node.js runtime, copies of one tool on the PATH and
// winget. None of them changes anything.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"

namespace deck::doctor {

namespace {

Finding finding(std::string id, std::string severity, std::string domain, std::string title, std::string detail,
                std::string fixID = "", std::string fixLabel = "", bool reversible = false) {
  return {std::move(id),     std::move(severity), std::move(domain),   std::move(title),
          std::move(detail), std::move(fixID),    std::move(fixLabel), reversible};
}

const std::vector<std::string_view> kExecPolicyScopes = {"MachinePolicy", "UserPolicy", "Process", "CurrentUser",
                                                         "LocalMachine"};
const std::vector<std::string_view> kShadowSuffixes = {".com", ".exe", ".bat", ".cmd"};
const std::vector<std::string_view> kMotwExtensions = {".exe", ".dll", ".msi", ".ps1", ".bat", ".cmd", ".node"};
constexpr int kMotwMaxFiles = 4000;
constexpr int kMotwMaxDepth = 6;

std::string extOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLower(name.substr(dot));
}

}  // namespace

// ---- PowerShell script policy ----

std::pair<std::string, std::string> execPolicy::effective() const {
  for (std::string_view scope : kExecPolicyScopes) {
    auto it = scopes.find(std::string(scope));
    if (it == scopes.end() || it->second.empty() || EqualFold(it->second, "Undefined")) continue;
    return {it->second, std::string(scope)};
  }
  return {"Restricted", "default"};
}

execPolicy parseExecPolicy(std::string_view out) {
  execPolicy p;
  for (const auto& raw : Split(out, "\n")) {
    std::string_view line = TrimSpace(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    p.scopes[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return p;
}

bool blocksScripts(std::string_view policy) { return EqualFold(policy, "Restricted") || EqualFold(policy, "AllSigned"); }

std::string windowsPowerShell() {
  const std::string root = ops().getenv("SystemRoot");
  if (!root.empty()) {
    const std::string p = joinFor(joinFor(joinFor(joinFor(root, "System32"), "WindowsPowerShell"), "v1.0"), "powershell.exe");
    if (ops().fileExists(p)) return p;
  }
  return "powershell.exe";
}

Result<execPolicy> readExecPolicy(const Context& ctx) {
  auto out = runWithTimeout(ctx, std::chrono::seconds(10), windowsPowerShell(),
                            {"-NoProfile", "-NonInteractive", "-Command",
                             "Get-ExecutionPolicy -List | ForEach-Object { '{0}={1}' -f $_.Scope, $_.ExecutionPolicy }"});
  if (!out) return std::unexpected(out.error());
  return parseExecPolicy(out->stdoutText);
}

const std::vector<std::pair<std::string, std::string>>& shadowedTools() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"claude", "claude"},     {"codex", "codex"},       {"gemini", "gemini"},     {"openclaw", "openclaw"},
      {"picoclaw", "picoclaw"}, {"nullclaw", "nullclaw"}, {"zeroclaw", "zeroclaw"},
  };
  return list;
}

std::vector<std::string> ps1ShimsOnPath() {
  std::vector<std::string> out;
  auto entries = ops().userPath();
  if (!entries) return out;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    if (!e.Exists) continue;
    for (const auto& [id, base] : shadowedTools()) {
      const std::string p = joinFor(e.Dir, base + ".ps1");
      if (!ops().fileExists(p) || !seen.insert(ToLower(p)).second) continue;
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<Finding>> checkExecPolicy(const Context& ctx) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  auto pol = ops().execPolicies(ctx);
  if (!pol || pol->scopes.empty()) return out;
  const auto [policy, scope] = pol->effective();
  if (!blocksScripts(policy)) return out;
  if (scope == "MachinePolicy" || scope == "UserPolicy") {
    out.push_back(finding("execpolicy-enforced", "info", "system", "管理员设置了「不允许运行 PowerShell 脚本」",
                          "这台电脑的组策略把脚本策略设为 " + policy +
                              "。Deck 自己不依赖 PowerShell 脚本，不受影响；"
                              "只有你在 PowerShell 窗口里手动运行第三方工具时才可能被拦下。遇到时请改用「命令提示符（cmd）」。"
                              "Deck 不会也无法修改这项管理员策略。"));
    return out;
  }
  const auto shims = ps1ShimsOnPath();
  if (shims.empty()) return out;
  out.push_back(finding("execpolicy-ps1-shim", "info", "system", "在 PowerShell 里直接敲工具名，可能提示「禁止运行脚本」",
                        "当前脚本策略是 " + policy + "，而 " + shims.front() +
                            " 这类启动脚本会被 PowerShell 优先使用。"
                            "不用改任何系统设置：用 Deck 里的「启动」按钮（会自动处理），或在「命令提示符（cmd）」里运行，"
                            "或在 PowerShell 里输入带 .cmd 的完整名字。Deck 不会修改你的系统脚本策略。"));
  return out;
}

// ---- Git ----

Result<GitSetting> readGitLongPaths(const Context& ctx, const std::string& git) {
  auto out = runWithTimeout(ctx, std::chrono::seconds(8), git, {"config", "--global", "--get", "core.longpaths"});
  if (!out) return std::unexpected(out.error());
  if (out->exitCode != 0) return GitSetting{};
  return GitSetting{std::string(TrimSpace(out->stdoutText)), true};
}

std::string wingetPath() {
  if (std::string p = ops().lookPath("winget"); !p.empty()) return p;
  const std::string local = ops().getenv("LOCALAPPDATA");
  if (local.empty()) return "";
  const std::string p = joinFor(joinFor(joinFor(local, "Microsoft"), "WindowsApps"), "winget.exe");
  return ops().fileExists(p) ? p : "";
}

WingetHealth wingetHealthy(const Context& ctx, const std::string& winget) {
  auto out = runWithTimeout(ctx, std::chrono::seconds(8), winget, {"--version"});
  if (!out) return {false, out.error()};
  return {out->exitCode == 0 && HasPrefix(TrimSpace(out->stdoutText), "v"), std::nullopt};
}

Result<std::vector<Finding>> checkGit(const Context& ctx) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  const GitInfo g = ops().detectGit();
  const std::string page = ops().gitDownloadURL();
  const std::string lead = "缺少 Git 时，编程助手仍能聊天和改文件，但无法使用「命令行」类能力，也不能管理代码版本。";
  if (g.gitExe.empty() && g.bashPath.empty()) {
    const std::string winget = wingetPath();
    Finding f = finding("git-missing", "warn", "system", "没有检测到 Git（部分编程助手的命令行功能需要它）",
                        lead + "可以让 Deck 用 Windows 应用安装器帮你装；也可以自己到 " + page +
                            " 下载安装（一路点「下一步」即可）。");
    // Without winget the first text stands, and no fix is offered.
    if (!winget.empty()) {
      if (wingetHealthy(ctx, winget).ok) {
        f.FixID = "git-install-winget";
        f.FixLabel = "帮我安装 Git";
        f.Reversible = true;
      } else {
        f.Detail = lead + "这台电脑的自动安装功能暂时不能用，请自己到 " + page +
                   " 下载安装（一路点「下一步」即可），装好后重新体检。";
      }
    }
    out.push_back(std::move(f));
    return out;
  }
  if (g.gitExe.empty()) return out;  // Git Bash alone
  const std::string folder = ParentDirAny(g.gitExe);
  if (!g.onPath && !onPersistentPath(folder)) {
    out.push_back(finding("git-not-on-path", "warn", "system", "Git 已安装，但新打开的终端找不到它",
                          "位置：" + folder + "。把它加入你的用户 PATH 即可（只改当前用户，可随时撤销）。",
                          "git-path-add:" + folder, "加入 PATH", true));
  }
  if (auto lp = readGitLongPaths(ctx, g.gitExe); lp && (!lp->set || !EqualFold(lp->value, "true"))) {
    out.push_back(finding("git-longpaths-off", "warn", "system", "Git 还没开启「长路径」支持",
                          "项目文件夹层级很深时，Git 会报「文件名太长」。开启后只影响当前用户的 Git 设置，不需要管理员权限，"
                          "并且会先备份你现在的值，可一键还原。",
                          "git-longpaths", "开启长路径", true));
  }
  return out;
}

// ---- tools recorded as installed ----

Result<std::vector<Finding>> checkInstalledButMissing(const Context& ctx) {
  std::vector<Finding> out;
  if (!DetectInstalledTools) return out;
  for (const auto& [id, st] : DetectInstalledTools(ctx)) {
    if (!st.Installed || st.Path.empty() || ops().statPath(st.Path)) continue;
    out.push_back(finding("tool-missing-binary:" + id, "critical", "tool", "工具 " + id + " 记录为已安装，但可执行文件已丢失",
                          st.Path, "tool-reinstall:" + id, "重新安装", false));
  }
  return out;
}

// ---- download marks ----

std::vector<std::string> managedProgramDirs() {
  // The data folder is the runtime folder's parent: empty when that is unknown.
  const std::string data = ops().dataRoot();
  if (data.empty()) return {};
  return {joinFor(data, "bin"), joinFor(data, "runtime")};
}

int zoneID(std::string_view stream) {
  for (const auto& raw : Split(stream, "\n")) {
    std::string_view line = TrimSpace(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(line.substr(0, eq)), "ZoneId")) continue;
    std::string_view v = TrimSpace(line.substr(eq + 1));
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
  }
  return 0;
}

motwScan scanMOTW(const Context& ctx) {
  motwScan scan;
  int examined = 0;
  bool full = false;
  // Depth counts folders below the managed one; entries come in name order.
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    auto entries = ListDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (full || scan.err) return;
      if (auto err = ctx.Err()) {
        scan.err = *err;
        return;
      }
      // The walk is on this machine's own file system: its own separator.
      const std::string p = JoinPath(dir, e.name);
      if (e.is_dir) {
        if (EqualFold(e.name, "node_modules") || depth + 1 > kMotwMaxDepth) continue;
        walk(p, depth + 1);
        continue;
      }
      const std::string ext = extOf(e.name);
      if (std::find(kMotwExtensions.begin(), kMotwExtensions.end(), ext) == kMotwExtensions.end()) continue;
      if (++examined > kMotwMaxFiles) {
        full = true;
        return;
      }
      auto text = ops().readZoneStream(p);
      if (text && zoneID(*text) >= 3) scan.hits.push_back({p, *text});
    }
  };
  for (const auto& root : ops().managedDirs()) {
    if (full || scan.err) break;
    if (ops().dirExists(root)) walk(root, 0);
  }
  return scan;
}

Result<std::vector<Finding>> checkMOTW(const Context& ctx) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  auto scan = scanMOTW(ctx);
  if (scan.err) return std::unexpected(*scan.err);
  if (scan.hits.empty()) return out;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < scan.hits.size() && i < 3; ++i) names.push_back(baseNameAny(scan.hits[i].Path));
  std::string detail = Join(names, "、");
  if (scan.hits.size() > 3) detail += Sprintf(" 等 %d 个文件", static_cast<int64_t>(scan.hits.size()));
  detail += "带有 Windows 的下载标记，SmartScreen 或杀毒软件可能弹出警告或直接拦下，"
            "表现为「点了没反应」或「找不到文件」。只清除 Deck 自己目录里这些文件的标记，不会动其它位置；会先备份标记，可一键还原。";
  out.push_back(finding("motw-marked", "warn", "system", "Deck 下载的程序带有「来自互联网」标记，可能被拦截", detail,
                        "motw-unblock", "清除下载标记", true));
  return out;
}

// ---- the portable Node.js runtime ----

Result<std::vector<Finding>> checkPortableNodeIntegrity(const Context&) {
  std::vector<Finding> out;
  auto dir = ops().portableNodeDir();
  if (!dir) return std::unexpected(dir.error());
  if (!ops().dirExists(*dir)) return out;
  auto exe = ops().portableNodeExe();
  if (!exe) return std::unexpected(exe.error());
  if (ops().fileExists(*exe)) return out;
  Finding f = finding("portable-node-missing", "warn", "runtime", "内置 Node.js 运行时目录存在，但可执行文件丢失", *exe);
  if (DetectInstalledTools && InstallerManager.ensureRuntime) {
    f.FixID = "node-reinstall";
    f.FixLabel = "重新部署内置 Node.js";
  }
  out.push_back(std::move(f));
  return out;
}

// ---- copies of one tool on the PATH ----

Result<std::vector<Finding>> checkToolShadowing(const Context&) {
  auto entries = ops().userPath();
  if (!entries) return std::unexpected(entries.error());
  std::vector<Finding> out;
  const bool win = onWindows();
  for (const auto& [id, base] : shadowedTools()) {
    // Windows finds a tool by its suffixed names; Linux programs carry none.
    std::vector<std::string> names;
    if (win) {
      for (auto s : kShadowSuffixes) names.push_back(base + std::string(s));
    } else {
      names.push_back(base);
    }
    std::vector<std::string> found;
    for (const auto& e : *entries) {
      if (!e.Exists) continue;
      auto listing = ListDir(e.Dir);
      if (!listing) continue;
      for (const auto& item : *listing) {
        if (item.is_dir) continue;
        const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return win ? EqualFold(item.name, n) : item.name == n;
        });
        if (!named) continue;
        const std::string p = joinFor(e.Dir, item.name);
        if (!win) {
          // A file the shell would not run is no copy of the tool.
          auto st = Stat(p);
          if (!st || st->IsDir() || (st->mode & 0111) == 0) continue;
        }
        found.push_back(p);
        break;
      }
    }
    if (found.size() < 2) continue;
    out.push_back(finding("tool-shadow:" + id, "warn", "tool", "工具 " + id + " 在多个位置被找到（可能互相遮蔽）",
                          "生效版本（PATH 中最先出现）: " + found.front() + "；其余: " +
                              Join(std::vector<std::string>(found.begin() + 1, found.end()), ", ")));
  }
  return out;
}

// ---- winget ----

Result<std::vector<Finding>> checkWinget(const Context& ctx) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  const std::string winget = wingetPath();
  if (winget.empty()) {
    out.push_back(finding("winget-missing", "info", "system", "没有找到 Windows 应用安装器（winget）",
                          "这是 Windows 自带的安装工具。没有它也能用：Deck 会改用内置方式安装运行环境，不受影响。"
                          "想启用它：打开「Microsoft Store」，搜索「应用安装程序」（App Installer）并点「更新」，完成后重新体检。"));
    return out;
  }
  const auto h = wingetHealthy(ctx, winget);
  if (h.ok) return out;
  const std::string why = h.err ? h.err->message() : std::string("运行 winget 没有返回版本号");
  out.push_back(finding("winget-broken", "info", "system", "Windows 应用安装器（winget）无法运行",
                        why + "。Deck 会改用内置方式安装，不受影响。"
                              "想修好它：打开「Microsoft Store」，搜索「应用安装程序」并点「更新」，完成后重新体检。"));
  return out;
}

}  // namespace deck::doctor
