#include "app/bindings.h"

#include "app/agents/register.h"
#include "app/compat/register.h"
#include "app/toolversions/register.h"
#include "app/claudetier/register.h"
#include "app/statusline/register.h"
#include "app/auth/register.h"
#include "app/balance/register.h"
#include "app/billing/register.h"
#include "app/configs/register.h"
#include "app/conversations/register.h"
#include "app/delivery/register.h"
#include "app/gateway/register.h"
#include "app/health/register.h"
#include "app/hooks/register.h"
#include "app/agenthooks/register.h"
#include "app/hookbridge/register.h"
#include "app/hookup/hookup.h"
#include "app/links/register.h"
#include "app/presets/register.h"
#include "app/profiles/register.h"
#include "app/providers/register.h"
#include "app/routines/register.h"
#include "app/shellmenu/register.h"
#include "app/system/register.h"
#include "app/tools/register.h"
#include "app/updates/register.h"
#include "app/verify/register.h"
#include "app/whitelabel/register.h"
#include "app/notify/register.h"
#include "app/insights/register.h"
#include "app/flow/register.h"
#include "app/board/register.h"
#include "app/handoff/register.h"
#include "app/projectmemory/register.h"
#include "app/desktop/register.h"
#include "app/assist/register.h"
#include "app/cistatus/register.h"
#include "app/contextfiles/register.h"

namespace deck::app {

Result<void> RegisterAllBindings(bind::BindingTable& table) {
  if (auto r = RegisterSystemBindings(table); !r) return r;
  if (auto r = RegisterProvidersBindings(table); !r) return r;
  if (auto r = RegisterConfigsBindings(table); !r) return r;
  if (auto r = RegisterToolsBindings(table); !r) return r;
  if (auto r = RegisterGatewayBindings(table); !r) return r;
  if (auto r = RegisterUpdatesBindings(table); !r) return r;
  if (auto r = RegisterLinksBindings(table); !r) return r;
  if (auto r = RegisterHooksBindings(table); !r) return r;
  if (auto r = RegisterAgentHooksBindings(table); !r) return r;
  if (auto r = RegisterHookBridgeBindings(table); !r) return r;
  if (auto r = RegisterConversationsBindings(table); !r) return r;
  if (auto r = RegisterVerifyBindings(table); !r) return r;
  if (auto r = RegisterRoutinesBindings(table); !r) return r;
  if (auto r = RegisterHookupBindings(table); !r) return r;
  if (auto r = RegisterCompatBindings(table); !r) return r;
  if (auto r = RegisterClaudeTierBindings(table); !r) return r;
  if (auto r = RegisterAuthBindings(table); !r) return r;
  if (auto r = RegisterProfilesBindings(table); !r) return r;
  if (auto r = RegisterHealthBindings(table); !r) return r;
  if (auto r = RegisterToolVersionsBindings(table); !r) return r;
  if (auto r = RegisterDeliveryBindings(table); !r) return r;
  if (auto r = RegisterWhiteLabelBindings(table); !r) return r;
  if (auto r = RegisterPresetsBindings(table); !r) return r;
  if (auto r = RegisterBalanceBindings(table); !r) return r;
  if (auto r = RegisterShellMenuBindings(table); !r) return r;
  if (auto r = RegisterNotifyBindings(table); !r) return r;
  if (auto r = RegisterBillingBindings(table); !r) return r;
  if (auto r = RegisterInsightsBindings(table); !r) return r;
  if (auto r = RegisterFlowBindings(table); !r) return r;
  if (auto r = RegisterAgentsBindings(table); !r) return r;
  if (auto r = RegisterBoardBindings(table); !r) return r;
  if (auto r = RegisterHandoffBindings(table); !r) return r;
  if (auto r = RegisterProjectMemoryBindings(table); !r) return r;
  if (auto r = RegisterStatusLineBindings(table); !r) return r;
  if (auto r = RegisterDesktopBindings(table); !r) return r;
  if (auto r = RegisterAssistBindings(table); !r) return r;
  if (auto r = RegisterCIStatusBindings(table); !r) return r;
  if (auto r = RegisterContextFilesBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
