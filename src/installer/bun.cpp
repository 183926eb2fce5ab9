#include "installer/portable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "downloader/downloader.h"
#include "installer/binary.h"
#include "installer/buncli.h"
#include "installer/extract.h"
#include "installer/manager.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {

namespace {

// The pinned digests come only from the official SHASUMS256.txt of the Bun
// release; this build carries none, so every archive fails the check until
// they are filled in from that file.
AssetSeam& bunTable() {
  static AssetSeam t(AssetTable{
      {"windows/amd64", {"bun-windows-x64.zip", "", "bun-windows-x64-baseline.zip", ""}},
      {"windows/arm64", {"bun-windows-aarch64.zip", "", "bun-windows-x64-baseline.zip", ""}},
      {"darwin/arm64", {"bun-darwin-aarch64.zip", "", "", ""}},
      {"darwin/amd64", {"bun-darwin-x64.zip", "", "bun-darwin-x64-baseline.zip", ""}},
      {"linux/amd64", {"bun-linux-x64.zip", "", "bun-linux-x64-baseline.zip", ""}},
      {"linux/arm64", {"bun-linux-aarch64.zip", "", "", ""}},
  });
  return t;
}

std::shared_mutex g_base_mu;
bool g_base_set = false;
std::string g_base;

std::mutex g_version_mu;
RunVersionFn g_run_version;
std::chrono::milliseconds g_first_start{20000}, g_second_start{60000};

OneSlot& bunInstallLock() {
  static OneSlot slot;
  return slot;
}

std::mutex g_last_mu;
std::optional<BunInstallResult> g_last;

void stage(const BunInstallOptions& o, const char* zh, const char* en) {
  if (o.Stage) o.Stage(zh, en);
}

Error withRollbackErr(const Error& err, const std::optional<Error>& rb) {
  if (!rb) return err;
  return Errorf("%w；另外，恢复原来的运行环境时出错: %v", err, *rb);
}

Error ctxStopError(const Context& ctx, bool later) {
  const Error cause = ctx.Err() ? *ctx.Err() : ErrContextCanceled();
  if (!Is(cause, ErrContextDeadlineExceeded())) return Errorf("已取消下载（cancelled）: %w", cause);
  if (later) {
    return Errorf("下载超时：官方和国内镜像都太慢或连不上。请检查网络（校园网/公司网络需先登录），或在设置里配置代理后重试（download timed out）: %w",
                  cause);
  }
  return Errorf("下载超时，请检查网络，或到「网络体检」点「切换到国内镜像」后重试（download timed out）: %w", cause);
}

Error startTimeoutError(const Error& err) {
  return Errorf("运行环境已下载，但第一次启动时迟迟没有响应，很可能是安全软件正在扫描或拦截它。请稍等几分钟后重试，或在安全软件里允许 Deck 的运行环境目录（bun failed to start in time）: %w",
                err);
}

Error bunDownloadError(const std::vector<std::string>& bases, const Error& last) {
  applog::Printf("[bun-install] download failed (bases=[%s]): %v", Join(bases, " "), last);
  if (isIntegrityError(last)) {
    return Errorf("下载到的文件与官方指纹不一致，已丢弃。可能是当前网络需要先登录（如校园网认证页），或被中间设备改写了内容。请先在浏览器完成网络认证后重试（integrity check failed）: %w",
                  last);
  }
  if (bases.size() >= 2) {
    return Errorf("官方下载源和国内镜像都连不上。请检查网络（校园网/公司网络需先登录），或在「设置」里配置代理后重试（download failed）: %w",
                  last);
  }
  if ((bases.size() == 1 && bases[0] == cnBunDistBase()) || ManifestOnly()) {
    return Errorf("当前下载源连不上。请检查网络（校园网/公司网络需先登录），企业内网可在「设置」填写内部镜像，或配置代理后重试（download failed）: %w",
                  last);
  }
  return Errorf("下载运行环境失败：当前网络连不上下载源。请在「网络体检」里点「切换到国内镜像」后重试；企业内网可在「设置」填写内部镜像（download failed）: %w",
                last);
}

Result<void> renameWithRetry(const std::string& from, const std::string& to) {
  int last = 0;
  for (int i = 0; i < 3; ++i) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = errno;
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return Fail(ErrnoError("rename " + from + " -> " + to, last));
}

void sweepBunTrash(const std::string& parent) {
  auto entries = ListDir(parent);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (HasPrefix(e.name, ".bun-trash-")) removeTree(JoinPath(parent, e.name));
  }
}

