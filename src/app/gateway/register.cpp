#include "app/gateway/register.h"

namespace deck::app {

Result<void> RegisterGatewayBindings(bind::BindingTable& table) {
  if (auto r = RegisterGatewayServerBindings(table); !r) return r;
  if (auto r = RegisterGatewayTrialBindings(table); !r) return r;
  if (auto r = RegisterRelayBindings(table); !r) return r;
  if (auto r = RegisterEndpointSettingsBindings(table); !r) return r;
  if (auto r = RegisterBudgetBindings(table); !r) return r;
  if (auto r = RegisterPricingBindings(table); !r) return r;
  if (auto r = RegisterDLPBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
