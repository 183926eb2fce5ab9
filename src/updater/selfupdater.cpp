#include "updater/selfupdater.h"

#include "base/strings.h"

namespace deck::updater {

SelfUpdater::SelfUpdater(std::unique_ptr<GitHubChecker> checker, std::string current_version,
                         std::shared_ptr<platform::http::Transport> hub_transport)
    : checker_(std::move(checker)), currentVersion_(std::move(current_version)), hubTransport_(std::move(hub_transport)) {}

void SelfUpdater::EnableHubMirror(std::function<std::string()> endpoint) {
  std::lock_guard lock(mu_);
  hubEndpointFn_ = std::move(endpoint);
}

Result<UpdateInfo> SelfUpdater::CheckUpdate() const {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(mu_);
    fn = hubEndpointFn_;
  }
  std::unique_ptr<HubReleaseChecker> hub;
  if (fn) {
    std::string endpoint(TrimRight(TrimSpace(fn()), "/"));
    if (!endpoint.empty()) hub = std::make_unique<HubReleaseChecker>(endpoint, hubTransport_);
  }
  if (!checker_) return Fail(Error("self updater not configured"));
  return checkUpdateWithFallback(kProgramName, currentVersion_, hub.get(), *checker_);
}

Result<std::string> SelfUpdater::FetchReleaseNotes(std::string_view version) const {
  if (!checker_) return Fail(Error("self updater not configured"));
  return checker_->FetchReleaseNotes(version);
}

}  // namespace deck::updater
