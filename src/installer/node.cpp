/*
 * Downloads a portable Node.js, checks it and swaps it into the runtime folder.
 * installPortableNodeFiles is the way in: it lets one caller at a time run installOnce, which
 * picks the asset, reuses or fetches the archive and passes it to installPortableNodeArchive. The
 * download base is an override set at run time or else the official one, with a mirror as a
 * possible second source. The override and the last installed path are shared by the whole
 * process, each behind its own mutex. Unpacking must stay inside the slot, because the staging and
 * backup folders have fixed names.
 */
#include <unistd.h>

#include <filesystem>
#include <shared_mutex>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "downloader/downloader.h"
#include "installer/binary.h"
#include "installer/extract.h"
#include "installer/manager.h"
#include "installer/portable.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {

namespace {

// As for Bun: the digests come only from the release's official
// SHASUMS256.txt, and this build carries none yet.
AssetSeam& nodeTable() {
  // The keys must match the "system/processor" text that selectNodeAsset builds. Windows on arm64
  // needs no row, since it is mapped to amd64 there.
  static AssetSeam t(AssetTable{
      {"windows/amd64", {"node-v24.21.0-win-x64.zip", "", "", ""}},
      {"darwin/arm64", {"node-v24.21.0-darwin-arm64.tar.gz", "", "", ""}},
      {"darwin/amd64", {"node-v24.21.0-darwin-x64.tar.gz", "", "", ""}},
      {"linux/amd64", {"node-v24.21.0-linux-x64.tar.gz", "", "", ""}},
      {"linux/arm64", {"node-v24.21.0-linux-arm64.tar.gz", "", "", ""}},
  });
  return t;
}

std::shared_mutex g_base_mu;
std::optional<std::string> g_base;  // unset: the official base

// Five callers may start a portable Node.js install at once and would share
// the staging and backup folders, so one runs and the others wait for it.
OneSlot& nodeInstallLock() {
  static OneSlot slot;
  return slot;
}
// Guards g_last_path, which is set after a successful install and trusted only while the file
// still exists.
std::mutex g_last_mu;
std::string g_last_path;

void nodeStage(const StageFn& stage, const char* zh, const char* en) {
  if (stage) stage(zh, en);
}

// Tries the bases in order and returns the one whose archive passed the digest check, leaving the
// archive at dest. Only the last failure is kept, so a bad digest from the first source followed
// by a network error from the second is reported as a network problem.
Result<std::string> fetchNodeArchive(const Context& ctx, const std::string& asset, const std::string& digest,
                                     const std::string& dest, const ProgressFn& progress, const StageFn& stage) {
  const auto bases = nodeCandidateBases();
  std::optional<Error> last;
  bool prev_dropped = false;
  for (size_t i = 0; i < bases.size(); ++i) {
    const std::string base = normalizeDistBase(bases[i], officialNodeDistBase());
    // The folder is appended without a separator, so the normalised base has to end in "/".
    const std::string url = base + std::string(kNodeDistFolder) + "/" + asset;
    if (i > 0) announceMirror(stage, prev_dropped);
    bool dropped = false;
    // The flag is true only for the first source and only when another one follows.
    auto dl = downloadCandidate(ctx, url, dest, progress, i == 0 && bases.size() > 1, dropped);
    prev_dropped = false;
    if (!dl) {
      // Checked before the failure is recorded, so a cancelled download ends here instead of
      // moving on to the mirror.
      if (ctx.Done()) return Fail(Error("已取消下载 Node.js（cancelled）"));
      last = dl.error();
      prev_dropped = dropped;
      continue;
    }
    // A complete download can still be the wrong file, such as a network's login page. It is
    // deleted so that it cannot stay in the cache, and the next source gets its turn.
    if (auto v = verifySHA256(dest, digest); !v) {
      ::unlink(dest.c_str());
      last = Errorf("下载的 Node.js 未通过完整性校验（integrity check failed）: %w", v.error());
      continue;
    }
    return base;
  }
  const std::string detail = last ? last->message() : "no download source";
  if (last && isIntegrityError(*last)) {
    return Fail(Errorf("下载的 Node.js 和官方指纹对不上，已丢弃，没有安装。下一步：如果用的是校园网或公司网络，请先在浏览器完成登录认证，再点「重试」（详情：%s）",
                       detail));
  }
  std::string next;
  if (bases.size() >= 2) {
    next = "官方源和国内镜像都没连上，请检查网络（校园网先登录认证），再点「重试」；如果你有自己的代理，可在「设置」里配置";
  } else if (ManifestOnly()) {
    next = "请检查网络，或让管理员确认内部镜像可用，再点「重试」";
  } else {
    next = "检查网络后点「重试」";
  }
  return Fail(Errorf("没能下载 Node.js（来源 %s）。下一步：%s（详情：%s）", bases.back(), next, detail));
}

Result<std::string> installOnce(const Context& ctx, const ProgressFn& progress, const StageFn& stage) {
  // PlatformKey gives "linux/amd64" here; dropping the six characters of "linux/" leaves "amd64".
  auto asset = selectNodeAsset("linux", PlatformKey().substr(6));
  if (!asset) return Fail(asset.error());
  const std::string cache = toolCacheDir("nodejs");
  if (auto r = MkdirAll(cache, 0755); !r) return Fail(Errorf("create node cache dir: %w", r.error()));
  const std::string archive = JoinPath(cache, asset->name);
  // A cached archive is verified again on each install. One that is damaged or belongs to another
  // digest is fetched anew to the same path.
  if (!Exists(archive) || !verifySHA256(archive, asset->sha256)) {
    auto base = fetchNodeArchive(ctx, asset->name, asset->sha256, archive, progress, stage);
    if (!base) return Fail(base.error());
  }
  auto dir = runtimepaths::PortableNodeDir();
  if (!dir) return Fail(dir.error());
  if (auto r = installPortableNodeArchive(archive, asset->name, *dir); !r) return Fail(r.error());
  auto exe = runtimepaths::PortableNodeExe();
  if (!exe) return Fail(exe.error());
  // An archive can unpack cleanly and still lack the program, so success is reported only once the
  // executable is there.
  if (auto st = Stat(*exe); !st) return Fail(Errorf("Node.js 解压后未找到可执行文件 %s: %w", *exe, st.error()));
  return *exe;
}

}  // namespace

