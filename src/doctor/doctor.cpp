#include "doctor/doctor.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <exception>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "appconfig/settings.h"
#include "datadir/datadir.h"
#include "dlengine/bundle.h"
#include "dlengine/errors.h"
#include "doctor/internal.h"
#include "installer/gitbash.h"
#include "platform/process/process.h"
#include "runtimepaths/runtimepaths.h"
#include "toolconfig/toolconfig.h"

namespace deck::doctor {

void to_json(nlohmann::ordered_json& j, const Finding& f) {
  j = nlohmann::ordered_json{{"id", f.ID},         {"severity", f.Severity}, {"domain", f.Domain},
                             {"title", f.Title},   {"detail", f.Detail},     {"fixId", f.FixID},
                             {"fixLabel", f.FixLabel}, {"reversible", f.Reversible}};
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json{{"ranAt", FormatRFC3339Nano(r.RanAt)}, {"durationMs", r.DurationMs}};
  if (r.Findings.empty()) {
    j["findings"] = nullptr;
  } else {
    j["findings"] = r.Findings;
  }
}

// ---- running the checks ----

std::vector<Finding> runCheckSafely(const Context& ctx, const std::string& name, const CheckFn& run) {
  auto info = [&](std::string id, std::string title, std::string detail) {
    Finding f;
    f.ID = std::move(id);
    f.Severity = "info";
    f.Domain = "runtime";
    f.Title = std::move(title);
    f.Detail = std::move(detail);
    return std::vector<Finding>{f};
  };
  try {
    auto got = run(ctx);
    if (!got) return info("check-error:" + name, "体检项失败（check failed）: " + name, got.error().message());
    return std::move(*got);
  } catch (const std::exception& e) {
    return info("check-panic:" + name, "体检项异常（check crashed）: " + name, e.what());
  } catch (...) {
    return info("check-panic:" + name, "体检项异常（check crashed）: " + name, "unknown exception");
  }
}

const std::vector<check>& checks() {
  static const std::vector<check> list = {
      {"tls-certificate-chain", checkCertChain},
      {"config-writability", checkConfigWritability},
      {"disk-space", checkDiskSpace},
      {"powershell-exec-policy", checkExecPolicy},
      {"git-for-windows", checkGit},
      {"installed-but-missing", checkInstalledButMissing},
      {"mark-of-the-web", checkMOTW},
      {"portable-node-integrity", checkPortableNodeIntegrity},
      {"path-orphans", checkPathOrphans},
      {"path-duplicates", checkPathDuplicates},
      {"tool-shadowing", checkToolShadowing},
      {"user-paths", checkUserPaths},
      {"long-paths", checkLongPaths},
      {"winget", checkWinget},
      {"download-engine", checkDownloadEngine},
  };
  return list;
}

Report Run(const Context& ctx) {
  Report r;
  r.RanAt = Now();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : checks()) {
    auto got = runCheckSafely(ctx, c.name, c.run);
    r.Findings.insert(r.Findings.end(), got.begin(), got.end());
  }
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// ---- commands ----

namespace {
const int kStageKey = 0;
const int kOutputKey = 1;
}  // namespace

Context withStageReporter(const Context& ctx, TextFn fn) {
  return ctx.WithValue(&kStageKey, std::make_shared<TextFn>(std::move(fn)));
}
Context withOutputObserver(const Context& ctx, TextFn fn) {
  return ctx.WithValue(&kOutputKey, std::make_shared<TextFn>(std::move(fn)));
}

void reportStage(const Context& ctx, const std::string& stage) {
  const auto* fn = static_cast<const TextFn*>(ctx.Value(&kStageKey));
  if (fn && *fn) (*fn)(stage);
}

namespace {
// A writer around an output observer: every write hands the bytes on and
// counts as written in full.
struct obsWriter {
  const TextFn* fn;
  std::size_t Write(std::string_view p) const {
    if (fn && *fn) (*fn)(std::string(p));
    return p.size();
  }
};
}  // namespace

Result<CommandResult> realRunCommand(const Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args) {
  namespace proc = platform::process;
  if (auto err = ctx.Err()) return std::unexpected(*err);
  proc::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.new_session = true;  // hidden: no controlling terminal, a group of its own
  proc::StartOptions io;
  io.stdout_to = proc::Stdio::Pipe();
  io.stderr_to = proc::Stdio::Pipe();
  auto started = proc::Child::Start(cmd, io);
  if (!started) return std::unexpected(started.error());
  proc::Child& child = **started;

  // The output is read here as it comes, so an observer (a fix turning
  // installer output into stages) follows the program while it runs.
  const obsWriter observer{static_cast<const TextFn*>(ctx.Value(&kOutputKey))};
  CommandResult r;
  std::array<bool, 2> open = {true, true};
  std::optional<proc::ExitStatus> status;
  std::optional<Context::Clock::time_point> drain_until;
  bool killed = false;
  std::string buf(65536, '\0');
  for (;;) {
    const auto now = Context::Clock::now();
    if (!status && !killed && ctx.Done()) {
      child.KillTree();
      killed = true;
    }
    if (!status) status = child.TryWait();
    // Once the program ended or was killed the pipes get 5 s more: a
    // grandchild that keeps them open cannot hold the caller.
    if ((killed || status) && !drain_until) drain_until = now + std::chrono::seconds(5);
    if (status && !open[0] && !open[1]) break;
    if (drain_until && now >= *drain_until) break;

    pollfd fds[2];
    int idx[2] = {-1, -1};
    nfds_t n = 0;
    if (open[0]) fds[idx[0] = static_cast<int>(n++)] = {child.stdout_fd(), POLLIN, 0};
    if (open[1]) fds[idx[1] = static_cast<int>(n++)] = {child.stderr_fd(), POLLIN, 0};
    // The exit and the context are looked at between waits, at least this often.
    auto wait = std::chrono::milliseconds(20);
    if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
    if (drain_until) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*drain_until - now));
    }
    if (::poll(fds, n, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 && errno != EINTR) break;
    for (int s = 0; s < 2; ++s) {
      if (idx[s] < 0 || fds[idx[s]].revents == 0) continue;
      auto got = s == 0 ? child.ReadStdout(buf) : child.ReadStderr(buf);
      if (!got || *got == 0) {
        open[s] = false;
        continue;
      }
      const std::string_view chunk(buf.data(), *got);
      if (s == 0) {
        r.stdoutText.append(chunk);
        observer.Write(chunk);
      } else {
        r.stderrText.append(chunk);
      }
    }
  }
  if (!status) {
    if (!killed) child.KillTree();
    auto waited = child.Wait();
    if (!waited) return std::unexpected(waited.error());
    status = *waited;
  }
  if (killed) return std::unexpected(ctx.Err().value_or(ErrContextCanceled()));
  // The unsigned value keeps codes such as winget's 0x8A150061 intact.
  if (status->exit_code != 0) r.exitCode = static_cast<uint32_t>(status->exit_code);
  return r;
}

