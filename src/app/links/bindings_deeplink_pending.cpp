// The mailboxes of a cold start's links, emptied by the page once it has
// loaded: each answer is given once, then an empty map.
#include "app/links/register.h"

namespace deck::app {

namespace {

deeplink::Notice Taken(std::optional<deeplink::Notice> n) { return n ? std::move(*n) : deeplink::Notice{}; }

}  // namespace

Result<void> RegisterDeeplinkPendingBindings(bind::BindingTable& table) {
  if (auto r = table.Register("TakePendingDeeplinkImport",
                              [] { return Taken(deeplink::PendingValidImport().Take()); });
      !r) {
    return r;
  }
  if (auto r = table.Register("TakePendingDeeplinkImportError",
                              [] { return Taken(deeplink::PendingImportError().Take()); });
      !r) {
    return r;
  }
  return table.Register("TakePendingDeeplinkOpen", [] { return deeplink::TakePendingDeeplinkOpen(); });
}

}  // namespace deck::app
