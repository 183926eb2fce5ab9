#include "app/updates/register.h"

namespace deck::app {

Result<void> RegisterUpdatesBindings(bind::BindingTable& table) {
  if (auto r = RegisterUpdateCenterBindings(table); !r) return r;
  if (auto r = RegisterSelfUpdateBindings(table); !r) return r;
  return RegisterUpgradeBindings(table);
}

}  // namespace deck::app
