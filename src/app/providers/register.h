// The providers area: presets, custom providers, provider import and the
// model catalogue.
#pragma once

#include <functional>
#include <string>

#include "app/bindings.h"

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterProvidersBindings(bind::BindingTable& table);

Result<void> RegisterProviderBindings(bind::BindingTable& table);
Result<void> RegisterProviderImportBindings(bind::BindingTable& table);
Result<void> RegisterModelCatalogBindings(bind::BindingTable& table);

// The white-label gate of the provider import methods: fails while the app
// runs as a reseller's end-user client or its settings cannot be read.
Result<void> ProviderImportModeGate();
// Where the import's loop guard learns the gateway's base URL (the address
// tools are pointed at); without a source it asks the container's gateway
// (its listening port when running, else the configured one).
void SetGatewayBaseURLSource(std::function<std::string()> source);

}  // namespace deck::app