Result<CommandResult> runWithTimeout(const Context& ctx, std::chrono::milliseconds limit, const std::string& path,
                                     const std::vector<std::string>& args) {
  return ops().runCommand(ctx.WithTimeout(limit), path, args);
}

std::string wingetStage(std::string_view text) {
  const std::string t = ToLower(text);
  for (std::string_view w : {"starting package install", "installing", "正在启动程序包安装", "正在安装"}) {
    if (Contains(t, w)) return "install";
  }
  if (Contains(t, "download") || Contains(t, "正在下载")) return "download";
  return "";
}

// ---- helpers ----

namespace {
std::string cleanForCompare(std::string_view p) {
  if (onWindows()) {
    std::string s = ReplaceAll(p, "\\", "/");
    return ToLower(CleanPath(s));
  }
  return CleanPath(p);
}
}  // namespace

bool pathWithin(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  const std::string p = cleanForCompare(path);
  std::string r = cleanForCompare(root);
  if (p == r) return true;
  if (HasSuffix(r, "/")) r.pop_back();
  return HasPrefix(p, r + "/");
}

std::string humanGB(uint64_t bytes) {
  constexpr uint64_t kGiB = 1ull << 30;
  if (bytes < kGiB) return Sprintf("%d MB", static_cast<int64_t>(bytes >> 20));
  return Sprintf("%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string normalizePathDir(std::string_view entry) {
  std::string_view t = TrimSpace(entry);
  if (onWindows()) {
    t = TrimRight(t, "\\/");
    return ToLower(t);
  }
  // Linux folders differ by case, and "/" alone is a folder of its own.
  std::string_view kept = TrimRight(t, "/");
  if (kept.empty() && !t.empty()) return "/";
  return std::string(kept);
}

bool onPersistentPath(std::string_view dir) {
  const std::string want = normalizePathDir(dir);
  if (want.empty()) return false;
  if (auto entries = ops().userPath()) {
    for (const auto& e : *entries) {
      if (normalizePathDir(e.Dir) == want) return true;
    }
  }
  for (const auto& s : ops().systemPath()) {
    if (normalizePathDir(s) == want) return true;
  }
  return false;
}

std::vector<std::string> oneDriveRoots() {
  std::vector<std::string> out;
  for (std::string_view name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    std::string v(TrimSpace(ops().getenv(name)));
    if (v.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFold(o, v); })) continue;
    out.push_back(v);
  }
  return out;
}

