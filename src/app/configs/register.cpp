#include "app/configs/register.h"

namespace deck::app {

Result<void> RegisterConfigsBindings(bind::BindingTable& table) {
  if (auto r = RegisterConfigApplyBindings(table); !r) return r;
  if (auto r = RegisterSnapshotBindings(table); !r) return r;
  if (auto r = RegisterConfigWatchBindings(table); !r) return r;
  if (auto r = RegisterRecoveryBindings(table); !r) return r;
  if (auto r = RegisterWriteTargetBindings(table); !r) return r;
  if (auto r = RegisterTypedConfigBindings(table); !r) return r;
  if (auto r = RegisterToolConfigV2Bindings(table); !r) return r;
  if (auto r = RegisterClawBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