AssetTable nodeAssets() { return nodeTable().Get(); }

void SetNodeAssetsForTest(AssetTable t) { nodeTable().Set(std::move(t)); }

// The variable is read on each call. Surrounding blanks and trailing slashes go first, so a value
// ending in "//" still yields one "/" before "dist/"; a blank value means the public host.
std::string officialNodeDistBase() {
  std::string host(TrimSpace(Getenv("KAVRA_NODE_DIST_URL").value_or("")));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) host = "https://nodejs.org";
  return host + "/dist/";
}

std::string cnNodeDistBase() { return appconfig::CNNodeMirror(); }

// A blank base removes the override, so later reads follow the official base again.
void SetNodeDistBaseURL(std::string_view base) {
  std::unique_lock lock(g_base_mu);
  if (TrimSpace(base).empty()) {
    g_base.reset();
  } else {
    g_base = normalizeDistBase(base, "");
  }
}

std::string NodeDistBaseURL() {
  std::shared_lock lock(g_base_mu);
  return g_base ? *g_base : officialNodeDistBase();
}

std::vector<std::string> nodeCandidateBases() {
  std::vector<std::string> out{NodeDistBaseURL()};
  // The mirror joins only when the base in use is the official one. A custom base stays the sole
  // source, and so does the official one under ManifestOnly.
  if (out[0] == officialNodeDistBase() && !ManifestOnly()) out.push_back(cnNodeDistBase());
  return out;
}

Result<NodeAssetChoice> selectNodeAsset(std::string_view goos, std::string_view goarch) {
  std::string arch(goarch);
  // Windows on arm64 gets the x64 package: "windows/arm64" is looked up as "windows/amd64".
  if (goos == "windows" && goarch == "arm64") arch = "amd64";
  const std::string key = std::string(goos) + "/" + arch;
  const AssetTable table = nodeAssets();
  auto it = table.find(key);
  if (it == table.end()) {
    return Fail(Errorf("当前平台 %s 暂无可用的内置 Node.js 包（no portable Node.js build available）", key));
  }
  return NodeAssetChoice{it->second.name, it->second.sha256};
}

