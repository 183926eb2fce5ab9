#include "app/tools/register.h"

namespace deck::app {

Result<void> RegisterToolsBindings(bind::BindingTable& table) {
  if (auto r = RegisterAppRegistryBindings(table); !r) return r;
  if (auto r = RegisterLaunchBindings(table); !r) return r;
  if (auto r = RegisterToolRegistryBindings(table); !r) return r;
  if (auto r = RegisterToolManifestBindings(table); !r) return r;
  if (auto r = RegisterToolConnectBindings(table); !r) return r;
  if (auto r = RegisterRuntimeBindings(table); !r) return r;
  if (auto r = RegisterToolConfigBindings(table); !r) return r;
  if (auto r = RegisterMirrorBindings(table); !r) return r;
  if (auto r = RegisterQuarnBindings(table); !r) return r;
  if (auto r = RegisterToolOpsBindings(table); !r) return r;
  if (auto r = RegisterInstallRunBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
