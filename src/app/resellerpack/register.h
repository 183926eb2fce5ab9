// The reseller's pack publishing page: the signing key, the preview, the
// publish to the reseller's hub and the hub's current pack, each refused
// outside the reseller mode; and the pack key a white-label installer embeds.
#pragma once

#include <functional>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "resellerpack/resellerpack.h"

namespace deck::app {

Result<void> RegisterResellerPackBindings(bind::BindingTable& table);

// The folder "resellerpack" of the data folder, where key.json lives.
extern std::function<std::string()> resellerPackDir;

// The front-end methods.
Result<resellerpack::KeyInfo> ResellerPackKeyInfo();
Result<resellerpack::KeyInfo> ResellerPackGenerateKey();
Result<resellerpack::BuildView> ResellerPackPreview(const std::string& folder);
Result<resellerpack::PublishResult> ResellerPackPublish(const std::string& folder, const std::string& version);
Result<resellerpack::RemoteMeta> ResellerPackRemote();

// Whether end users could register and fetch a signed pack at the hub's pack
// address; an empty key stands for any well-formed one.
Result<void> resellerPackDeliverable(const std::string& hub_url, const std::string& tenant_slug,
                                     const std::string& pub_key);

}  // namespace deck::app
