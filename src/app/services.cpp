#include "app/services.h"

#include "app/app_audit_undo.h"

#include "app/claudetier/register.h"
#include "app/statusline/register.h"
#include "app/configs/app_recovery.h"
#include "app/flow/register.h"
#include "app/gateway/endpoint_settings.h"

#include <atomic>

#include "app/gateway/quick_setup.h"
#include "app/gateway/gateway_audit.h"
#include "app/gateway/relay_audit.h"
#include "app/neighbours.h"
#include "app/promoter/register.h"
#include "app/tools/tool_files.h"
#include "app/tools/toolconfig_access.h"
#include "appconfig/settings.h"
#include "appfiles/appfiles.h"
#include "gateway/auth.h"
#include "gateway/errors.h"
#include "base/files.h"
#include "base/fmt.h"
#include "configsync/configsync.h"
#include "configapply/applier.h"
#include "doctor/doctor.h"
#include "netproxy/netproxy.h"
#include "pricing/pricing.h"
#include "installer/binary.h"
#include "installer/portable.h"
#include "runtimelog/runtimelog.h"
#include "runtimepaths/runtimepaths.h"
#include "updater/scheduler.h"

namespace deck::app {

namespace {

// The provider import writes channels through this view of the channel
// store: an existing channel keeps every field the import does not carry.
class RelayStoreSink final : public provimport::RelaySink {
 public:
  explicit RelayStoreSink(relay::Store* store) : store_(store) {}

  deck::Result<std::vector<provimport::RelayChannel>> ListEndpoints() override {
    auto list = store_->ListEndpoints();
    if (!list) return Fail(list.error());
    std::vector<provimport::RelayChannel> out;
    for (const auto& e : *list) {
      out.push_back({e.ID, e.Name, e.Kind, e.URL, e.APIKey, e.ExtraKeys, e.Description, e.UpstreamProtocol});
    }
    return out;
  }

  deck::Result<void> SaveEndpoint(const provimport::RelayChannel& c) override {
    relay::RelayEndpoint e;
    if (auto list = store_->ListEndpoints()) {
      for (const auto& existing : *list) {
        if (existing.ID == c.ID) e = existing;
      }
    }
    e.ID = c.ID;
    e.Name = c.Name;
    e.Kind = c.Kind;
    e.URL = c.URL;
    e.APIKey = c.APIKey;
    e.ExtraKeys = c.ExtraKeys;
    e.Description = c.Description;
    e.UpstreamProtocol = c.UpstreamProtocol;
    return store_->SaveEndpoint(std::move(e));
  }