// The machine-wide PATH a login gets: the PATH= line of /etc/environment.
std::vector<std::string> readSystemPath() {
  std::ifstream in("/etc/environment");
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    if (!HasPrefix(l, "PATH=")) continue;
    std::string_view v = Trim(l.substr(5), "\"'");
    for (auto& part : Split(v, ":")) {
      std::string_view p = TrimSpace(part);
      if (!p.empty()) out.emplace_back(p);
    }
  }
  return out;
}

// Linux has no machine-wide long-path switch.
LongPaths readLongPathsEnabled() { return {false, false}; }

// DESKTOP and DOCUMENTS of the XDG user folders, "$HOME" expanded.
std::map<std::string, std::string> readShellFolders() {
  std::string base = Getenv("XDG_CONFIG_HOME").value_or("");
  std::string home = HomeDir().value_or("");
  if (base.empty() || base[0] != '/') base = JoinPath(home, ".config");
  auto text = ReadFile(JoinPath(base, "user-dirs.dirs"));
  std::map<std::string, std::string> out;
  if (!text) return out;
  for (const auto& raw : Split(*text, "\n")) {
    std::string_view l = TrimSpace(raw);
    std::string label;
    if (HasPrefix(l, "XDG_DESKTOP_DIR=")) label = "桌面";
    else if (HasPrefix(l, "XDG_DOCUMENTS_DIR=")) label = "文档";
    else continue;
    std::string v(Trim(l.substr(l.find('=') + 1), "\""));
    v = ReplaceAll(v, "$HOME", home);
    if (!v.empty()) out[label] = v;
  }
  return out;
}

Result<void> probeWritable(const std::string& dir) {
  std::random_device rd;
  const std::string path = JoinPath(dir, ".doctor-probe-" + std::to_string(std::uniform_int_distribution<uint64_t>()(rd)));
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) return std::unexpected(ErrnoError("open " + path, errno));
  std::fclose(f);
  if (::unlink(path.c_str()) != 0) return std::unexpected(ErrnoError("remove " + path, errno));
  return {};
}

// The longest mount point of /proc/self/mountinfo on the same device.
std::string mountPointOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.size() < 5) continue;
    std::string mp = ReplaceAll(f[4], "\\040", " ");
    struct stat ms {};
    if (::stat(mp.c_str(), &ms) != 0 || ms.st_dev != st.st_dev) continue;
    if (pathWithin(path, mp) && mp.size() > best.size()) best = mp;
  }
  return best;
}

std::vector<std::string> diskRoots() {
  std::vector<std::string> out;
  std::set<dev_t> seen;
  const std::vector<std::string> candidates = {ops().dataRoot(), "/", ops().tempDir()};
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    // A data folder not made yet is measured where it would be made.
    std::string at = c;
    while (!at.empty() && at != "/" && !ops().dirExists(at)) {
      std::string up = ParentDir(at);
      if (up == at) break;
      at = up;
    }
    struct stat st {};
    if (at.empty() || ::stat(at.c_str(), &st) != 0) continue;
    if (!seen.insert(st.st_dev).second) continue;
    out.push_back(at);
  }
  return out;
}