Result<void> removeDirRobust(const std::string& dir) {
  for (int i = 0; i < 3; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec && !Exists(dir)) return {};
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string trash = JoinPath(ParentDir(dir), Sprintf(".bun-trash-%d", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                                  .count()));
  if (auto r = renameWithRetry(dir, trash); !r) {
    return Fail(Errorf("无法移除未通过检查的运行环境 %s（可能被安全软件占用，请稍后重试或重启电脑）: %v", dir, r.error()));
  }
  removeTree(trash);
  return {};
}

struct BunSwap {
  std::string destDir;
  std::string backup;
  bool hadOld = false;
  bool active = false;

  std::optional<Error> rollback() const {
    if (!active) return std::nullopt;
    if (auto r = removeDirRobust(destDir); !r) return Error(r.error().message());
    if (hadOld) {
      if (auto r = renameWithRetry(backup, destDir); !r) {
        return Errorf("还原旧版本失败（旧版本保存在 %s）: %v", backup, r.error());
      }
    }
    return std::nullopt;
  }
};

Result<BunSwap> placePortableBunArchive(const std::string& archive, const std::string& dest) {
  const std::string parent = ParentDir(dest);
  if (auto r = MkdirAll(parent, 0755); !r) return Fail(Errorf("create runtime dir: %w", r.error()));
  sweepBunTrash(parent);
  const std::string staging = JoinPath(parent, ".bun-staging");
  {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (ec) return Fail(Errorf("clear staging dir: %w", Error(ec.message())));
  }
  if (auto r = MkdirAll(staging, 0755); !r) return Fail(Errorf("create staging dir: %w", r.error()));
  struct Cleanup {
    std::string p;
    ~Cleanup() { removeTree(p); }
  } cleanup{staging};
  if (auto r = extractZipToDir(archive, staging); !r) return Fail(Errorf("解压 Bun 失败: %w", r.error()));
  auto top = singleTopDir(staging);
  if (!top) return Fail(Errorf("下载的 Bun 包结构异常: %w", top.error()));
  BunSwap swap{dest, JoinPath(parent, ".bun-backup"), false, true};
  removeTree(swap.backup);
  if (Exists(dest)) {
    if (auto r = renameWithRetry(dest, swap.backup); !r) {
      return Fail(Errorf("备份旧 Bun 目录失败（可能有工具正在使用，或安全软件正在扫描，请稍后重试）: %w", r.error()));
    }
    swap.hadOld = true;
  }
  if (auto r = renameWithRetry(*top, dest); !r) {
    // Nothing of the new copy is in place: only the backup goes back.
    std::optional<Error> rb;
    if (swap.hadOld) {
      if (auto back = renameWithRetry(swap.backup, dest); !back) rb = back.error();
    }
    return Fail(withRollbackErr(Errorf("安装 Bun 目录失败（安全软件正在扫描时会这样，请稍后重试）: %w", r.error()), rb));
  }
  return swap;
}

RunVersionFn runVersionFn() {
  std::lock_guard lock(g_version_mu);
  return g_run_version ? g_run_version : RunVersionFn(runBunVersion);
}

bool isTimeout(const Context& caller, const Context& child, const Error& err) {
  if (caller.Done()) return false;
  return child.Done() || Is(err, ErrContextDeadlineExceeded());
}

Result<void> startCheck(const Context& ctx, const BunInstallOptions& o, const std::string& exe) {
  std::chrono::milliseconds first, second;
  {
    std::lock_guard lock(g_version_mu);
    first = g_first_start;
    second = g_second_start;
  }
  const RunVersionFn run = runVersionFn();
  Context c1 = ctx.WithTimeout(first);
  auto r1 = run(c1, exe);
  if (r1) return {};
  if (!isTimeout(ctx, c1, r1.error())) return Fail(r1.error());
  stage(o, "第一次启动比较慢（安全软件可能正在扫描），再多等一会儿…",
        "First start is slow (security software may be scanning) — waiting a little longer…");
  Context c2 = ctx.WithTimeout(second);
  auto r2 = run(c2, exe);
  if (r2) return {};
  if (!isTimeout(ctx, c2, r2.error())) return Fail(r2.error());
  return Fail(Errorf("%w: %v", errBunStartTimeout(), r2.error()));
}

