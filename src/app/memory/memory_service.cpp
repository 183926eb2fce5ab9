#include "app/memory/memory_service.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/original_config.h"
#include "appconfig/mode.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "recallo/ctxhook/cache.h"
#include "recallo/sidecar/config.h"
#include "recallo/sidecar/download.h"
#include "recallo/sidecar/files.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace sc = recallo::sidecar;
namespace ms = recallo::memsync;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

namespace {

class sidecarManager final : public memoryManager {
 public:
  explicit sidecarManager(std::shared_ptr<sc::Manager> m) : m_(std::move(m)) {}
  void ClearStalePort() override { m_->ClearStalePort(); }
  Result<std::shared_ptr<const recallo::Client>> Client() override { return m_->Client(); }
  Result<void> Install(const Context& ctx) override { return m_->Install(ctx); }
  bool NeedsInstall() override { return m_->NeedsInstall(); }
  sc::ReconcileResult Reconcile(const Context& ctx) override { return m_->Reconcile(ctx); }
  Result<void> Start(const Context& ctx) override { return m_->Start(ctx); }
  sc::Status Status() override { return m_->Status(); }
  void Stop() override { m_->Stop(); }

 private:
  std::shared_ptr<sc::Manager> m_;
};

bool isInstallError(const Error& err) {
  for (const Error* e : {&sc::ErrInstallBusy(), &sc::ErrStartingOrRunning(), &sc::ErrNoDownloader(),
                         &sc::ErrIntegrity(), &sc::ErrNoPlatformBuild(), &sc::ErrNotPublished()}) {
    if (err.Is(*e)) return true;
  }
  return false;
}

// A failed start told by the state the supervisor was left in.
Error startError(memoryManager& mgr, const Error& err) {
  const std::string state = mgr.Status().State;
  if (state.empty() || state == sc::state::kRunning || state == sc::state::kStopped) return err;
  return newMemoryError(state, err.message(), err);
}

std::map<std::string, bool> asMap(const std::unordered_map<std::string, bool>& set) { return {set.begin(), set.end()}; }

}  // namespace

std::shared_ptr<memoryManager> managerOf(std::shared_ptr<sc::Manager> m) {
  return std::make_shared<sidecarManager>(std::move(m));
}

Error installError(const Error& err) {
  if (err.As<memoryError>() != nullptr) return err;
  return newMemoryError(sc::InstallErrorCode(err), err.message(), err);
}

bool memoryLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == appconfig::ModeEndUser.String();
}

namespace {

memoryDeps withDefaults(memoryDeps d) {
  // In the data folder, not the memory data folder.
  if (!d.PrefsPath) d.PrefsPath = [] { return JoinPath(datadir::AppDataBaseDir(), "memory-prefs.json"); };
  if (!d.Emit) d.Emit = [](std::string_view, const J&) {};
  return d;
}

}  // namespace

memoryService::memoryService(memoryDeps deps, std::shared_ptr<memoryManager> mgr)
    : deps_(withDefaults(std::move(deps))),
      mgr_(std::move(mgr)),
      prefs_(deps_.PrefsPath),
      self_(std::make_shared<ms::SelfSessions>(JoinPath(deps_.DataDir, "self-sessions.json"))),
      assistReg_(std::make_shared<ms::SelfSessions>(JoinPath(deps_.DataDir, "assist-sessions.json"))),
      denied_(std::make_shared<ms::SelfSessions>(JoinPath(deps_.DataDir, "deleted-sessions.json"))) {}

std::shared_ptr<memoryService> newMemoryService(memoryDeps deps, std::shared_ptr<memoryManager> mgr) {
  return std::make_shared<memoryService>(std::move(deps), std::move(mgr));
}

void memoryService::go(std::string name, TaskFunc fn) {
  if (deps_.Go) {
    deps_.Go(std::move(name), std::move(fn));
    return;
  }
  std::thread([name = std::move(name), fn = std::move(fn)] {
    App::SafeGo(name, [&] { fn(std::stop_token()); });
  }).detach();
}

