// The vendors' native builds of Claude Code and Codex as install routes:
// the platforms they serve, the release documents read to find the current
// build with its checksum, Claude Code's mirror copy, the command that runs
// the downloaded installer and the files a native install leaves behind.
// Nothing read from the network reaches an address or a file name before it
// passed the release-version pattern and the size limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installplan/artifact.h"
#include "installplan/deps.h"
#include "installplan/plan.h"

namespace deck::installer {

struct ClaudePlatform {
  std::string platform;  // "win32-x64", "darwin-arm64"
  std::string binary;    // "claude.exe" or "claude"
  bool supported = false;
};
ClaudePlatform claudePlatform(const std::string& goos, const std::string& goarch);

// The fixed bases: KAVRA_CLAUDE_RELEASE_URL, KAVRA_CODEX_RELEASE_URL (the
// vendor's release site), KAVRA_CN_MIRROR_URL and KAVRA_GITHUB_API_URL
// replace the public hosts; trailing "/" removed.
std::string claudeReleaseBase();
std::string claudeMirrorBase();
std::string codexReleaseSite();
std::string codexChannelURL();
std::string codexGitHubLatestURL();
bool releaseVersionOK(const std::string& v);

deck::Result<installplan::Artifact> claudeResolver(const Context& ctx, const installplan::Deps& d);
std::vector<installplan::MirrorSource> claudeMirrorSources(const installplan::Artifact& a,
                                                           const installplan::Deps& d);
deck::Result<installplan::Artifact> codexArtifactFrom(const Context& ctx, const installplan::Deps& d,
                                                      const std::string& source, const std::string& asset);
// The channel document first, then GitHub's latest release.
deck::Result<installplan::Artifact> codexResolver(const Context& ctx, const installplan::Deps& d,
                                                  const std::vector<std::string>& sources);
std::string codexPowerShell(const installplan::Deps& d);
std::vector<std::string> claudeFootprint();
std::vector<std::string> codexFootprint();

installplan::NativeSpec claudeNativeSpec();
installplan::NativeSpec codexNativeSpec();
bool claudeIsNativePath(const std::string& path);
bool codexIsNativePath(const std::string& path);

}  // namespace deck::installer
