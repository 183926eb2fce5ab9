// The program's own updater: asks the hub (when the endpoint settings name
// one) and the public release repository whether a newer build exists,
// downloads it beside the executable, proves it with the ".sha256" and ".sig"
// sidecars and hands it to the health-gated swap (with a state folder) or the
// plain script swap; restores the previous build on request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updater/checker.h"

namespace deck::updater {

// The name the program's checks carry.
inline constexpr std::string_view kProgramName = "kavra-deck";

class SelfUpdater {
 public:
  SelfUpdater(std::unique_ptr<GitHubChecker> checker, std::string current_version,
              std::shared_ptr<platform::http::Transport> hub_transport = nullptr);

  // The hub's base address, asked afresh for each check; empty means no hub.
  void EnableHubMirror(std::function<std::string()> endpoint);
  // The hub first, then GitHub, under the name "kavra-deck".
  Result<UpdateInfo> CheckUpdate() const;
  const std::string& GetCurrentVersion() const { return currentVersion_; }
  Result<std::string> FetchReleaseNotes(std::string_view version) const;
  // The folder of the gate's files; empty means the plain swap.
  void SetStateDir(std::string dir);
  std::string StateDir() const;
  // Check, download, verify, swap. On success the process ends with exit
  // code 0 and this does not return.
  Result<void> ApplyUpdate();

 private:
  std::unique_ptr<GitHubChecker> checker_;
  std::string currentVersion_;
  std::shared_ptr<platform::http::Transport> hubTransport_;
  mutable std::mutex mu_;
  std::function<std::string()> hubEndpointFn_;
  std::string stateDir_;
};

// The running executable with symbolic links resolved.
Result<std::string> ResolveExecutable();
// Sets the current build aside as ".rolledback", puts ".previous" in its
// place and starts it; on success the process ends with exit code 0.
Result<void> RollbackToPrevious(const std::string& exe);

// The release-signing public key: none (empty) when this build carries no
// key, an error when the carried text is not 32 hex-encoded bytes.
Result<std::string> signingPublicKey();
// Pure Ed25519 (no context, no pre-hash): true when sig (64 bytes) is key's
// (32 bytes) signature over msg.
bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg);
// Proves `file` was signed with `key` by the ".sig" sidecar of `url`. An
// empty key fails: without a release-signing key nothing is accepted.
Result<void> VerifySignature(const std::shared_ptr<platform::http::Transport>& transport, const std::string& url,
                             const std::string& file, std::string_view key);
Result<void> VerifyFileChecksum(const std::shared_ptr<platform::http::Transport>& transport, const std::string& url,
                                const std::string& file);
Result<std::string> hashFileSHA256(const std::string& file);
Result<std::string> decodeSignature(std::string_view body);
Error errMissingSidecar(std::string_view what, std::string_view url);
// The transfer of one build: 30 minutes at most, given up after the idle
// limit without data; a failed transfer leaves no file.
Result<void> downloadFile(const std::string& url, const std::string& dest);
// The stall error a download wraps when its idle limit fired.
const Error& ErrDownloadStalled();

// Test seams, process-wide. Each returns the previous value.
std::function<Result<void>(const std::string& exe)> SetPrecheckHook(std::function<Result<void>(const std::string&)> fn);
std::function<void(int code)> SetExitHook(std::function<void(int code)> fn);
std::chrono::milliseconds SetDownloadIdleLimitForTest(std::chrono::milliseconds d);
// A hex key standing in for the build's; nullopt restores the build's.
void SetSigningKeyForTest(std::optional<std::string> hex);
// A path standing in for the running executable; nullopt restores it.
void SetExecutableForTest(std::optional<std::string> path);

}  // namespace deck::updater