void memoryService::log(const std::string& line) {
  if (deps_.Log) {
    deps_.Log(line);
  } else {
    applog::Print(line);
  }
}

void memoryService::emitStatus(const sc::Status& st) { deps_.Emit("memory:status", sc::ToJSON(st)); }

Error memoryService::wrapErr(const Error& err) {
  if (const memoryError* me = err.As<memoryError>()) {
    if (err.message() == me->Error()) return err;
    return newMemoryError(me->code, me->msg, err);
  }
  if (err.Is(ms::ErrRegistryUnreadable())) return newMemoryError("registry_unreadable", err.message(), err);
  if (isInstallError(err)) return installError(err);
  if (const recallo::APIError* api = err.As<recallo::APIError>()) {
    std::string code = api->Reason.empty() ? Sprintf("http_%d", api->Status) : api->Reason;
    std::string msg = api->Message.empty() ? Sprintf("HTTP %d", api->Status) : api->Message;
    return newMemoryError(std::move(code), std::move(msg), err);
  }
  if (err.Is(sc::ErrNotRunning()) && mgr_) {
    const sc::Status st = mgr_->Status();
    return newMemoryError(st.State, st.Error.empty() ? err.message() : st.Error, err);
  }
  return err;
}

Result<std::shared_ptr<const recallo::Client>> memoryService::client() {
  if (!mgr_) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
  auto c = mgr_->Client();
  if (!c) return Fail(wrapErr(c.error()));
  return c;
}

Result<memoryService::coreParts> memoryService::core() {
  std::lock_guard lock(coreMu_);
  if (syncer_) return coreParts{syncer_, self_, trigger_};
  ms::Options so;
  so.DataDir = deps_.DataDir;
  so.API = [this]() -> Result<std::shared_ptr<ms::API>> {
    auto c = client();
    if (!c) return Fail(c.error());
    return ms::ClientAPI(*c);
  };
  so.Sources = [this] {
    auto p = prefs_.Load();
    if (!p) return ms::Sources{};
    return ms::Sources{p->SyncGemini, p->SyncCodex};
  };
  // A damaged preferences file stops the sync rather than syncing without the exclusions.
  so.Exclusions = [this]() -> Result<ms::Exclusions> {
    auto p = prefs_.Load();
    if (!p) return Fail(p.error());
    return ms::Exclusions{p->ExcludedProjects, p->IncludeAssistThreads};
  };
  so.Self = self_;
  so.Assist = assistReg_;
  so.AssistSessions = [this] { return assistSessions(); };
  so.Denied = denied_;
  so.OwnCwds = deps_.OwnCwds;
  so.OnDeleted = [this](const std::string&) {
    if (afterMutation) afterMutation();
  };
  if (deps_.Files) so.Files = deps_.Files;
  auto built = ms::NewSyncer(std::move(so));
  if (!built) return Fail(built.error());
  std::shared_ptr<ms::Syncer> syncer = std::move(*built);

  ms::TriggerOptions to;
  to.Status = [this](const Context& ctx) -> Result<recallo::PersonalStatus> {
    if (!mgr_) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
    if (auto r = mgr_->Reconcile(ctx); r.Err) log(Sprintf("memory: reconcile sidecar: %v", *r.Err));
    auto c = mgr_->Client();
    if (!c) return Fail(c.error());
    return (*c)->Status(ctx);
  };
  to.Sync = [syncer](const Context& ctx) { return syncer->SyncOnce(ctx); };
  to.Synthesize = [this](const Context& ctx) -> Result<void> {
    auto c = client();
    if (!c) return Fail(c.error());
    if (auto r = (*c)->Synthesize(ctx, false); !r) return Fail(r.error());
    return {};
  };
  to.LatestChange = [syncer] { return syncer->LatestChange(); };
  to.BudgetSoft = deps_.BudgetSoft;
  to.OnError = [this](std::string_view stage, const Error& err) { log(Sprintf("memory: %s: %v", stage, err)); };
  to.Locked = memoryLocked;
  syncer_ = syncer;
  trigger_ = ms::NewTrigger(std::move(to));
  return coreParts{syncer_, self_, trigger_};
}

