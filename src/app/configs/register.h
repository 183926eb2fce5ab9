// The configuration area: change plans, snapshots, original-config backups,
// the drift watcher, recovery notices, write targets, the typed
// configuration editor, the Gemini settings migration and aider.
#pragma once

#include "app/bindings.h"

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterConfigsBindings(bind::BindingTable& table);

Result<void> RegisterConfigApplyBindings(bind::BindingTable& table);
Result<void> RegisterSnapshotBindings(bind::BindingTable& table);
Result<void> RegisterConfigWatchBindings(bind::BindingTable& table);
Result<void> RegisterRecoveryBindings(bind::BindingTable& table);
Result<void> RegisterWriteTargetBindings(bind::BindingTable& table);
// The typed configuration editor of seven tools.
Result<void> RegisterTypedConfigBindings(bind::BindingTable& table);
Result<void> RegisterToolConfigV2Bindings(bind::BindingTable& table);
// The claw-family tools: restore, init command, and the disconnect hooks.
Result<void> RegisterClawBindings(bind::BindingTable& table);

}  // namespace deck::app
