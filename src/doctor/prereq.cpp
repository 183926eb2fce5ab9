// The fixes of what the coding tools need from the machine: Git's long-path
// setting, Git itself through winget, Git's folder on the user PATH, trust in
// a company network's root for Node, and the download marks on the program's
// own files. Each apply checks first, keeps its backup before any change, and
// undoes a half-made change before it reports failure.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"

namespace deck::doctor {

namespace {

FixResult failed(const std::string& id, std::string message) { return {id, false, std::move(message), ""}; }
FixResult succeeded(const std::string& id, std::string message, std::string rollback = "") {
  return {id, true, std::move(message), std::move(rollback)};
}

std::string gitExe() { return ops().detectGit ? ops().detectGit().gitExe : std::string(); }

constexpr std::string_view kExtraCAVar = "NODE_EXTRA_CA_CERTS";

}  // namespace

// ---- Git long paths ----

Result<FixPreview> previewGitLongPaths(const Context& ctx) {
  const std::string git = gitExe();
  if (git.empty()) return std::unexpected(Error("没有找到 Git，无法设置长路径"));
  std::string shown = "（未设置）";
  if (auto cur = readGitLongPaths(ctx, git); cur && cur->set) shown = cur->value;
  FixPreview p;
  p.FixID = "git-longpaths";
  p.Title = "开启 Git 的长路径支持";
  p.Steps = {"运行 git config --global core.longpaths true，只改当前用户的 Git 设置。", "不需要管理员权限，不改动系统。"};
  p.Changes = {{"Git 全局设置 core.longpaths", shown, "true"}};
  p.Backup = "先把现在的值存进备份（现在：" + shown + "）。";
  p.Undo = "点「还原」会把它改回原值；原来没设置过就删除这一项。";
  return p;
}

FixResult applyGitLongPaths(const Context& ctx) {
  const std::string id = "git-longpaths";
  const std::string git = gitExe();
  if (git.empty()) return failed(id, "没有找到 Git，未做任何修改。请先安装 Git。");
  auto cur = readGitLongPaths(ctx, git);
  if (!cur) return failed(id, Sprintf("无法读取 Git 现有设置，未做任何修改：%v", cur.error()));
  backupRecord rec;
  rec.FixID = id;
  rec.Kind = "git-config";
  rec.Key = "core.longpaths";
  rec.OldValue = cur->value;
  rec.OldExists = cur->set;
  rec.Summary = "Git 长路径设置（原值：" + (cur->set ? cur->value : std::string("未设置")) + "）";
  auto saved = saveBackup(rec);
  if (!saved) return failed(id, Sprintf("无法保存备份，所以没有修改任何东西：%v", saved.error()));
  auto run = runWithTimeout(ctx, std::chrono::seconds(10), git, {"config", "--global", "core.longpaths", "true"});
  if (!run || run->exitCode != 0) {
    removeBackup(*saved);
    std::string why;
    if (run) why = std::string(TrimSpace(run->stderrText));
    if (why.empty() && !run) why = run.error().message();
    return failed(id, "设置没有成功，Git 设置保持原样。" + why);
  }
  if (auto again = readGitLongPaths(ctx, git); again && again->set && EqualFold(again->value, "true")) {
    return succeeded(id, "已开启 Git 长路径支持；需要时可在体检页「还原」。", *saved);
  }
  (void)restoreGitConfig(ctx, rec);
  removeBackup(*saved);
  return failed(id, "设置写入后复查没有生效，已恢复原样。");
}

// ---- Git through winget ----

bool wingetAlreadyInstalled(uint32_t code) {
  constexpr std::array<uint32_t, 4> kInstalled = {0x8A15002B, 0x8A150061, 0x8A15010D, 0x8A15010E};
  return std::find(kInstalled.begin(), kInstalled.end(), code) != kInstalled.end();
}

Result<FixPreview> previewGitInstall(const Context&) {
  const std::string page = ops().gitDownloadURL();
  if (wingetPath().empty()) {
    return std::unexpected(Errorf("这台电脑没有 Windows 应用安装器，无法自动安装 Git，请到 %s 手动下载", page));
  }
  FixPreview p;
  p.FixID = "git-install-winget";
  p.Title = "用 Windows 应用安装器安装 Git";
  p.Steps = {"运行 winget install --id Git.Git（官方来源，自动同意安装协议）。",
             "安装过程中 Windows 可能弹出「是否允许此应用更改设备」，请点「是」。"};
  p.Changes = {{"Git for Windows", "未安装", "已安装"}};
  p.Backup = "记录「这个 Git 是 Deck 装的」，没有旧文件需要备份。";
  p.Undo = "点「还原」会用 winget 卸载这次装的 Git。";
  p.NeedsAdmin = true;
  p.Warning = "安装包来自 GitHub，国内网络可能很慢或失败；失败了可重试，或到 " + page + " 手动下载。";
  return p;
}

FixResult applyGitInstall(const Context& ctx) {
  const std::string id = "git-install-winget";
  const std::string page = ops().gitDownloadURL();
  const std::string winget = wingetPath();
  if (winget.empty()) return failed(id, Sprintf("这台电脑没有 Windows 应用安装器，未做任何修改。请到 %s 手动下载 Git。", page));
  if (const GitInfo g = ops().detectGit(); !g.gitExe.empty() || !g.bashPath.empty()) {
    return failed(id, "已经检测到 Git，无需安装。");
  }
  backupRecord rec;
  rec.FixID = id;
  rec.Kind = "winget-install";
  rec.Package = "Git.Git";
  rec.Summary = "通过 winget 安装的 Git（还原 = 卸载）";
  auto saved = saveBackup(rec);
  if (!saved) return failed(id, Sprintf("无法保存备份，所以没有安装任何东西：%v", saved.error()));
  reportStage(ctx, "prepare");
  // Stages only move forward: a download line after the install began
  // (winget fetches dependencies late) is no step back.
  auto current = std::make_shared<std::string>("prepare");
  const Context limited = ctx.WithTimeout(std::chrono::minutes(20));
  const Context observed = withOutputObserver(limited, [current, ctx](const std::string& chunk) {
    const std::string st = wingetStage(chunk);
    if (st.empty() || st == *current || (*current == "install" && st == "download")) return;
    *current = st;
    reportStage(ctx, st);
  });
  auto run = ops().runCommand(observed, winget,
                              {"install", "--id", "Git.Git", "-e", "--source", "winget", "--silent",
                               "--accept-package-agreements", "--accept-source-agreements"});
  if (!run || run->exitCode != 0) {
    removeBackup(*saved);
    if (ctx.Done()) {
      return failed(id, "已取消。如果安装程序已经开始，它可能还会在后台装完；稍后重新体检就能确认。");
    }
    if (limited.Done()) {
      return failed(id, Sprintf("等了 %d 分钟还没装完，已停止。国内网络下载 GitHub 常会很慢，可以稍后重试，或到 %s 手动下载安装。",
                                static_cast<int64_t>(20), page));
    }
    if (run && wingetAlreadyInstalled(run->exitCode)) {
      return failed(id, "Windows 认为 Git 已经安装在这台电脑上（可能装在不常见的位置）。请关闭并重新打开 Deck，再体检一次。");
    }
    std::string detail;
    if (run) detail = tailLines(run->stdoutText, 3);
    if (detail.empty() && run) detail = tailLines(run->stderrText, 3);
    if (detail.empty() && !run) detail = std::string(TrimSpace(run.error().message()));
    return failed(id, Sprintf("安装没有成功（国内网络下载 GitHub 常会失败）。可以重试，或到 %s 手动下载安装。%s", page,
                              detail.empty() ? std::string() : "（详细信息：" + detail + "）"));
  }
  if (const GitInfo g = ops().detectGit(); !g.gitExe.empty() || !g.bashPath.empty()) {
    return succeeded(id, "Git 已安装。已经打开的终端需要关掉重开。", *saved);
  }
  return succeeded(id, "安装程序已完成，但暂时还没检测到 Git。请重新打开 Deck 后再体检一次。", *saved);
}

// ---- Git's folder on the user PATH ----

Result<void> validGitDir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(Error("缺少 Git 所在的文件夹"));
  const bool absolute = onWindows() ? (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                                          HasPrefix(dir, "\\\\")
                                    : HasPrefix(dir, "/");
  const std::string exe = joinFor(dir, onWindows() ? "git.exe" : "git");
  if (!absolute || !ops().fileExists(exe)) {
    return std::unexpected(Errorf("%s 里没有 %s，已拒绝加入 PATH", dir, onWindows() ? "git.exe" : "git"));
  }
  return {};
}

Result<FixPreview> previewGitPath(const Context&, const std::string& dir) {
  if (auto ok = validGitDir(dir); !ok) return std::unexpected(ok.error());
  FixPreview p;
  p.FixID = "git-path-add:" + dir;
  p.Title = "把 Git 加入用户 PATH";
  p.Steps = {"在你的用户 PATH 末尾加上 Git 所在的文件夹。", "已经打开的终端需要关掉重开才能看到变化。"};
  p.Changes = {{"用户 PATH", "不含 " + dir, "含 " + dir}};
  p.Backup = "修改前自动保存一条系统回滚记录（含原来的完整 PATH）。";
  p.Undo = "点「还原」，或到「设置 → 回滚历史」还原。";
  return p;
}

FixResult applyGitPath(const Context&, const std::string& dir) {
  const std::string id = "git-path-add:" + dir;
  if (auto ok = validGitDir(dir); !ok) return failed(id, ok.error().message());
  const auto before = rollbackIDSet();
  const std::set<std::string> known(before.begin(), before.end());
  if (auto ok = ops().addToUserPath(dir); !ok) return failed(id, Sprintf("加入 PATH 失败，PATH 保持原样：%v", ok.error()));
  std::string entry;
  if (auto list = ops().listRollbacks()) {
    for (const auto& e : *list) {
      if (!known.count(e.ID) && e.Action == "path_add") {
        entry = e.ID;
        break;
      }
    }
  }
  if (entry.empty()) return succeeded(id, "Git 的文件夹本来就在 PATH 里，无需修改。");
  backupRecord rec;
  rec.FixID = id;
  rec.Kind = "sysenv-rollback";
  rec.SysenvRollbackID = entry;
  rec.Summary = "把 " + dir + " 加入用户 PATH";
  auto saved = saveBackup(rec);
  if (!saved) return succeeded(id, "已加入 PATH（可到「设置 → 回滚历史」还原）。");
  return succeeded(id, "已把 Git 加入 PATH。已经打开的终端需要关掉重开。", *saved);
}

// ---- trusting a company network's root ----

Result<std::string> certFixFingerprint(const std::string& fixID) {
  constexpr std::string_view prefix = "cert-extra-ca:";
  if (!HasPrefix(fixID, prefix)) return std::unexpected(Error("缺少要信任的证书指纹，请重新体检后再试"));
  const std::string fp = ToUpperASCII(fixID.substr(prefix.size()));
  if (fp.size() != 64) return std::unexpected(Error("缺少要信任的证书指纹，请重新体检后再试"));
  for (char c : fp) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::unexpected(Error("证书指纹格式不对，请重新体检后再试"));
  }
  return fp;
}