void memoryService::kick() {
  if (auto c = core()) c->trigger->Kick();
}

void memoryService::onSidecarStatus(const sc::Status& st) {
  emitStatus(st);
  if (st.State != sc::state::kRunning) return;
  kick();
  // The hook entry follows the server's "generate" each time it is up.
  auto self = shared_from_this();
  go("memory-hook-reconcile", [self](std::stop_token) { self->reconcileContextHook(); });
}

void memoryService::startAtLaunch(const Context& ctx) {
  if (memoryLocked()) return;
  auto self = shared_from_this();
  go("memory-clear-stale-port", [self](std::stop_token) {
    if (self->mgr_) self->mgr_->ClearStalePort();
  });
  auto parts = core();
  if (!parts) {
    log(Sprintf("memory: init: %v", parts.error()));
    return;
  }
  {
    std::lock_guard lock(runMu_);
    if (!cancel_) {
      // The loop lives until shutdown, not as long as the start-up context.
      auto src = std::make_shared<std::stop_source>();
      cancel_ = [src] { src->request_stop(); };
      go("memory-trigger", [self, trigger = parts->trigger, src](std::stop_token app) {
        std::stop_callback ended(app, [src] { src->request_stop(); });
        trigger->Run(Context(src->get_token()));
      });
    }
  }
  auto prefs = prefs_.Load();
  if (!prefs) {
    log(Sprintf("memory: not auto-starting the sidecar: %v", prefs.error()));
    return;
  }
  if (!prefs->AutoStart || !mgr_) return;
  auto bin = Getenv("KAVRA_RECALLO_BIN");
  if (prefs->ManagedSidecar && mgr_->NeedsInstall() && (!bin || bin->empty())) {
    go("memory-sidecar-install", [self, ctx](std::stop_token) {
      if (auto r = self->installAndStart(ctx.WithTimeout(20min)); !r) {
        self->log(Sprintf("memory: auto-install sidecar: %v", r.error()));
      }
    });
    return;
  }
  go("memory-sidecar-start", [self, ctx](std::stop_token) {
    if (auto r = self->mgr_->Start(ctx.WithTimeout(60s)); !r) {
      self->log(Sprintf("memory: auto-start sidecar: %v", r.error()));
    }
  });
}

Result<void> memoryService::start(const Context& ctx) {
  if (auto r = prefs_.Update([](MemoryPrefs& p) { p.AutoStart = true; }); !r) return Fail(r.error());
  if (auto c = core(); !c) return Fail(c.error());
  if (!mgr_) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
  if (auto r = mgr_->Start(ctx.WithTimeout(60s)); !r) {
    if (r.error().Is(sc::ErrInstallBusy())) return Fail(installError(r.error()));
    return Fail(startError(*mgr_, r.error()));
  }
  kick();
  return {};
}

Result<void> memoryService::installAndStart(const Context& ctx) {
  if (!mgr_) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
  if (auto r = mgr_->Install(ctx); !r) return Fail(installError(r.error()));
  return start(ctx);
}

Result<void> memoryService::stop() {
  if (auto r = prefs_.Update([](MemoryPrefs& p) { p.AutoStart = false; }); !r) return Fail(r.error());
  if (mgr_) mgr_->Stop();
  return {};
}

void memoryService::shutdown() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(runMu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  // The preferences stay: the server starts again at the next launch.
  if (mgr_) mgr_->Stop();
}

Result<std::map<std::string, bool>> memoryService::assistSessions() {
  if (!deps_.AssistSessions) return std::map<std::string, bool>{};
  auto ids = deps_.AssistSessions();
  if (!ids) return Fail(ids.error());
  if (!ids->Own.empty()) {
    std::vector<std::string> own;
    for (const auto& [id, in] : ids->Own) {
      if (in) own.push_back(id);
    }
    if (auto r = assistReg_->AddAll(own); !r) return Fail(r.error());
  }
  return std::move(ids->All);
}

