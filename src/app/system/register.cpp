#include "app/system/register.h"

namespace deck::app {

Result<void> RegisterSystemBindings(bind::BindingTable& table) {
  if (auto r = RegisterSystemInfoBindings(table); !r) return r;
  if (auto r = RegisterSettingsBindings(table); !r) return r;
  if (auto r = RegisterAuditBindings(table); !r) return r;
  if (auto r = RegisterDiagnosticsBindings(table); !r) return r;
  if (auto r = RegisterNetproxyBindings(table); !r) return r;
  if (auto r = RegisterConnectivityBindings(table); !r) return r;
  if (auto r = RegisterInternalBindings(table); !r) return r;
  if (auto r = RegisterConfigSyncBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