Result<tlsProbeResult> certForFix(const Context& ctx, const std::string& fingerprint) {
  auto probe = ops().tlsProbe(ctx);
  if (!probe) return std::unexpected(Error("现在连不上用于检测的网站，无法确认要信任哪张证书，请联网后重新体检"));
  if (judgeChain(probe) != 1) return std::unexpected(Error("现在没有发现被替换的证书，无需信任（网络环境可能已变化）"));
  if (!EqualFold(certFingerprint(probe->Root), fingerprint)) {
    return std::unexpected(Error("网络环境变了，现在看到的证书和你确认的不是同一张，已拒绝信任。请重新体检"));
  }
  if (std::string cur = ops().lookupEnv(kExtraCAVar); !cur.empty()) {
    return std::unexpected(Errorf("%s 已经指向 %s，Deck 不会覆盖你已有的设置", std::string(kExtraCAVar), cur));
  }
  return *probe;
}

namespace {
std::string certFileName(const std::string& fingerprint) {
  return "corporate-root-" + ToLowerASCII(fingerprint.substr(0, 12)) + ".pem";
}
}  // namespace

Result<FixPreview> previewCertExtraCA(const Context& ctx, const std::string& fixID) {
  auto fp = certFixFingerprint(fixID);
  if (!fp) return std::unexpected(fp.error());
  auto probe = certForFix(ctx, *fp);
  if (!probe) return std::unexpected(probe.error());
  auto dir = ops().certsDir();
  if (!dir) return std::unexpected(dir.error());
  const std::string rootFP = certFingerprint(probe->Root);
  const std::string file = JoinPath(*dir, certFileName(rootFP));
  const std::string var(kExtraCAVar);
  FixPreview p;
  p.FixID = "cert-extra-ca:" + rootFP;
  p.Title = "让 Node 类工具信任公司网络的根证书";
  p.Steps = {"这张证书已经被 Windows 信任：「" + certLabel(probe->Root) + "」，SHA-256 指纹 " + rootFP + "。",
             "把它另存为一个证书文件，并设置当前用户的环境变量 " + var + " 指向它。",
             "只是额外信任这一张证书，不会关闭任何证书校验。新打开的终端和工具才会生效。"};
  p.Changes = {{"证书文件", "（不存在）", file}, {"环境变量 " + var, "（未设置）", file}};
  p.Backup = "记录该环境变量原来的状态（现在是未设置）。";
  p.Undo = "点「还原」会删除该环境变量和这次新建的证书文件。";
  p.Warning = "如果你不认识这张证书，请先问网络管理员再确认。";
  return p;
}