// Unpacks beside the target and then swaps folders by renaming, so a failed download or unpacking
// never touches the Node.js already installed. The caller must hold the install slot.
Result<void> installPortableNodeArchive(const std::string& archive, const std::string& asset_name,
                                        const std::string& node_dir) {
  const std::string parent = ParentDir(node_dir);
  if (auto r = MkdirAll(parent, 0755); !r) return Fail(Errorf("create runtime dir: %w", r.error()));
  const std::string lower = ToLowerASCII(asset_name);
  const bool zip = HasSuffix(lower, ".zip");
  if (!zip && !HasSuffix(lower, ".tar.gz") && !HasSuffix(lower, ".tgz")) {
    return Fail(Errorf("unsupported node archive type: %s", asset_name));
  }
  // Staging shares the target's parent folder, because rename cannot move a folder to another file
  // system.
  const std::string staging = JoinPath(parent, ".node-staging");
  {
    std::error_code ec;
    // An interrupted run may have left files here, and they would mix with the new ones.
    std::filesystem::remove_all(staging, ec);
    if (ec) return Fail(Errorf("clear staging dir: %w", Error(ec.message())));
  }
  if (auto r = MkdirAll(staging, 0755); !r) return Fail(Errorf("create staging dir: %w", r.error()));
  struct Cleanup {
    std::string p;
    ~Cleanup() { removeTree(p); }
  } cleanup{staging};
  auto unpacked = zip ? extractZipToDir(archive, staging) : extractTarGzToDir(archive, staging);
  if (!unpacked) return Fail(Errorf("Node.js 解压失败: %w", unpacked.error()));
  // The archive is expected to hold one top folder; that folder, not staging itself, becomes
  // node_dir.
  auto top = singleTopDir(staging);
  if (!top) return Fail(Errorf("Node.js 包结构异常: %w", top.error()));
  const std::string backup = JoinPath(parent, ".node-backup");
  // rename fails on a target folder that is not empty, so an old backup has to go first.
  removeTree(backup);
  const bool had_old = Exists(node_dir);
  if (had_old && ::rename(node_dir.c_str(), backup.c_str()) != 0) {
    return Fail(Errorf("备份旧 Node.js 目录失败（可能有工具正在使用，请先停止）: %w", ErrnoError(node_dir, errno)));
  }
  if (::rename(top->c_str(), node_dir.c_str()) != 0) {
    // The reason is saved before the rollback, whose own calls may overwrite errno.
    const Error why = ErrnoError(node_dir, errno);
    if (had_old) {
      removeTree(node_dir);
      (void)::rename(backup.c_str(), node_dir.c_str());
    }
    return Fail(Errorf("安装 Node.js 目录失败: %w", why));
  }
  // The old version is deleted only now, when the new one is in place.
  if (had_old) removeTree(backup);
  return {};
}

Result<std::string> installPortableNodeFiles(const Context& ctx, const ProgressFn& progress, const StageFn& stage) {
  return runInSlot<std::string>(
      nodeInstallLock(), ctx,
      [&] { nodeStage(stage, "另一个安装正在进行，请稍候…", "Another install is running — please wait…"); },
      [] { return Error("已取消下载 Node.js（cancelled）"); },
      [&]() -> std::optional<std::string> {
        // Lets a caller that waited take over the finished install instead of repeating it,
        // provided the executable has not been deleted since.
        std::lock_guard lock(g_last_mu);
        if (!g_last_path.empty() && Exists(g_last_path)) return g_last_path;
        return std::nullopt;
      },
      [&]() -> Result<std::string> {
        auto r = installOnce(ctx, progress, stage);
        if (r) {
          // Only a success is remembered; after a failure the next caller tries again.
          std::lock_guard lock(g_last_mu);
          g_last_path = *r;
        }
        return r;
      });
}

}  // namespace deck::installer