 private:
  relay::Store* store_;
};

std::atomic<Services*> g_core{nullptr};

void Warn(std::vector<std::string>& warnings, std::string_view prefix, const Error& err) {
  warnings.push_back(Sprintf("%s: %s", prefix, err.message()));
}

}  // namespace

void wirePricingBudget(budget::Guard* guard, metering::Store* store) {
  if (guard == nullptr || store == nullptr || guard->HasSpendSource()) return;
  guard->SetSpendSource([store](const Time& dayStart) {
    std::vector<budget::SpendBucket> out;
    for (const auto& [key, t] : store->TotalsOf(metering::DateKey(dayStart.Local())).priced) {
      out.push_back(budget::SpendBucket{.Model = t.model,
                                        .Channel = t.channel,
                                        .Requests = t.requests,
                                        .TokensIn = t.in,
                                        .TokensOut = t.out,
                                        .CacheCreate = t.cache_create,
                                        .CacheRead = t.cache_read});
    }
    return out;
  });
}

Services& Core() {
  static Services empty;
  Services* s = g_core.load(std::memory_order_acquire);
  return s ? *s : empty;
}

void SetCore(Services* services) { g_core.store(services, std::memory_order_release); }

BuiltServices NewServices(std::string_view data_dir, std::string_view version) {
  BuiltServices out;
  out.services = std::make_unique<Services>();
  Services& s = *out.services;
  auto& warnings = out.warnings;

  // The named-configuration store comes first of all services.
  if (auto store = config::NewStoreAt(JoinPath(data_dir, "configs"))) {
    s.store = std::move(*store);
  } else {
    Warn(warnings, "config store", store.error());
  }

  // Endpoint settings, and with them the process-wide upstream network
  // proxy, before anything else can make a request.
  proxy::ProxyManagerOptions proxy_opts;
  proxy_opts.configPath = JoinPath(JoinPath(data_dir, "configs"), "proxy.json");
  if (auto mgr = proxy::NewProxyManager(std::move(proxy_opts))) {
    s.proxyMgr = std::move(*mgr);
    for (auto& w : s.proxyMgr->LoadWarnings()) warnings.push_back(std::move(w));
    if (auto up = s.proxyMgr->GetSettings().UpstreamProxy) {
      if (auto r = netproxy::Apply(*up); !r) Warn(warnings, "upstream proxy", r.error());
    }
  } else {
    Warn(warnings, "proxy manager", mgr.error());
  }

  // Snapshot store.
  if (auto snapshots = snapshot::NewStoreAt(JoinPath(data_dir, snapshot::kDirName))) {
    s.snapshotStr = std::make_unique<snapshot::Store>(std::move(*snapshots));
  } else {
    Warn(warnings, "snapshot store", snapshots.error());
  }

  // The user's saved prompts; the configuration reset clears them through the store.
  if (auto prompts = promptlib::NewStore(std::string(data_dir))) {
    s.promptStr = std::make_unique<promptlib::Store>(std::move(*prompts));
  } else {
    Warn(warnings, "prompt store", prompts.error());
  }
  GuardHooks().clearAllUserPrompts = []() -> Result<int> {
    const promptlib::Store* store = Core().promptStr.get();
    if (store == nullptr) return Fail("prompt store not initialized");
    return store->ClearAllUser();
  };

  // The user's saved MCP server presets.
  if (auto mcps = mcp::NewStore(std::string(data_dir))) {
    s.mcpStr = std::make_unique<mcp::Store>(std::move(*mcps));
  } else {
    Warn(warnings, "mcp store", mcps.error());
  }

  // Usage analytics tracker.
  if (auto tracker = analytics::NewTracker(data_dir)) {
    s.tracker = std::move(*tracker);
  } else {
    Warn(warnings, "analytics tracker", tracker.error());
  }

  // The user's price rules.
  if (auto r = pricing::InitFromDir(std::string(data_dir)); !r) Warn(warnings, "pricing rules", r.error());

  // The user's upstream channels; what the store found while loading is told as it stands.
  if (auto store = relay::NewStore(data_dir)) {
    s.relayStore = std::move(*store);
    for (auto& w : s.relayStore->LoadWarnings()) warnings.push_back(std::move(w));
    s.importRelaySink = std::make_unique<RelayStoreSink>(s.relayStore.get());
  } else {
    Warn(warnings, "relay store", store.error());
  }

  // App registry: always usable; a load error is told and the registry kept.
  {
    auto opened = appreg::NewRegistry(data_dir);
    s.appRegistry = std::move(opened.registry);
    if (opened.error) Warn(warnings, "app registry", *opened.error);
    // The recovery notices tell the user what was lost with the damaged file.
    setAppRegistryLoadError(opened.error);
  }

  // The user's own presets; building touches no file.
  s.userPresets = preset::NewUserPresetStore(std::string(data_dir));

  // Metering store.
  if (auto store = metering::NewStore(std::string(data_dir))) {
    s.meterStore = std::move(*store);
  } else {
    Warn(warnings, "metering store", store.error());
  }

  // The shared database; what it found while opening (no full-text search,
  // a schema newer than this program) is told as it stands.
  if (auto database = db::Open(data_dir)) {
    s.database = std::move(*database);
    for (const auto& w : s.database->Warnings()) warnings.push_back(w);
    s.agentStore = std::make_unique<agent::Store>(s.database);
    s.assistStore = std::make_shared<assist::Store>(s.database);
  } else {
    Warn(warnings, "database", database.error());
  }

  // Audit journal.
  if (auto journal = audit::NewJournal(data_dir)) {
    s.auditJournal = std::move(*journal);
    // Every handler before the first entry, so each is reversible from the start.
    registerAuditUndoHandlers(s.auditJournal.get());
  } else {
    Warn(warnings, "audit journal", journal.error());
  }

  // The conversation index over the tools' transcripts; the start-up rebuild fills it.
  if (auto index = conversation::NewIndex(data_dir)) {
    s.conversationIndex = std::move(*index);
  } else {
    Warn(warnings, "conversation index", index.error());
  }

  // The user's own providers; what the store found while loading is told as it stands.
  if (auto store = provider::NewCustomStore(data_dir)) {
    s.customProviderStore = std::move(*store);
    for (auto& w : s.customProviderStore->LoadWarnings()) warnings.push_back(std::move(w));
  } else {
    Warn(warnings, "custom provider store", store.error());
  }

  // DLP scanner with the user's policy file; without it, the built-in policy.
  if (auto scanner = dlp::NewScannerWithStore(JoinPath(data_dir, dlp::kPolicyFileName))) {
    s.dlpScanner = std::move(*scanner);
  } else {
    Warn(warnings, "dlp policy store", scanner.error());
    s.dlpScanner = dlp::NewScanner();
  }

  // Model catalogue, cached in the data folder.
  s.catalogMgr = std::make_unique<modelcatalog::Manager>(std::string(data_dir));

  // Channel router over the channel store, with a breaker that rests a
  // channel after 3 failures, 30 s at first.
  if (s.relayStore) {
    auto breaker = std::make_shared<relay::CircuitBreaker>(3, std::chrono::seconds(30));
    auto built = relay::NewRouter(data_dir, s.relayStore.get(), std::move(breaker));
    s.relayRouter = std::move(built.router);
    if (built.error) Warn(warnings, "relay router", *built.error);
  }

  // Model tester: ten endpoints at a time, five seconds each.
  s.modelTester = std::make_unique<modelcatalog::Tester>();
  s.modelTester->Workers = 10;
  s.modelTester->Timeout = std::chrono::seconds(5);

  // Budget guard on budget.json, counting today's tokens from the metering
  // store and pricing its records for the money walls. It belongs to the
  // gateway: without the metering store there is nothing to guard.
  if (s.meterStore) {
    metering::Store* store = s.meterStore.get();
    auto guard = budget::New(
        std::string(data_dir) + "/" + std::string(budget::kFileName), [store] { return store->TodaySummary(); },
        [&warnings](const std::string& text) { warnings.push_back(text); });
    if (guard) {
      s.budgetGuard = std::move(*guard);
      wirePricingBudget(s.budgetGuard.get(), store);
    } else {
      Warn(warnings, "budget guard init failed", guard.error());
    }
  }

  // The gateway server. Its request roads, budget guard, channel router, DLP
  // screening and observability recorder are installed by their own
  // packages. The balance route reads the hub account's quota through the
  // container's billing client.
  if (s.appRegistry && s.meterStore) {
    s.gatewaySrv = gateway::Server::NewServer(data_dir, s.appRegistry.get(), s.meterStore.get());
    if (const auto& w = s.gatewaySrv->LoadWarning()) warnings.push_back(*w);
    // Client authentication: where the token is found and how a refusal is
    // written in each dialect.
    s.gatewaySrv->SetAuthHooks(gateway::AuthHooks{
        .extractClientToken = gateway::extractClientToken,
        .isGeminiPath = gateway::isGeminiPath,
        .writeOpenAIError = gateway::writeOpenAIError,
        .writeGeminiError = gateway::writeGeminiError,
        .generateRequestID = gateway::generateRequestID,
    });
    s.gatewaySrv->SetRoadHandlers(gateway::DefaultRoads(*s.gatewaySrv));
    s.gatewaySrv->SetBalanceProvider([](const gateway::CallContext& call) -> Result<nlohmann::ordered_json> {
      // Without a client (nobody signed in, no token) there is no billing to ask.
      auto client = ensureBillingClient();
      if (!client) return Fail(Errorf("%w: %v", gateway::ErrBalanceUnavailable(), client.error()));
      auto summary = (*client)->GetQuotaSummary(Context(call.stop, call.deadline));
      if (!summary) return Fail(summary.error());
      return bind::detail::Encode(*summary);
    });
    // What every request road consults before forwarding: the budget wall
    // and the DLP screening of request bodies, whose decisions are audited.
    s.gatewaySrv->SetBudgetGuard(s.budgetGuard.get());
    if (s.dlpScanner) s.gatewaySrv->dlpScreen().SetDLPScanner(s.dlpScanner.get());
    if (s.auditJournal) s.gatewaySrv->dlpScreen().SetDLPAuditFn(gateway::NewDLPAuditFn(s.auditJournal.get()));
    // The channel router: the request roads ask it for each request's chain
    // and the fallback chain gates and reports every attempt through it.
    if (s.relayRouter) {
      s.gatewaySrv->SetRelayRouter(gateway::AdaptRelayRouter(s.relayRouter.get()));
      s.gatewaySrv->fallbackChain().BindRouter(gateway::AdaptChainRouter(s.relayRouter.get()));
    }
  }

  // The activity meter, fed by the gateway's request signals and (from
  // start-up) the transcript turns; and the context-overhead collector over
  // the gateway's request bodies, one sample per tool per second.
  newFlowServices(data_dir, s.gatewaySrv.get());

  // Telemetry of gateway requests, when the settings ask for it; a change of
  // the settings takes effect at the next start.
  if (auto settings = appconfig::LoadAppSettings();
      settings && settings->observability.enabled && !settings->observability.endpoint.empty()) {
    const auto& ob = settings->observability;
    if (auto built = obs::New("kavra-deck", version, ob.endpoint, ob.headers)) {
      s.obsRecorder = built->recorder;
      s.obsShutdown = built->shutdown;
      if (s.gatewaySrv) s.gatewaySrv->SetObserver(s.obsRecorder);
    } else {
      Warn(warnings, "observability init failed", built.error());
    }
  }

  // Reading and writing the tools' main files (snapshots, restores, the page's file view).
  UseKnownToolConfigFiles();

  // Configuration drift watcher over the tools' main files. The program's own
  // writes (change plans and their reverts, the tool configuration writer,
  // section writes of the agents' settings) are announced to it, so only
  // outside edits are reported.
  if (auto watcher = configwatch::Init(AllConfigPaths(), data_dir, kConfigWatchInterval)) {
    s.configWatcher = *watcher;
    configapply::PackageHooks().on_write = [](std::string_view path) { configwatch::MarkOwnWrite(path); };
    configapply::PackageHooks().on_delete = [](std::string_view path) { configwatch::MarkOwnWrite(path); };
    toolconfig::SetOnConfigWritten([](const std::string&, const std::string& path) { configwatch::MarkOwnWrite(path); });
    appfiles::SetOwnWriteHook([](const std::string& path, std::string_view) { configwatch::MarkOwnWrite(path); });
    configsync::OnWritten = [](const std::string& path) { configwatch::MarkOwnWrite(path); };
  } else {
    Warn(warnings, "config watch", watcher.error());
  }

  // Runtime event log.
  if (auto r = runtimelog::Init(data_dir); r) {
    s.runtimeLogOpen = true;
    if (s.gatewaySrv) {
      gateway::Server* gw = s.gatewaySrv.get();
      gw->SetLifecycleHook([gw](std::string_view kind, std::string_view detail) {
        auto st = gw->Status();
        runtimelog::Record(kind, detail, st.Port, st.Uptime);
      });
    }
  } else {
    Warn(warnings, "runtime log", r.error());
  }

  // Update checks: the program's releases (the hub of the endpoint settings
  // first, then the public release repository) and the tools' npm packages;
  // then the process's update scheduler and history in the data folder.
  s.selfUpdater = std::make_unique<updater::SelfUpdater>(
      std::make_unique<updater::GitHubChecker>(std::string(updater::ReleaseOwner()), std::string(updater::ReleaseRepo())),
      std::string(version));
  if (proxy::ProxyManager* mgr = s.proxyMgr.get()) {
    s.selfUpdater->EnableHubMirror([mgr] { return mgr->GetSettings().APIEndpoint; });
  }
  s.npmChecker = std::make_unique<updater::NpmChecker>();
  updater::InitStd(data_dir);

  // The installer manager, and the download settings it works with.
  s.instMgr = installer::NewManager();
  if (auto settings = appconfig::LoadAppSettings()) {
    runtimepaths::SetNpmRegistry(settings->npmRegistry);
    installer::SetNodeDistBaseURL(settings->nodeDistMirror);
    installer::SetManifestOnly(settings->manifestOnlyInstalls);
  }
  wireInstallerManager(s.instMgr.get());

  // The context-file reader answers the configuration page's two reads. The
  // hooks look the manager up at each call, so they never outlive it.
  s.docMgr = std::make_unique<docmgr::Manager>();
  GuardHooks().getContextFile = [](const std::string& tool, const std::string& scope,
                                   const std::string& project_dir) -> Result<nlohmann::ordered_json> {
    const docmgr::Manager* mgr = Core().docMgr.get();
    if (mgr == nullptr) return Fail("context file manager not available");
    // Without a project folder the page's "user" means the user's own file.
    auto f = mgr->GetContextFile(tool, scope == "user" && project_dir.empty() ? "global" : scope, project_dir);
    if (!f) return Fail(f.error());
    f->Scope = scope;
    return docmgr::ContextFileToJSON(*f);
  };
  GuardHooks().scanProjectDir = [](const std::string& dir) -> Result<nlohmann::ordered_json> {
    const docmgr::Manager* mgr = Core().docMgr.get();
    if (mgr == nullptr) return Fail("context file manager not available");
    auto list = mgr->ScanProjectDir(dir);
    if (!list) return Fail(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : *list) out.push_back(docmgr::ContextFileToJSON(f));
    return out;
  };

  // The sign-in session; a file it cannot read is kept and reported by the session itself.
  if (auto session = auth::Session::NewSession()) {
    s.authSession = std::move(*session);
    auth::Session* sess = s.authSession.get();
    Neighbours n = GetNeighbours();
    n.authState = [sess] {
      auth::AuthState st = sess->GetAuthState();
      return AuthStateView{st.IsLoggedIn, st.HasGatewayToken};
    };
    SetNeighbours(std::move(n));
  } else {
    Warn(warnings, "auth session", session.error());
  }

  s.promoterSvc = newPromoterService(data_dir);

  return out;
}

namespace {
// The doctor's reinstall fixes and its installed-tools check reach the
// manager through these; without a manager they stay unset.
void wireDoctorInstaller(installer::Manager* mgr) {
  if (!mgr) {
    doctor::InstallerManager = {};
    doctor::DetectInstalledTools = nullptr;
    return;
  }
  doctor::InstallerManager.installTool = [mgr](const Context& ctx,
                                               const std::string& id) -> Result<doctor::InstallOutcome> {
    auto r = mgr->InstallTool(ctx, id);
    if (!r) return std::unexpected(r.error());
    return doctor::InstallOutcome{r->Success, r->Message};
  };
  doctor::InstallerManager.ensureRuntime = [mgr](const Context& ctx,
                                                 const std::string& id) -> Result<doctor::InstallOutcome> {
    auto r = mgr->InstallDependency(ctx, id);
    return doctor::InstallOutcome{r.Success, r.Message};
  };
  doctor::DetectInstalledTools = [mgr](const Context& ctx) {
    std::map<std::string, doctor::InstalledTool> out;
    for (const auto& [id, st] : mgr->DetectAll(ctx)) out[id] = {st.Installed, st.UpdateAvailable, st.Path};
    return out;
  };
}
}  // namespace

void wireInstallerManager(installer::Manager* mgr) {
  wireDoctorInstaller(mgr);
  InstallerHooks& h = Installers();
  if (!mgr) {
    h.detectAll = nullptr;
    h.configureTool = nullptr;
    h.configureAllModels = nullptr;
    h.setManifestOnly = nullptr;
    h.setNodeDistBaseURL = nullptr;
    h.setBunDistBaseURL = nullptr;
    return;
  }
  h.detectAll = [mgr]() -> Result<std::map<std::string, ToolStatus>> {
    std::map<std::string, ToolStatus> out;
    for (const auto& [id, st] : mgr->DetectAll(deck::Context())) {
      out[id] = ToolStatus{st.Name, st.Installed, st.Version, st.LatestVersion, st.UpdateAvailable, st.Path};
    }
    return out;
  };
  h.configureTool = [mgr](const std::string& tool, const std::string& base, const std::string& key) {
    return mgr->ConfigureTool(deck::Context(), tool, base, key);
  };
  h.configureAllModels = [mgr](const std::string& model, const std::map<std::string, std::string>& per_tool) {
    std::map<std::string, std::string> out;
    for (const auto& [tool, err] : mgr->ConfigureAllModels(deck::Context(), model, per_tool)) out[tool] = err.message();
    return out;
  };
  h.setManifestOnly = [](bool on) { installer::SetManifestOnly(on); };
  h.setNodeDistBaseURL = [](const std::string& url) { installer::SetNodeDistBaseURL(url); };
  h.setBunDistBaseURL = [](const std::string& url) { installer::SetBunDistBaseURL(url); };
}

}  // namespace deck::app
