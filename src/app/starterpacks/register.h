// Starter packs in the application: offered unless the white-label end-user
// mode is on, one manager per App built on first use with the shared
// applier, the records folder, the installed tools and a git fetcher that
// follows the upstream proxy, and previews run as cancellable activities.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "base/error.h"
#include "bind/bind.h"
#include "configapply/applier.h"
#include "starterpack/env.h"
#include "starterpack/manager.h"

namespace deck::app {

class App;

Result<void> RegisterStarterPackBindings(bind::BindingTable& table);

// The gate: closed in the "enduser" mode, open when the settings cannot be read.
bool starterPacksAvailable();
// "场景包在这个版本里不可用 / starter packs are not available in this build".
Error starterUnavailable();

// The manager's inputs, replaceable in tests.
extern std::function<Result<std::shared_ptr<const configapply::Applier>>()> starterApplier;
extern std::function<std::string()> starterRecordsDir;
extern std::function<std::shared_ptr<const starterpack::SkillFetcher>(App*)> starterFetcher;
extern std::function<std::vector<std::string>(App*)> starterInstalled;

// The App's manager, built on first use; nothing is kept when building fails.
Result<std::shared_ptr<starterpack::Manager>> starter();
// The App's manager when it was built already.
std::shared_ptr<starterpack::Manager> starterIfBuilt();

// Official skills through git with the App's upstream proxy, read at every fetch.
class starterGitFetcher final : public starterpack::SkillFetcherAt {
 public:
  explicit starterGitFetcher(App* a) : a_(a) {}
  Result<starterpack::FetchResult> Fetch(const Context& ctx, const std::string& repo,
                                         const std::vector<std::string>& subdirs) const override;
  Result<starterpack::FetchResult> FetchAt(const Context& ctx, const std::string& repo, const std::string& commit,
                                           const std::vector<std::string>& subdirs) const override;

 private:
  App* a_;
};

// The front-end methods.
bool StarterPacksAvailable();
bind::Json ListStarterPacks(const std::string& lang);
Result<bind::Json> PreviewStarterPack(const std::string& pack_id, const std::string& tool, const std::string& lang);
void CancelStarterPackPreview();
void DiscardStarterPackPreview(const std::string& token);
bind::Json ApplyStarterPack(const std::string& token, const std::string& lang);
bind::Json ListStarterPackRecords(const std::string& lang);
bind::Json RestoreStarterPack(const std::string& id, const std::string& lang, bool force);

// The manager's backup before an apply: the tool's original configuration
// kept once, then a "pre-starter-pack" snapshot of its current settings.
std::optional<Error> starterBeforeApply(App* app, const std::string& tool, const std::vector<std::string>& paths);

// Tests only: forget every App's state.
void ResetStarterPacksForTest();

}  // namespace deck::app
