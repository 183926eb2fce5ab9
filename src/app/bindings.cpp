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
#include "app/localstack/register.h"
#include "app/sysprofile/register.h"
#include "app/hooks/register.h"
#include "app/agenthooks/register.h"
#include "app/hookbridge/register.h"
#include "app/hookup/hookup.h"
#include "app/links/register.h"
#include "app/mcp/register.h"
#include "app/memory/register.h"
#include "app/library/register.h"
#include "app/plugins/register.h"
#include "app/pluginstudio/register.h"
#include "app/presets/register.h"
#include "app/profiles/register.h"
#include "app/providers/register.h"
#include "app/routines/register.h"
#include "app/shellmenu/register.h"
#include "app/skills/register.h"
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
#include "app/workstation/register.h"
#include "app/desktop/register.h"
#include "app/doctor/register.h"
#include "app/diskkeeper/register.h"
#include "app/downloads/register.h"
#include "app/starterpacks/register.h"
#include "app/presence/register.h"
#include "app/topology/register.h"
#include "app/siblings/register.h"
#include "app/repoaudit/register.h"
#include "app/packaging/register.h"
#include "app/zindel/register.h"
#include "app/environment/register.h"
#include "app/environment/wsl.h"
#include "app/assist/register.h"
#include "app/cistatus/register.h"
#include "app/contextfiles/register.h"
#include "app/hub/register.h"
#include "app/teamengine/register.h"
#include "app/teampack/register.h"
#include "app/shareback/register.h"
#include "app/bundles/register.h"
#include "app/resellerpack/register.h"
#include "app/orgsync/register.h"
#include "app/remote/register.h"
#include "app/promoter/register.h"
#include "app/processes/register.h"
#include "app/proxyclients/register.h"
#include "app/site/register.h"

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
  if (auto r = RegisterLocalStackBindings(table); !r) return r;
  if (auto r = RegisterSysProfileBindings(table); !r) return r;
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
  if (auto r = RegisterWorkstationBindings(table); !r) return r;
  if (auto r = RegisterMemoryBindings(table); !r) return r;
  if (auto r = RegisterStatusLineBindings(table); !r) return r;
  if (auto r = RegisterDesktopBindings(table); !r) return r;
  if (auto r = RegisterEnvironmentBindings(table); !r) return r;
  if (auto r = RegisterDoctorBindings(table); !r) return r;
  if (auto r = RegisterDiskKeeperBindings(table); !r) return r;
  if (auto r = RegisterDownloadBindings(table); !r) return r;
  if (auto r = RegisterStarterPackBindings(table); !r) return r;
  if (auto r = RegisterPresenceBindings(table); !r) return r;
  if (auto r = RegisterTopologyBindings(table); !r) return r;
  if (auto r = RegisterSiblingsBindings(table); !r) return r;
  if (auto r = RegisterRepoAuditBindings(table); !r) return r;
  if (auto r = RegisterPackagingBindings(table); !r) return r;
  if (auto r = RegisterZindelBindings(table); !r) return r;
  if (auto r = RegisterWSLBindings(table); !r) return r;
  if (auto r = RegisterAssistBindings(table); !r) return r;
  if (auto r = RegisterCIStatusBindings(table); !r) return r;
  if (auto r = RegisterContextFilesBindings(table); !r) return r;
  if (auto r = RegisterPluginsBindings(table); !r) return r;
  if (auto r = RegisterPluginStudioBindings(table); !r) return r;
  if (auto r = RegisterSkillsBindings(table); !r) return r;
  if (auto r = RegisterMcpBindings(table); !r) return r;
  if (auto r = RegisterLibraryBindings(table); !r) return r;
  if (auto r = RegisterHubBindings(table); !r) return r;
  if (auto r = RegisterTeamEngineBindings(table); !r) return r;
  if (auto r = RegisterTeamPackBindings(table); !r) return r;
  if (auto r = RegisterShareBackBindings(table); !r) return r;
  if (auto r = RegisterBundleBindings(table); !r) return r;
  if (auto r = RegisterResellerPackBindings(table); !r) return r;
  if (auto r = RegisterOrgSyncBindings(table); !r) return r;
  if (auto r = RegisterRemoteBindings(table); !r) return r;
  if (auto r = RegisterSiteBindings(table); !r) return r;
  if (auto r = RegisterPromoterBindings(table); !r) return r;
  if (auto r = RegisterProcessesBindings(table); !r) return r;
  if (auto r = RegisterProxyClientsBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
