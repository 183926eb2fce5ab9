// The promoter area: the user's affiliate code, share link, referral figures
// and earnings history for the page, and the referrer binding of a new
// account. The container builds the one promoter service at start-up over the
// hub billing client and the account platform of the signed-in user.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "promoter/promoter.h"

namespace deck::app {

Result<void> RegisterPromoterBindings(bind::BindingTable& table);

// The service over promoter-cache.json in dataDir, the container's hub
// billing client, and the platform's referral record and referrer functions
// of whoever is signed in when it is asked.
std::shared_ptr<promoter::Service> newPromoterService(std::string_view dataDir);

// Front-end methods, callable directly by tests.
Result<promoter::PromoterInfo> PromoterGetInfo();
Result<std::string> PromoterGetShareLink();
promoter::ReferrerStatus PromoterReferrerStatus();
Result<promoter::BindResult> PromoterBindReferrer(const std::string& code);
// The earnings changes, oldest first, for the page's chart.
std::vector<promoter::HistoryRecord> PromoterGetHistory();

}  // namespace deck::app