FixResult applyCertExtraCA(const Context& ctx, const std::string& fixID) {
  auto fp = certFixFingerprint(fixID);
  if (!fp) return failed(fixID, Sprintf("未做任何修改：%v", fp.error()));
  auto probe = certForFix(ctx, *fp);
  if (!probe) return failed(fixID, Sprintf("未做任何修改：%v", probe.error()));
  auto dir = ops().certsDir();
  if (!dir) return failed(fixID, Sprintf("无法定位证书保存位置，未做任何修改：%v", dir.error()));
  const std::string var(kExtraCAVar);
  const std::string file = JoinPath(*dir, certFileName(certFingerprint(probe->Root)));
  const bool existed = ops().fileExists(file);
  backupRecord rec;
  rec.FixID = fixID;
  rec.Kind = "env";
  rec.Key = var;
  rec.NewValue = file;
  if (!existed) rec.CreatedFile = file;
  rec.Summary = "信任公司根证书「" + certLabel(probe->Root) + "」（环境变量 " + var + "）";
  auto saved = saveBackup(rec);
  if (!saved) return failed(fixID, Sprintf("无法保存备份，所以没有修改任何东西：%v", saved.error()));
  if (auto ok = MkdirAll(*dir, 0755); !ok) {
    removeBackup(*saved);
    return failed(fixID, Sprintf("无法创建证书文件夹，未做任何修改：%v", ok.error()));
  }
  if (auto ok = atomicfile::WriteFile(file, certPEM(probe->Root), 0644); !ok) {
    removeBackup(*saved);
    return failed(fixID, Sprintf("无法保存证书文件，未做任何修改：%v", ok.error()));
  }
  if (auto ok = ops().setUserEnv(var, file); !ok) {
    if (!existed) ::unlink(file.c_str());
    removeBackup(*saved);
    return failed(fixID, Sprintf("设置环境变量失败，已撤回：%v", ok.error()));
  }
  ops().setProcessEnv(var, file);
  return succeeded(fixID, "已信任这张证书。请关闭并重新打开终端和编程工具后再试；不满意可以「还原」。", *saved);
}

