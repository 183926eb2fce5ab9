// The team pack area: the delivery manager of an App (built on the first call
// that needs it and kept for the life of the process) wired to the shared
// change-plan applier, the installed tools and the snapshot services, and the
// front-end methods over it. Source and role edits are refused while the
// white-label lock holds; previews, applies and secrets are not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/teampack/shared.h"
#include "base/context.h"
#include "base/error.h"
#include "snapshot/snapshot.h"
#include "teampack/deliver/manager.h"
#include "teampack/source/fetch.h"

namespace deck::app {

class App;

Result<void> RegisterTeamPackBindings(bind::BindingTable& table);

// "白标版本不能新增、移除资料包来源或改角色 / sources and roles cannot be changed in a white-label build".
const Error& errTeamPackLocked();

// Providers, each asked afresh whenever it is needed (tests replace them).
extern std::function<Result<std::string>()> teampackHomeDir;
extern std::function<std::shared_ptr<teampack::source::Fetcher>(App*)> teampackFetcher;
extern std::function<std::vector<std::string>(App*)> teampackInstalledTools;
using BeforeApplyHook =
    std::function<std::optional<Error>(const std::string& tool, const std::vector<std::string>& paths)>;
extern std::function<BeforeApplyHook(App*)> teampackBeforeApplyHook;
extern std::function<Result<snapshot::Store>()> teampackSnapshotStore;
extern int teampackSnapshotKeep;

// The App's delivery manager; a failed construction leaves nothing behind.
Result<std::shared_ptr<teampack::deliver::Manager>> teampack();
// Whether the App already has its manager (built by an earlier call).
std::shared_ptr<teampack::deliver::Manager> teampackIfBuilt();
// A deadline on the App's context (a background one without an App).
Context teampackCtx(std::chrono::milliseconds timeout);

// Before a pack writes a tool's files: the tool's original configuration
// kept once, then a "pre-team-pack" snapshot of its current one.
std::optional<Error> teampackBeforeApply(App* app, const std::string& tool);
Result<void> teampackTakeSnapshot(const std::string& tool, const std::string& content);

// The front-end methods.
bool TeamPackLocked();
Result<bind::Json> TeamPackListSources();
Result<bind::Json> TeamPackAddSource(const std::string& kind, const std::string& location, const std::string& ref,
                                     const std::string& pubkey, const std::string& label);
Result<void> TeamPackSetSourceRoles(const std::string& id, const std::vector<std::string>& roles);
Result<void> TeamPackRemoveSource(const std::string& id);
Result<bind::Json> TeamPackPackRoles(const std::string& id);
Result<bind::Json> TeamPackPreview(const std::string& id, const std::string& lang);
Result<bind::Json> TeamPackPreviewRemove(const std::string& id, const std::string& lang);
void TeamPackCancelPreview(const std::string& token);
bind::Json TeamPackApply(const std::string& token, const std::string& lang);
Result<bind::Json> TeamPackStatus(const std::string& unused);
Result<bind::Json> TeamPackListSecrets(const std::string& id);
Result<void> TeamPackSetSecret(const std::string& id, const std::string& key, const std::string& value);
Result<void> TeamPackDeleteSecret(const std::string& scope, const std::string& key);
Result<bind::Json> TeamPackCheckUpdates(const std::string& lang);

// Tests only: forget every App's manager.
void ResetTeamPackForTest();

}  // namespace deck::app