Result<DiskFree> diskFreeBytes(const std::string& path) {
  struct statvfs vs {};
  if (::statvfs(path.c_str(), &vs) != 0) return std::unexpected(ErrnoError("statvfs " + path, errno));
  return DiskFree{static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize, static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize};
}

// ---- the checks ----

Result<std::vector<Finding>> checkConfigWritability(const Context&) {
  std::vector<Finding> out;
  for (const auto& [tool, file] : ops().configPaths()) {
    const std::string dir = ParentDir(file);
    if (!ops().dirExists(dir)) continue;
    if (auto ok = ops().writableProbe(dir); !ok) {
      out.push_back({"config-not-writable:" + tool, "critical", "config", "工具 " + tool + " 的配置目录不可写",
                     dir + "：" + ok.error().message(), "", "", false});
    }
  }
  return out;
}

Result<std::vector<Finding>> checkDiskSpace(const Context&) {
  constexpr uint64_t kGiB = 1ull << 30;
  std::vector<Finding> out;
  for (const auto& dir : ops().listDiskRoots()) {
    auto df = ops().diskFree(dir);
    if (!df || df->total == 0) continue;
    std::string volume = onWindows() ? dir : mountPointOf(dir);
    if (volume.empty()) volume = dir;
    const std::string id = ToLower(volume);
    if (df->free < kGiB) {
      out.push_back({"disk-critical:" + id, "critical", "system", volume + " 盘几乎满了（只剩 " + humanGB(df->free) + "）",
                     "空间太小，下载或安装很可能中途失败。请先到「磁盘管家」清理，或删掉不用的大文件，至少腾出 5 GB 再继续。",
                     "", "", false});
    } else if (df->free < 5 * kGiB) {
      out.push_back({"disk-low:" + id, "warn", "system", volume + " 盘空间偏紧（剩 " + humanGB(df->free) + "）",
                     "装齐运行环境和几个编程助手大约需要 2-3 GB，对话记录还会越攒越多。建议到「磁盘管家」清理一下，保留至少 5 GB。",
                     "", "", false});
    }
  }
  return out;
}

Result<std::vector<Finding>> checkPathOrphans(const Context&) {
  auto entries = ops().userPath();
  if (!entries) return std::unexpected(entries.error());
  std::vector<Finding> out;
  for (const auto& e : *entries) {
    if (e.Exists || TrimSpace(e.Dir).empty()) continue;
    out.push_back({"path-orphan:" + e.Dir, "warn", "path", "用户 PATH 中的目录已不存在", e.Dir, "path-remove:" + e.Dir,
                   "从 PATH 移除", true});
  }
  return out;
}

Result<std::vector<Finding>> checkPathDuplicates(const Context&) {
  auto entries = ops().userPath();
  if (!entries) return std::unexpected(entries.error());
  std::vector<Finding> out;
  std::map<std::string, std::pair<std::string, int>> seen;  // key -> kept text, duplicates so far
  for (const auto& e : *entries) {
    const std::string key = normalizePathDir(e.Dir);
    if (key.empty()) continue;
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(key, std::make_pair(e.Dir, 0));
      continue;
    }
    const int n = ++it->second.second;
    out.push_back({Sprintf("path-duplicate:%s#%d", e.Dir, n), "warn", "path", "用户 PATH 中的目录重复",
                   "已保留 " + it->second.first + "，重复项 " + e.Dir + " 需手动从「设置→环境变量」或系统 PATH 编辑器中移除",
                   "", "", false});
  }
  return out;
}

namespace {
bool hasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
}  // namespace

