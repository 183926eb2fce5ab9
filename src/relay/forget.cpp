// What a deleted channel leaves behind in the routing state, taken away.
#include <algorithm>

#include "base/strings.h"
#include "relay/router.h"

namespace deck::relay {

Result<Router::ForgottenRefs> Router::ForgetEndpoint(std::string_view raw) {
  if (!store_) return Fail(std::string(kRouterNotReady));
  const std::string id(TrimSpace(raw));
  ForgottenRefs out;
  if (id.empty()) return out;

  std::vector<Rule> kept;
  for (const auto& r : Rules()) {
    if (r.PreferEndpointID == id || r.PauseEndpointID == id) {
      out.Rules.push_back(r);
    } else {
      kept.push_back(r);
    }
  }
  // The rules that stay were valid before; only the channel check would
  // stop them now, and their channels are unchanged.
  if (!out.Rules.empty()) {
    if (auto r = saveRulesFrom(kept, nullptr); !r) return Fail(r.error());
  }

  auto mapping = store_->GetToolMapping();
  if (!mapping) return Fail(mapping.error());
  ToolRelayMapping next;
  for (const auto& [tool, ch] : *mapping) {
    if (ch == id) {
      out.Tools.push_back(tool);
    } else {
      next.emplace(tool, ch);
    }
  }
  if (!out.Tools.empty()) {
    if (auto r = store_->SaveToolMapping(next); !r) return Fail(r.error());
  }

  RoutingSettings s = Settings();
  const auto before = s.Order.size();
  std::erase(s.Order, id);
  const bool weighted = s.Weights.erase(id) > 0;
  out.Ordered = weighted || s.Order.size() != before;
  if (out.Ordered) {
    if (auto r = SetSettings(s); !r) return Fail(r.error());
  }
  return out;
}

}  // namespace deck::relay
