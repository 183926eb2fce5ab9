// Tool-distribution helpers: the Bun packager, which compiles a launcher for
// a Claude Code configuration into one stand-alone program, and the release
// downloader, which fetches a command-line tool's build for this platform
// from its GitHub releases into the download cache. Also the probes for the
// Bun and Node.js runtimes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::packager {

inline constexpr std::string_view kBunWebsite = "https://bun.sh";

Result<std::string> findBun();
Result<std::string> findNpx();
bool IsNodeInstalled();

// "linux-x64" or "linux-arm64": the platform part of asset and target names.
std::string platformSuffix();
// "linux/amd64" or "linux/arm64", as the asset error names it.
std::string platformKey();

class BunPackager {
 public:
  explicit BunPackager(std::string bun) : bun_(std::move(bun)) {}
  // Compiles a launcher for the configuration folder into `output`.
  Result<void> Package(const std::string& configDir, const std::string& output) const;
  // The launcher script. It carries the settings found in the folder, so the
  // program still works once the folder is gone: they are written into
  // ~/.claude-packaged/<name>/settings.json at the first run when missing.
  Result<std::string> generateWrapper(const std::string& configDir, const std::string& name) const;

 private:
  std::string bun_;
};

// The name a packaged program keeps its settings under: the output file's
// name, with anything but letters, digits, dot, dash and underscore as "-".
std::string packageName(std::string_view output);

struct RustToolConfig {
  std::string Owner, Repo, BinaryName;
};

struct GitHubAsset {
  std::string Name, BrowserDownloadURL;
};

class RustPackager {
 public:
  // The release query for a version ("" or "latest" for the newest).
  std::string releaseURL(std::string_view version) const;
  // The cached program for the version, fetched on the first call.
  Result<std::string> DownloadCodex(std::string_view version) const;
  bool matchesAsset(std::string_view name) const;
  Result<void> downloadFile(const std::string& url, const std::string& dest) const;
  const RustToolConfig& config() const { return cfg_; }

 private:
  friend Result<RustPackager> NewRustPackagerWithConfig(std::string owner, std::string repo, std::string binary);
  std::string cacheDir_;
  RustToolConfig cfg_;
  std::string apiBase_;
};

// Owner, repository and binary name are accepted only as [A-Za-z0-9._-]+
// (never "." or ".."), since they become folder names and URL parts.
Result<RustPackager> NewRustPackagerWithConfig(std::string owner, std::string repo, std::string binary);
Result<std::string> getCacheDir();
// The GitHub REST API base: KAVRA_GITHUB_API_URL, else the public API.
std::string githubAPIBase();
bool safeName(std::string_view s);

}  // namespace deck::packager