std::optional<Error> memoryService::registryError() {
  for (const auto& reg : {self_, assistReg_, denied_}) {
    if (auto r = reg->Ready(); !r) return wrapErr(r.error());
  }
  return std::nullopt;
}

Result<void> memoryService::switchesOff(const Context& ctx) {
  if (!mgr_) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
  auto c = mgr_->Client();
  bool stopAfter = false;
  // Runs on every way out: a server started only for this change stops again.
  struct stopper {
    memoryManager* m;
    bool* on;
    ~stopper() {
      if (*on) m->Stop();
    }
  } guard{mgr_.get(), &stopAfter};
  if (!c) {
    const std::string state = mgr_->Status().State;
    stopAfter = state != sc::state::kStarting && state != sc::state::kRestarting;
    if (auto r = mgr_->Start(ctx.WithTimeout(60s)); !r) return Fail(startError(*mgr_, r.error()));
    c = mgr_->Client();
    if (!c) return Fail(wrapErr(c.error()));
  }
  recallo::SettingsPatch patch;
  patch.SearchChats = false;
  patch.Generate = false;
  auto r = (*c)->UpdateSettings(ctx.WithTimeout(20s), patch);
  if (!r) return Fail(wrapErr(r.error()));
  // Generation is off now: the hook entry follows what the server says.
  syncContextHook(r->Generate);
  return {};
}

