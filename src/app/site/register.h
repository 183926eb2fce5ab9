// The site area: this install's site record on the maker's account platform
// for the page (status, enrol, hub binding, fleet opt-in and link), the
// enrolment that follows a sign-in and a reseller hub's provisioning, and the
// one fleet-link runner of the process. In the white-label end-user mode
// every change is refused.
#pragma once

#include <string>

#include "app/bindings.h"
#include "fleetlink/fleetlink.h"
#include "site/site.h"

namespace deck::app {

Result<void> RegisterSiteBindings(bind::BindingTable& table);

// The settings' app mode, trimmed and lower-cased; empty when the settings
// cannot be read.
std::string currentAppMode();
// The current mode is "enduser", or the stored one is exactly that.
bool siteLocked();
// The site service of one call: the data folder, the platform's address and
// the signed-in user's access token (empty when nobody is signed in).
site::Service newSiteService();

// Front-end methods, callable directly by tests.
Result<site::Status> SiteGetStatus();
Result<site::Record> SiteEnroll();
Result<site::Record> SiteBindHub(const std::string& slug, const std::string& hubURL);
Result<site::Record> SiteSetFleetOptIn(bool on);
Result<site::Record> SiteSyncResellerHub();
Result<site::Record> SiteFleetLink();

// The hooks; they only log their failures.
void siteEnrollAfterAuth();
void siteAfterResellerProvision(const std::string& hubURL, const std::string& slug, const std::string& displayName);
// Puts both hooks where sign-in and the hub connection call them.
void installSiteHooks();

// Starts the process's one fleet-link runner on the application's context
// the first time; later calls do nothing.
void ensureFleetLinkRunner();
// The runner, null until it started.
const fleetlink::Runner* fleetLinkRunner();

}  // namespace deck::app