Result<std::vector<Finding>> checkUserPaths(const Context&) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  const std::string home = ops().userHomeDir();
  const std::string data = ops().dataRoot();
  if (hasNonASCII(home) || hasNonASCII(data)) {
    out.push_back({"userpath-non-ascii", "info", "system", "用户文件夹路径里有中文或特殊字符",
                   (hasNonASCII(home) ? home : data) +
                       " 含有非英文字符。多数工具没问题，用中文用户名也很常见，不用担心。"
                       "只有个别命令行工具会因此报「找不到文件」或乱码；遇到时，把代码项目放在纯英文路径（例如 C:\\work）就行。",
                   "", "", false});
  }
  const auto roots = oneDriveRoots();
  if (roots.empty()) return out;
  auto inOneDrive = [&](const std::string& p) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return pathWithin(p, r); });
  };
  std::vector<std::string> managed;
  if (!data.empty() && inOneDrive(data)) managed.push_back(data);
  for (const auto& d : ops().toolConfigDirs()) {
    if (inOneDrive(d)) managed.push_back(d);
  }
  if (!managed.empty()) {
    out.push_back({"userpath-onedrive-managed", "warn", "system", "工具的数据文件夹在 OneDrive 同步范围内",
                   Join(managed, "；") + " 会被 OneDrive 反复同步，可能出现文件被锁住、写入失败或变慢。"
                                         "请在 OneDrive 设置里把这个文件夹排除同步，或把用户目录移出 OneDrive。",
                   "", "", false});
  }
  std::vector<std::string> labels;
  for (const auto& [label, dir] : ops().shellFolders()) {  // std::map: labels sorted as text
    if (inOneDrive(dir)) labels.push_back(label);
  }
  if (!labels.empty()) {
    out.push_back({"userpath-onedrive-folders", "info", "system", "「" + Join(labels, "」「") + "」被 OneDrive 接管了",
                   "代码项目如果放在这里，依赖目录（node_modules 等）会被不停同步，变得很慢甚至报错。"
                   "建议把代码项目放在不同步的位置，例如 C:\\work。这只是建议，不影响现在使用。",
                   "", "", false});
  }
  return out;
}

Result<std::vector<Finding>> checkLongPaths(const Context&) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  const auto lp = ops().longPathsEnabled();
  if (!lp.known || lp.enabled) return out;
  const std::string data = ops().dataRoot();
  const std::size_t n = RuneCount(data);
  if (n < 80) return out;
  out.push_back(
      {"longpaths-os-off", "info", "system", "Windows 的「长路径」支持没有开启，而你的安装路径比较深",
       data + " 已经有 " + std::to_string(n) +
           " 个字符，装带很多层目录的工具时容易超过 Windows 的 260 字符限制，"
           "出现「文件名太长」。这项设置属于整台电脑，需要管理员权限，Deck 不会替你改。"
           "专业版/企业版：在「组策略 → 计算机配置 → 管理模板 → 系统 → 文件系统」里启用「启用 Win32 长路径」后重启电脑。"
           "家庭版没有组策略编辑器：请用管理员身份在注册表 HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem 里把 LongPathsEnabled 设为 1，再重启电脑；"
           "不确定就不要动，把项目放在浅一点的文件夹（例如 C:\\work）同样有效。",
       "", "", false});
  return out;
}

// ---- the operations table ----

