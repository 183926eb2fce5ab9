// The tools area: the tool registry, the connected-app registry, launching,
// the tool manifest and the tools' files.
#pragma once

#include "app/bindings.h"

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterToolsBindings(bind::BindingTable& table);

Result<void> RegisterAppRegistryBindings(bind::BindingTable& table);
Result<void> RegisterLaunchBindings(bind::BindingTable& table);
Result<void> RegisterToolRegistryBindings(bind::BindingTable& table);
Result<void> RegisterToolManifestBindings(bind::BindingTable& table);
Result<void> RegisterToolConnectBindings(bind::BindingTable& table);
Result<void> RegisterRuntimeBindings(bind::BindingTable& table);
Result<void> RegisterToolConfigBindings(bind::BindingTable& table);
Result<void> RegisterMirrorBindings(bind::BindingTable& table);
// Quarn's settings path, gateway connection and terminal launch.
Result<void> RegisterQuarnBindings(bind::BindingTable& table);
// Install, update and removal of the core tools, and the first-run guide.
Result<void> RegisterToolOpsBindings(bind::BindingTable& table);
// Background install runs: preview, start, retry, cancel and their records.
Result<void> RegisterInstallRunBindings(bind::BindingTable& table);

}  // namespace deck::app
