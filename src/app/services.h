// The long-lived services of the program, built once at start in a fixed
// order. A service that fails to build stays empty and is reported as a
// warning; the features that need it then say they are unavailable. After
// construction the fields are only read, from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "analytics/analytics.h"
#include "appreg/appreg.h"
#include "assist/manager.h"
#include "assist/store.h"
#include "app/configs/original_config.h"
#include "app/gateway/billing_client.h"
#include "audit/audit.h"
#include "auth/session.h"
#include "budget/budget.h"
#include "config/store.h"
#include "configwatch/configwatch.h"
#include "conversation/index.h"
#include "db/db.h"
#include "dlp/scanner.h"
#include "docmgr/docmgr.h"
#include "gateway/server.h"
#include "installer/manager.h"
#include "mcp/mcp.h"
#include "obs/obs.h"
#include "metering/metering.h"
#include "modelcatalog/modelcatalog.h"
#include "modelcatalog/probe.h"
#include "preset/preset.h"
#include "promptlib/promptlib.h"
#include "provider/custom.h"
#include "proxy/proxy.h"
#include "relay/router.h"
#include "relay/store.h"
#include "provimport/provimport.h"
#include "snapshot/snapshot.h"
#include "updater/checker.h"
#include "updater/selfupdater.h"
#include "validator/validator.h"

namespace deck::orgsync {
class Store;
}  // namespace deck::orgsync
namespace deck::promoter {
class Service;
}  // namespace deck::promoter

namespace deck::app {

class memoryService;

struct Services {
  std::unique_ptr<config::Store> store;             // the named typed documents (configs/<tool>/<name>.json)
  validator::Validator validator;                   // checks of the typed documents; stateless
  std::unique_ptr<proxy::ProxyManager> proxyMgr;    // endpoint settings (proxy.json)
  std::unique_ptr<snapshot::Store> snapshotStr;     // per-tool copies of configuration files
  std::unique_ptr<analytics::Tracker> tracker;      // local usage log
  std::unique_ptr<relay::Store> relayStore;         // upstream channels and the tool mapping
  std::unique_ptr<metering::Store> meterStore;      // per-request usage records
  std::unique_ptr<promptlib::Store> promptStr;     // the user's saved prompts
  std::unique_ptr<mcp::Store> mcpStr;               // the user's saved MCP server presets
  std::shared_ptr<db::DB> database;                 // deck.db
  std::unique_ptr<agent::Store> agentStore;         // agent profiles; only beside the database
  std::unique_ptr<audit::Journal> auditJournal;     // operation records and undo
  std::unique_ptr<conversation::Index> conversationIndex;  // one summary row per transcript
  std::unique_ptr<provider::CustomStore> customProviderStore;  // user-defined providers
  std::unique_ptr<dlp::Scanner> dlpScanner;         // request-body scanner
  std::unique_ptr<modelcatalog::Manager> catalogMgr;  // cached model catalogue
  // Orders the channels of each routed request; holds the circuit breaker.
  // Built only over a channel store, and kept even when loading its rules failed.
  std::unique_ptr<relay::Router> relayRouter;
  std::shared_ptr<configwatch::Watcher> configWatcher;  // the process's drift watcher (also configwatch::current())
  std::unique_ptr<modelcatalog::Tester> modelTester;  // endpoint health and authenticity probes
  std::unique_ptr<budget::Guard> budgetGuard;      // token and money budgets of gateway requests
  bool runtimeLogOpen = false;                      // the runtime event journal accepts events
  std::unique_ptr<appreg::Registry> appRegistry;    // apps allowed to call the gateway, with their tokens
  std::unique_ptr<preset::UserPresetStore> userPresets;  // the user's own presets (presets/<type>/<id>.json)
  // The channel store as the provider import sees it; empty until an adapter
  // over the channel store is installed beside it.
  std::unique_ptr<provimport::RelaySink> importRelaySink;
  // The local model-API gateway; built only beside the app registry and the metering store.
  std::unique_ptr<gateway::Server> gatewaySrv;
  // The telemetry recorder, only when the settings enable it with an
  // endpoint; obsShutdown flushes it at program shutdown.
  std::shared_ptr<obs::Recorder> obsRecorder;
  obs::ShutdownFn obsShutdown;
  // The account billing client, present while the endpoint settings carry a
  // user token; replaced under its own lock when they are saved.
  billing::Holder billing;
  // The program's own update check, and the npm check of the coding tools.
  std::unique_ptr<updater::SelfUpdater> selfUpdater;
  std::unique_ptr<updater::NpmChecker> npmChecker;
  // The installer manager over the tools' installers; always built.
  std::unique_ptr<installer::Manager> instMgr;
  // The sign-in session (auth.enc); empty when its folder cannot be made.
  std::unique_ptr<auth::Session> authSession;
  // UpgradeTool of the tool version service (its install result, none when
  // it gave no outcome); unset while that service does not exist, and the
  // tools page then updates through the manager.
  std::function<Result<std::optional<installer::InstallResult>>(const std::string& tool)> upgradeTool;
  // AutoConfigureToolForGateway of the gateway hookup; unset until it is
  // built, and the guarded connect then answers "services not initialized".
  std::function<Result<ToolConfigResult>(const std::string& tool)> autoConfigureToolForGateway;
  // The assistant's task threads in deck.db (only when it opened), and the
  // live thread manager, empty until the assistant is started.
  std::shared_ptr<assist::Store> assistStore;
  std::shared_ptr<assist::Manager> assistMgr;
  // The tools' context files (reading and scanning); stateless.
  std::unique_ptr<docmgr::Manager> docMgr;
  // The organisation chart, created on first use under orgsyncMu (app/orgsync).
  std::mutex orgsyncMu;
  std::shared_ptr<orgsync::Store> orgsync;
  // The promoter view (affiliate code, referral figures, referrer binding),
  // built at start over promoter-cache.json.
  std::shared_ptr<promoter::Service> promoterSvc;
  // The personal memory service, set by the application object right after the container is built.
  std::shared_ptr<memoryService> memory;
};

// Points the installer hooks of the front-end methods at the manager;
// nullptr empties them.
void wireInstallerManager(installer::Manager* mgr);

inline constexpr std::chrono::seconds kConfigWatchInterval{20};

struct BuiltServices {
  std::unique_ptr<Services> services;  // never empty
  std::vector<std::string> warnings;   // in construction order, one sentence each
};

// Makes the metering store's records the guard's spend source unless it has
// one already; does nothing when either is missing.
void wirePricingBudget(budget::Guard* guard, metering::Store* store);

// Builds every service that can be built in data_dir; never stops early.
BuiltServices NewServices(std::string_view data_dir, std::string_view version);

// The container the front-end methods read: the running application's, or an
// empty one (command-line modes, the binding generator, tests).
Services& Core();
// Installs the container Core() answers with; empty restores the empty one.
void SetCore(Services* services);

}  // namespace deck::app