// ---- download marks ----

Result<FixPreview> previewMOTW(const Context& ctx) {
  auto scan = scanMOTW(ctx);
  if (scan.hits.empty()) return std::unexpected(Error("没有发现带下载标记的文件"));
  FixPreview p;
  p.FixID = "motw-unblock";
  p.Title = "清除 Deck 下载文件上的「来自互联网」标记";
  for (std::size_t i = 0; i < scan.hits.size() && i < 10; ++i) {
    p.Changes.push_back({scan.hits[i].Path, Sprintf("来自互联网（ZoneId=%d）", static_cast<int64_t>(zoneID(scan.hits[i].Content))),
                         "无标记"});
  }
  if (scan.hits.size() > 10) {
    p.Changes.push_back({Sprintf("……另有 %d 个文件", static_cast<int64_t>(scan.hits.size() - 10)), "来自互联网", "无标记"});
  }
  p.Steps = {Sprintf("只处理 Deck 自己的程序文件夹里的 %d 个文件，不碰其它位置。", static_cast<int64_t>(scan.hits.size())),
             "删除每个文件附带的 Zone.Identifier 标记（相当于文件属性里的「解除锁定」）。"};
  p.Backup = "逐个保存被删除标记的原文。";
  p.Undo = "点「还原」会把标记原样写回去。";
  return p;
}

FixResult applyMOTW(const Context& ctx) {
  const std::string id = "motw-unblock";
  auto scan = scanMOTW(ctx);
  if (scan.hits.empty()) return succeeded(id, "没有发现带下载标记的文件，无需处理。");
  backupRecord rec;
  rec.FixID = id;
  rec.Kind = "zone-id";
  for (const auto& h : scan.hits) rec.Streams.push_back({h.Path, h.Content});
  rec.Summary = Sprintf("清除了 %d 个文件的下载标记", static_cast<int64_t>(scan.hits.size()));
  auto saved = saveBackup(rec);
  if (!saved) return failed(id, Sprintf("无法保存备份，所以没有修改任何文件：%v", saved.error()));
  int failures = 0;
  for (const auto& h : scan.hits) {
    auto ok = ops().removeZoneStream(h.Path);
    if (!ok && !ok.error().Is(ErrNotExist())) ++failures;
  }
  const int total = static_cast<int>(scan.hits.size());
  if (failures == total) {
    removeBackup(*saved);
    return failed(id, "所有文件的标记都没能清除（可能被杀毒软件占用），文件保持原样。");
  }
  std::string msg = Sprintf("已清除 %d 个文件的下载标记。", static_cast<int64_t>(total - failures));
  if (failures > 0) msg += Sprintf("另有 %d 个没能清除，可关闭杀毒软件扫描后再试一次。", static_cast<int64_t>(failures));
  return succeeded(id, msg, *saved);
}

}  // namespace deck::doctor
