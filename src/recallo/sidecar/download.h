// Fetching the one memory server release this build is pinned to: size
// limit, the published SHA-256, then the release signature, in that order;
// installed by one rename into a per-version folder under the bin root, and
// the folders of other versions removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::recallo::sidecar {

inline constexpr std::string_view kPinnedVersion = "server-v0.1.0-1";
inline constexpr std::string_view kVersionPattern = "^server-v\\d+\\.\\d+\\.\\d+-\\d+$";
inline constexpr int64_t kArtifactLimit = 157286400;  // 150 MiB

// "recallo-server artifact failed integrity verification"
const Error& ErrIntegrity();
// "recallo-server artifact is not published at any source"
const Error& ErrNotPublished();
// "no recallo-server build for this platform"
const Error& ErrNoPlatformBuild();
// "artifact not found (HTTP 404)"
const Error& ErrArtifactNotFound();

using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

struct DownloadOptions {
  // Empty: local data kavra-deck/recallo/bin.
  std::string BinRoot;
  // Tried in order. Empty: KAVRA_RECALLO_RELEASE_URL when set, else the
  // release host's folder of the pinned version.
  std::vector<std::string> Bases;
  // Artifact and checksum fetches; its transport also carries the signature.
  // Null: the process-wide transport.
  std::shared_ptr<platform::http::Transport> HTTP;
  // Raw 32 bytes. Empty: KAVRA_RECALLO_PUBKEY (64 hex) when set, else the
  // build's release-signing key.
  std::string PublicKey;
  ProgressFunc OnProgress;
};

struct Hooks {
  ProgressFunc OnProgress;
  std::function<void()> OnVerifying;
};

// The release host's folder of the pinned version.
std::string DefaultSource();
std::string ReleaseHost();

// "recallo-server-<os>-<x64|arm64>" (".exe" on windows) for the builds that exist.
Result<std::string> artifactName(std::string_view os, std::string_view arch);
bool versionLike(std::string_view name);

class Downloader {
 public:
  explicit Downloader(DownloadOptions o);

  const std::string& BinRoot() const { return opts_.BinRoot; }
  const std::vector<std::string>& Bases() const { return opts_.Bases; }
  // <bin root>/<pinned version>/recallo-server; empty without a bin root.
  std::string ManagedPath() const;
  bool Installed() const;

  Result<void> Download(const Context& ctx) { return DownloadWith(ctx, {}); }
  Result<void> DownloadWith(const Context& ctx, const Hooks& hooks);
  // Removes the folders of other versions; files and other folders stay.
  Result<void> PruneOldVersions() const;
  // Whether the pinned version, this platform's artifact, the built-in
  // sources and the signing key are usable.
  Result<void> SelfCheck() const;

  // The platform an artifact is chosen for (the real one unless a test says otherwise).
  std::string os = "linux";
  std::string arch;

 private:
  Result<std::string> publicKey() const;
  Result<std::string> fetchTo(const Context& ctx, const std::string& url, const std::string& tmp,
                              const Hooks& hooks) const;
  Result<std::string> fetchSHA256(const Context& ctx, const std::string& url) const;
  Result<void> verify(const Context& ctx, const std::string& url, const std::string& tmp, const std::string& digest,
                      const std::string& key) const;
  Result<void> installFile(const std::string& tmp, const std::string& managed) const;

  DownloadOptions opts_;
};

std::shared_ptr<Downloader> NewDownloader(DownloadOptions o);

// Progress reports at most every 500 ms or every 1 % of a known size, and
// never the same pair twice in a row.
class throttle {
 public:
  using Clock = std::chrono::steady_clock;
  throttle(int64_t total, ProgressFunc emit, std::function<Clock::time_point()> now = {});
  void add(int64_t n);
  void report(int64_t done, int64_t total);
  int64_t done() const { return done_; }

 private:
  int64_t total_;
  ProgressFunc emit_;
  std::function<Clock::time_point()> now_;
  int64_t done_ = 0;
  Clock::time_point last_{};
  int64_t lastDone_ = -1;
  int64_t lastTotal_ = -1;
};

}  // namespace deck::recallo::sidecar