Result<std::vector<std::string>> memoryService::resetDamaged(const Context& ctx) {
  std::vector<std::pair<std::string, std::function<Result<bool>()>>> parts;
  if (!prefs_.Load()) {
    parts.emplace_back(std::filesystem::path(deps_.PrefsPath()).filename().string(),
                       [this] { return prefs_.resetDamaged(); });
  }
  for (const auto& reg : {self_, assistReg_, denied_}) {
    if (reg->Ready()) continue;
    parts.emplace_back(std::filesystem::path(reg->path()).filename().string(), [reg] { return reg->ResetDamaged(); });
  }
  std::vector<std::string> names;
  if (parts.empty()) return names;
  // Nothing is synced or generated again until the user turns it back on.
  if (auto r = switchesOff(ctx); !r) return Fail(r.error());
  for (const auto& [name, reset] : parts) {
    auto r = reset();
    if (!r) return Fail(r.error());
    if (*r) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (afterMutation) afterMutation();
  return names;
}

Result<void> memoryService::noteOwnSession(std::string_view id) {
  if (TrimSpace(id).empty()) return {};
  if (auto r = self_->Add(id); !r) return Fail(Errorf("register own session: %w", r.error()));
  return {};
}

Result<void> memoryService::noteAssistSession(std::string_view id) {
  if (TrimSpace(id).empty()) return {};
  if (auto r = assistReg_->Add(id); !r) return Fail(Errorf("register assistant session: %w", r.error()));
  return {};
}

void memoryService::frontendReady() {
  if (memoryLocked() || !mgr_) return;
  emitStatus(mgr_->Status());
}

void memoryService::identityChanged() {
  if (memoryLocked() || !mgr_) return;
  auto self = shared_from_this();
  go("memory-identity-changed", [self](std::stop_token) {
    auto r = self->mgr_->Reconcile(Context().WithTimeout(60s));
    if (r.Err) self->log(Sprintf("memory: reconcile after identity change: %v", *r.Err));
    const bool unchanged = !r.Err && !r.Restarted && self->mgr_->Status().State == sc::state::kRunning;
    if (!unchanged && self->afterMutation) self->afterMutation();
  });
}

// ---- the program's service ----

namespace {

std::string memoryUserID(App& app) {
  if (auth::Session* s = app.services().authSession.get()) {
    auth::AuthState st = s->GetAuthState();
    if (st.IsLoggedIn && st.User) return sc::UserIDFor(st.User->Sub);
  }
  return "local";
}

Result<std::string> memoryLLMKey(App& app) {
  appreg::Registry* reg = app.services().appRegistry.get();
  if (reg == nullptr) return Fail(Error("应用注册表不可用"));
  auto entry = sc::EnsureLLMApp(sc::RegistryOf(*reg).get());
  if (!entry) return Fail(entry.error());
  return entry->token;
}

Result<assistSessionIDs> memoryAssistSessionIDs(App& app) {
  assistSessionIDs out;
  if (auto store = app.services().assistStore) {
    auto all = store->SessionIDs();
    if (!all) return Fail(Errorf("read the assistant thread table: %w", all.error()));
    for (const auto& [id, in] : *all) out.All[id] = in;
    auto own = store->OwnSessionIDs();
    if (!own) return Fail(Errorf("read the assistant thread table: %w", own.error()));
    out.Own = asMap(*own);
  }
  if (auto mgr = app.services().assistMgr) {
    for (const auto& [id, in] : mgr->SessionIDs()) {
      if (!id.empty()) out.All[ToLower(id)] = true;
    }
  }
  return out;
}

bool memoryBudgetSoft(App& app) {
  budget::Guard* g = app.services().budgetGuard.get();
  if (g == nullptr) return false;
  const budget::Status st = g->Status();
  return st.WarnDaily || st.HitDaily;
}

}  // namespace

std::shared_ptr<memoryService> newProductionMemoryService(App& app) {
  std::string dir;
  if (auto d = sc::DefaultDir(); d && !d->empty()) dir = *d;
  if (dir.empty()) dir = JoinPath(app.DataDir(), "memory");
  memoryDeps deps;
  deps.DataDir = dir;
  deps.Emit = [&app](std::string_view event, const J& value) {
    uiruntime::EventsEmit(app.Context(), std::string(event), value);
  };
  // The hand-off runs' working folder, named here without being made.
  const std::string own = JoinPath(JoinPath(app.DataDir(), "handoff"), ".work");
  deps.OwnCwds = [own] { return std::vector<std::string>{own}; };
  deps.AssistSessions = [&app] { return memoryAssistSessionIDs(app); };
  deps.BudgetSoft = [&app] { return memoryBudgetSoft(app); };
  deps.Go = [&app](std::string name, TaskFunc fn) { app.Go(std::move(name), std::move(fn)); };
  deps.ClaudeSettings = [] { return hookbridge::claudeSettingsPath(); };
  auto svc = newMemoryService(std::move(deps));
  std::weak_ptr<memoryService> weak = svc;

  const std::string cacheDir = JoinPath(dir, "context-cache");
  svc->afterMutation = [weak, cacheDir] {
    auto s = weak.lock();
    if (!s || !s->manager()) return;
    recallo::ctxhook::Cache cache(cacheDir);
    recallo::ctxhook::refreshContextCache(
        s->cacheMu, cache, [s] { return s->manager()->Client(); }, [](const std::string& line) { applog::Print(line); });
  };

  sc::DownloadOptions dl;
  if (auto root = sc::DefaultBinRoot(); root && !root->empty()) {
    dl.BinRoot = *root;
  } else {
    dl.BinRoot = JoinPath(JoinPath(app.DataDir(), "recallo"), "bin");
  }
  sc::Options o;
  o.Dir = dir;
  o.GatewayURL = [] { return gatewayBaseURL(); };
  o.UserID = [&app] { return memoryUserID(app); };
  o.LLMKey = [&app] { return memoryLLMKey(app); };
  o.OnStatus = [weak](const sc::Status& st) {
    if (auto s = weak.lock()) s->onSidecarStatus(st);
  };
  o.Downloader = sc::NewDownloader(std::move(dl));
  svc->attach(managerOf(std::make_shared<sc::Manager>(std::move(o))));
  return svc;
}

// ---- entry points ----

std::shared_ptr<memoryService> currentMemoryService() { return Core().memory; }

void memoryFrontendReady() {
  if (auto s = currentMemoryService()) s->frontendReady();
}

void memoryIdentityChanged() {
  if (auto s = currentMemoryService()) s->identityChanged();
}

}  // namespace deck::app