struct Placed {
  BunInstallResult result;
  BunSwap swap;
};

Result<Placed> fetchAndPlace(const Context& ctx, const BunInstallOptions& o, const std::string& dest,
                             const std::string& asset, const std::string& digest, bool baseline) {
  const std::string cache = toolCacheDir("bun");
  if (auto r = MkdirAll(cache, 0755); !r) return Fail(Errorf("create bun cache dir: %w", r.error()));
  const std::string archive = JoinPath(cache, "v" + std::string(kBunVersion) + "-" + asset);
  BunInstallResult res;
  res.Baseline = baseline;
  if (Exists(archive) && verifySHA256(archive, digest)) {
    stage(o, "使用已下载的运行环境安装包…", "Using the previously downloaded runtime package…");
  } else {
    const auto bases = bunCandidateBases();
    std::optional<Error> last;
    bool ok = false, prev_dropped = false;
    for (size_t i = 0; i < bases.size(); ++i) {
      const std::string base = normalizeDistBase(bases[i], officialBunDistBase());
      const std::string url = base + std::string(kBunTag) + "/" + asset;
      if (i == 0) {
        stage(o, "正在下载运行环境…", "Downloading the runtime…");
      } else {
        announceMirror(o.Stage, prev_dropped);
      }
      bool dropped = false;
      auto dl = downloadCandidate(ctx, url, archive, o.Progress, i == 0 && bases.size() > 1, dropped);
      prev_dropped = false;
      if (!dl) {
        if (ctx.Done()) return Fail(ctxStopError(ctx, i > 0));
        if (dropped) {
          last = Errorf("官方下载源太慢或长时间没有响应: %w", dl.error());
          prev_dropped = true;
        } else {
          last = dl.error();
        }
        continue;
      }
      stage(o, "正在校验文件指纹…", "Verifying the file fingerprint…");
      if (auto v = verifySHA256(archive, digest); !v) {
        ::unlink(archive.c_str());
        last = Errorf("文件指纹与官方不一致，已丢弃（integrity check failed）: %w", v.error());
        continue;
      }
      res.Source = base;
      res.UsedMirrorFallback = i > 0;
      ok = true;
      break;
    }
    if (!ok) return Fail(bunDownloadError(bunCandidateBases(), last ? *last : Error("no download source")));
  }
  stage(o, "正在安装运行环境…", "Installing the runtime…");
  auto swap = placePortableBunArchive(archive, dest);
  if (!swap) return Fail(swap.error());
  const std::string exe = JoinPath(dest, "bun");
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    const Error why = ErrnoError(exe, errno);
    return Fail(withRollbackErr(Errorf("解压后未找到 Bun 可执行文件 %s: %w", exe, why), swap->rollback()));
  }
  // Zip archives do not always carry the mode bits; the runtime must run.
  (void)::chmod(exe.c_str(), 0755);
  res.Path = exe;
  return Placed{res, *swap};
}

Result<BunInstallResult> installOnce(const Context& ctx, const BunInstallOptions& o) {
  const AssetTable table = bunAssets();
  auto it = table.find(PlatformKey());
  if (it == table.end()) {
    return Fail(Errorf("当前平台 %s 暂无可用的内置 Bun 包（no portable Bun build available）", PlatformKey()));
  }
  auto dest = PortableBunDir();
  if (!dest) return Fail(dest.error());
  const PortableAsset& asset = it->second;
  bool baseline = false;
  auto placed = fetchAndPlace(ctx, o, *dest, asset.name, asset.sha256, false);
  for (;;) {
    if (!placed) return Fail(placed.error());
    stage(o, "正在检查运行环境能否启动…", "Checking that the runtime starts…");
    auto check = startCheck(ctx, o, placed->result.Path);
    if (check) {
      removeTree(placed->swap.backup);
      return placed->result;
    }
    const auto rb = placed->swap.rollback();
    if (ctx.Done()) return Fail(withRollbackErr(ctxStopError(ctx, false), rb));
    if (Is(check.error(), errBunStartTimeout())) return Fail(withRollbackErr(startTimeoutError(check.error()), rb));
    if (baseline || asset.baselineName.empty() || rb) {
      return Fail(withRollbackErr(Errorf("运行环境已下载但无法启动（bun failed its start-up check）: %w", check.error()), rb));
    }
    stage(o, "这台电脑的处理器较旧，改用兼容版本…", "Older processor detected — switching to the compatible build…");
    baseline = true;
    placed = fetchAndPlace(ctx, o, *dest, asset.baselineName, asset.baselineSHA256, true);
  }
}

}  // namespace

