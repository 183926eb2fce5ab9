#include "app/bindings.h"

namespace deck::app {

Result<void> RegisterAllBindings(bind::BindingTable& table) {
  if (auto r = RegisterSystemBindings(table); !r) return r;
  if (auto r = RegisterSettingsBindings(table); !r) return r;
  if (auto r = RegisterAuditBindings(table); !r) return r;
  if (auto r = RegisterDiagnosticsBindings(table); !r) return r;
  if (auto r = RegisterProviderBindings(table); !r) return r;
  if (auto r = RegisterConfigApplyBindings(table); !r) return r;
  if (auto r = RegisterSnapshotBindings(table); !r) return r;
  if (auto r = RegisterNetproxyBindings(table); !r) return r;
  if (auto r = RegisterConnectivityBindings(table); !r) return r;
  if (auto r = RegisterInternalBindings(table); !r) return r;
  if (auto r = RegisterAppRegistryBindings(table); !r) return r;
  if (auto r = RegisterLaunchBindings(table); !r) return r;
  if (auto r = RegisterConfigWatchBindings(table); !r) return r;
  if (auto r = RegisterRecoveryBindings(table); !r) return r;
  if (auto r = RegisterWriteTargetBindings(table); !r) return r;
  if (auto r = RegisterProviderImportBindings(table); !r) return r;
  if (auto r = RegisterModelCatalogBindings(table); !r) return r;
  if (auto r = RegisterToolRegistryBindings(table); !r) return r;
  if (auto r = RegisterToolManifestBindings(table); !r) return r;
  if (auto r = RegisterGatewayBindings(table); !r) return r;
  if (auto r = RegisterRelayBindings(table); !r) return r;
  if (auto r = RegisterEndpointSettingsBindings(table); !r) return r;
  if (auto r = RegisterBudgetBindings(table); !r) return r;
  if (auto r = RegisterPricingBindings(table); !r) return r;
  if (auto r = RegisterDLPBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
