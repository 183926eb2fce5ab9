// The program's own updater, its checking half: asks the hub (when the
// endpoint settings name one) and the public release repository whether a
// newer build exists, and fetches the notes of a released version.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

 private:
  std::unique_ptr<GitHubChecker> checker_;
  std::string currentVersion_;
  std::shared_ptr<platform::http::Transport> hubTransport_;
  mutable std::mutex mu_;
  std::function<std::string()> hubEndpointFn_;
};

}  // namespace deck::updater