const Error& errBunStartTimeout() {
  static const Error& err = *new Error("bun start-up timed out");
  return err;
}

AssetTable bunAssets() { return bunTable().Get(); }

void SetBunAssetsForTest(AssetTable t) { bunTable().Set(std::move(t)); }

std::string officialBunDistBase() {
  std::string host(TrimSpace(Getenv("KAVRA_BUN_DIST_URL").value_or("")));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) host = "https://github.com";
  return host + "/oven-sh/bun/releases/download/";
}

std::string cnBunDistBase() { return appconfig::CNBunMirror(); }

void SetBunDistBaseURL(std::string_view base) {
  std::unique_lock lock(g_base_mu);
  g_base = normalizeDistBase(base, officialBunDistBase());
  g_base_set = true;
}

std::string BunDistBaseURL() {
  {
    std::shared_lock lock(g_base_mu);
    if (g_base_set) return g_base;
  }
  auto settings = appconfig::LoadAppSettings();
  if (!settings) return officialBunDistBase();
  return normalizeDistBase(settings->bunDistMirror, officialBunDistBase());
}

std::vector<std::string> bunCandidateBases() {
  std::vector<std::string> out{BunDistBaseURL()};
  if (out[0] == officialBunDistBase() && !ManifestOnly()) out.push_back(cnBunDistBase());
  return out;
}

Result<std::string> PortableBunDir() {
  auto base = runtimepaths::RuntimeBaseDir();
  if (!base) return base;
  return JoinPath(*base, "bun");
}

Result<std::string> PortableBunExe() {
  auto dir = PortableBunDir();
  if (!dir) return dir;
  return JoinPath(*dir, "bun");
}

Result<std::string> runBunVersion(const Context& ctx, const std::string& exe) {
  auto run = runBun(ctx, exe, BunUse::kVersion, {});
  const std::string out(TrimSpace(run.output));
  if (run.err) {
    if (ctx.Err() && Is(*ctx.Err(), ErrContextDeadlineExceeded())) {
      return Fail(Errorf("bun --version 超时: %w", ErrContextDeadlineExceeded()));
    }
    return Fail(Errorf("%w（输出: %s）", *run.err, tailString(out, 200)));
  }
  if (out.empty()) return Fail(Error("bun --version 没有输出"));
  return out;
}

void SetBunRunVersionForTest(RunVersionFn fn) {
  std::lock_guard lock(g_version_mu);
  g_run_version = std::move(fn);
}

void SetBunStartLimitsForTest(std::chrono::milliseconds first, std::chrono::milliseconds second) {
  std::lock_guard lock(g_version_mu);
  g_first_start = first;
  g_second_start = second;
}

Result<BunInstallResult> InstallPortableBun(const Context& ctx, const BunInstallOptions& opts) {
  return runInSlot<BunInstallResult>(
      bunInstallLock(), ctx, [&] { stage(opts, "另一个安装正在进行，请稍候…", "Another install is running — please wait…"); },
      [&] { return ctxStopError(ctx, false); },
      [&]() -> std::optional<BunInstallResult> {
        std::lock_guard lock(g_last_mu);
        if (g_last && !g_last->Path.empty() && Exists(g_last->Path)) return g_last;
        return std::nullopt;
      },
      [&]() -> Result<BunInstallResult> {
        auto r = installOnce(ctx, opts);
        if (r) {
          std::lock_guard lock(g_last_mu);
          g_last = *r;
        }
        return r;
      });
}

}  // namespace deck::installer
