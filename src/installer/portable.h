// The program's own Bun and Node.js, each pinned to one release and proven
// by its official SHA-256: downloaded from the official source first and a
// China mirror second (under a watchdog that drops a slow official source),
// unpacked through a staging folder, swapped in with the previous copy kept
// as a backup, and for Bun proven to start. One install of each runs at a
// time; a caller that had to wait gets the install that just finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installer/installer.h"

namespace deck::installer {

inline constexpr std::string_view kBunVersion = "1.4.2";
inline constexpr std::string_view kBunTag = "bun-v1.4.2";
inline constexpr std::string_view kNodeVersion = "24.21.0";
inline constexpr std::string_view kNodeDistFolder = "v24.21.0";

// A Chinese stage text and its English twin.
using StageFn = std::function<void(const std::string& zh, const std::string& en)>;

struct PortableAsset {
  std::string name;
  std::string sha256;  // empty: no official digest is known, nothing will pass the check
  std::string baselineName;
  std::string baselineSHA256;
};
using AssetTable = std::map<std::string, PortableAsset>;  // "linux/amd64" -> asset

// The pinned tables; tests replace them (an empty table restores the built-in one).
AssetTable bunAssets();
AssetTable nodeAssets();
void SetBunAssetsForTest(AssetTable t);
void SetNodeAssetsForTest(AssetTable t);

// The slow-source watchdog's limits; tests shorten them.
struct WatchdogLimits {
  std::chrono::milliseconds stall{30000};
  std::chrono::milliseconds early{20000};
  int64_t earlyBytes = 1048576;
  std::chrono::milliseconds late{180000};
};
WatchdogLimits watchdogLimits();
void SetWatchdogLimitsForTest(std::optional<WatchdogLimits> l);

// Downloads url to dest under the watchdog; `dropped` tells whether the
// watchdog (not the caller) ended it.
Result<void> watchedDownload(const Context& ctx, const std::string& url, const std::string& dest,
                             const ProgressFn& progress, bool& dropped);

// Trimmed, "/" appended; empty gives the fallback.
std::string normalizeDistBase(std::string_view base, std::string_view fallback);
bool isIntegrityError(const Error& err);
// The one folder at the top of dir (files there are ignored).
Result<std::string> singleTopDir(const std::string& dir);

// Downloads one candidate: under the watchdog when asked, else with the
// caller's context alone.
Result<void> downloadCandidate(const Context& ctx, const std::string& url, const std::string& dest,
                               const ProgressFn& progress, bool watched, bool& dropped);
// The stage that announces the mirror after the official source failed.
void announceMirror(const StageFn& stage, bool official_was_slow);
// Removes a folder tree, ignoring failures.
void removeTree(const std::string& path);

// A pinned table with the tests' replacement.
class AssetSeam {
 public:
  explicit AssetSeam(AssetTable builtin) : builtin_(std::move(builtin)) {}
  AssetTable Get();
  void Set(AssetTable t);

 private:
  std::mutex mu_;
  const AssetTable builtin_;
  AssetTable override_;
};

// A one-slot lock whose waiter can give up with its context.
class OneSlot {
 public:
  bool TryTake();
  bool WaitTake(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Runs `run` holding the slot. A caller that had to wait first tells
// `on_wait`, and gets `reuse()` when it holds a result (the install that
// just finished serves it too); a waiter whose context ends gets `stopped()`.
template <class T, class Reuse, class Run, class Stopped>
Result<T> runInSlot(OneSlot& slot, const Context& ctx, const std::function<void()>& on_wait, Stopped stopped,
                    Reuse reuse, Run run) {
  bool waited = false;
  if (!slot.TryTake()) {
    if (on_wait) on_wait();
    if (!slot.WaitTake(ctx)) return Fail(stopped());
    waited = true;
  }
  struct Release {
    OneSlot& s;
    ~Release() { s.Release(); }
  } release{slot};
  if (waited) {
    if (std::optional<T> again = reuse()) return *again;
  }
  return run();
}

// --- Bun ---------------------------------------------------------------------

// KAVRA_BUN_DIST_URL in place of the official host, with the release path.
std::string officialBunDistBase();
std::string cnBunDistBase();
void SetBunDistBaseURL(std::string_view base);
std::string BunDistBaseURL();
std::vector<std::string> bunCandidateBases();
Result<std::string> PortableBunDir();
Result<std::string> PortableBunExe();

struct BunInstallOptions {
  ProgressFn Progress;
  StageFn Stage;
};
struct BunInstallResult {
  std::string Path;
  std::string Source;
  bool UsedMirrorFallback = false;
  bool Baseline = false;
};
Result<BunInstallResult> InstallPortableBun(const Context& ctx, const BunInstallOptions& opts);

// "bun --version" of the placed copy; replaceable for tests (empty restores it).
using RunVersionFn = std::function<Result<std::string>(const Context&, const std::string& exe)>;
Result<std::string> runBunVersion(const Context& ctx, const std::string& exe);
void SetBunRunVersionForTest(RunVersionFn fn);
// The start check's first and second limits; tests shorten them.
void SetBunStartLimitsForTest(std::chrono::milliseconds first, std::chrono::milliseconds second);

extern const Error& errBunStartTimeout();

// --- Node.js -----------------------------------------------------------------

std::string officialNodeDistBase();
std::string cnNodeDistBase();
void SetNodeDistBaseURL(std::string_view base);
std::string NodeDistBaseURL();
std::vector<std::string> nodeCandidateBases();
struct NodeAssetChoice {
  std::string name;
  std::string sha256;
};
Result<NodeAssetChoice> selectNodeAsset(std::string_view goos, std::string_view goarch);
// The path of the installed node.
Result<std::string> installPortableNodeFiles(const Context& ctx, const ProgressFn& progress, const StageFn& stage);
Result<void> installPortableNodeArchive(const std::string& archive, const std::string& asset_name,
                                        const std::string& node_dir);

}  // namespace deck::installer