Ops defaultOps() {
  Ops o;
  o.runCommand = realRunCommand;
  o.fileExists = [](const std::string& p) {
    auto st = Stat(p);
    return st && !st->IsDir();
  };
  o.dirExists = [](const std::string& p) {
    auto st = Stat(p);
    return st && st->IsDir();
  };
  o.certsDir = []() -> Result<std::string> { return JoinPath(datadir::AppDataBaseDir(), "certs"); };
  o.backupDir = []() -> Result<std::string> { return JoinPath(datadir::AppDataBaseDir(), "doctor-backups"); };
  o.systemPath = readSystemPath;
  o.longPathsEnabled = readLongPathsEnabled;
  o.shellFolders = readShellFolders;
  o.userPath = sysenv::GetUserPath;
  o.addToUserPath = sysenv::AddToUserPath;
  o.removeFromUserPath = sysenv::RemoveFromUserPath;
  o.listRollbacks = sysenv::ListRollbacks;
  o.applyRollback = sysenv::ApplyRollback;
  o.setUserEnv = sysenv::SetEnvVar;
  o.deleteUserEnv = sysenv::DeleteEnvVar;
  o.getUserEnv = sysenv::GetEnvVar;
  // Linux files carry no download-mark stream: nothing to remove or write.
  o.removeZoneStream = [](const std::string&) -> Result<void> { return {}; };
  o.writeZoneStream = [](const std::string&, const std::string&) -> Result<void> { return {}; };
  o.dataRoot = []() -> std::string {
    auto rt = runtimepaths::RuntimeBaseDir();
    return rt ? ParentDir(*rt) : std::string();
  };
  o.configPaths = [] {
    auto m = toolconfig::GetAllConfigPaths();
    return std::map<std::string, std::string>(m.begin(), m.end());
  };
  o.toolConfigDirs = [] {
    std::vector<std::string> out;
    for (const auto& [tool, file] : ops().configPaths()) out.push_back(ParentDir(file));
    std::sort(out.begin(), out.end());
    return out;
  };
  o.diskFree = diskFreeBytes;
  o.userHomeDir = [] { return HomeDir().value_or(""); };
  o.getenv = [](std::string_view name) { return Getenv(name).value_or(""); };
  o.writableProbe = probeWritable;
  o.listDiskRoots = diskRoots;
  o.tempDir = [] {
    std::string t = Getenv("TMPDIR").value_or("");
    return t.empty() ? std::string("/tmp") : t;
  };
  o.detectGit = [] {
    const installer::GitLocation g = installer::DetectGit();
    GitInfo info{g.BashPath, g.GitPath, g.Root, g.OnPath};
    // Git for Windows has no Linux layout: here git is the one on PATH.
    if (info.gitExe.empty()) {
      if (auto p = platform::process::LookPath("git")) {
        info.gitExe = *p;
        info.onPath = true;
      }
    }
    return info;
  };
  o.setProcessEnv = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
  o.unsetProcessEnv = [](const std::string& k) { ::unsetenv(k.c_str()); };
  o.lookupEnv = [](std::string_view name) {
    std::string v = Getenv(name).value_or("");
    if (!v.empty()) return v;
    auto stored = sysenv::lookupEnvVar(name);
    return stored && stored->exists ? stored->value : std::string();
  };
  o.wingetExe = [] { return wingetPath(); };
  o.platform = [] { return std::string("linux"); };

  o.execPolicies = readExecPolicy;
  o.managedDirs = managedProgramDirs;
  // Linux files carry no alternate streams: no file has a download mark.
  o.readZoneStream = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  o.lookPath = [](const std::string& name) { return platform::process::LookPath(name).value_or(""); };
  o.portableNodeDir = runtimepaths::PortableNodeDir;
  o.portableNodeExe = runtimepaths::PortableNodeExe;
  // The settings' Git download address, else Git for Windows' own page.
  o.gitDownloadURL = [] {
    auto s = appconfig::LoadAppSettings();
    std::string v = s ? std::string(TrimSpace(s->gitDownloadUrl)) : std::string();
    return v.empty() ? std::string("https://git-scm.com/download/win") : v;
  };
  o.tlsProbe = realTLSProbe;
  o.bundleHasCert = realBundleHasCert;
  o.redactLogLine = redactEngineText;
  o.dlErrorKind = [](const Error& e) { return dlengine::ErrorKind(e); };
  // The engine host runs here; the end-user mode closes the download centre.
  o.dlAvailable = [] {
    auto s = appconfig::LoadAppSettings();
    return !s || s->appMode != "enduser";
  };
  // Until the application wires its engine manager in, there is no engine.
  o.dlStatus = []() -> std::optional<DlStatus> { return std::nullopt; };
  o.dlRestart = [](const Context&) -> Result<DlStatus> {
    return std::unexpected(dlengine::MakeError(dlengine::kKindUnbundled, "此构建未包含下载引擎"));
  };
  o.dlPaths = []() -> Result<DlPaths> {
    auto p = dlengine::DefaultPaths();
    if (!p) return std::unexpected(p.error());
    return DlPaths{p->DataDir, p->StateFile, p->BinRoot};
  };
  o.dlExpectedFiles = [] { return DlExpected{}; };
  o.dlSaveDir = [] {
    auto home = HomeDir();
    return home && !home->empty() ? JoinPath(*home, "Downloads") : std::string();
  };
  o.statPath = [](const std::string& p) { return Stat(p); };
  o.readFile = [](const std::string& p) { return ReadFile(p); };
  o.volumeOf = [](const std::string& p) {
    // A folder not made yet lies on the file system of its nearest parent.
    std::string at = p;
    while (!at.empty() && !Exists(at)) {
      std::string up = ParentDir(at);
      if (up == at) break;
      at = up;
    }
    return mountPointOf(at);
  };
  return o;
}

Ops& ops() {
  static Ops table = defaultOps();
  return table;
}

}  // namespace deck::doctor
