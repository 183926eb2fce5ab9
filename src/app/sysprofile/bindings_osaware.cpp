#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/assist/panel.h"
#include "app/services.h"
#include "app/sysprofile/osaware.h"
#include "app/sysprofile/register.h"
#include "atomicfile/atomicfile.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/time.h"
#include "datadir/datadir.h"
#include "routine/scheduler.h"
#include "sysprofile/osaware.h"

namespace deck::bind {

std::string TsRecord<app::KeepAwakeInfo>::Declaration() {
  return "export interface KeepAwakeInfo {\n  enabled: boolean\n  supported: boolean\n  active: boolean\n"
         "  reasons: string[]\n  error?: string\n}\n";
}

std::string TsRecord<app::OSAwareState>::Declaration() {
  return "export interface OSAwareState {\n  ready: boolean\n  collectedAt: string\n  power: SysProfilePower\n"
         "  networkCost: SysProfileNetworkCost\n  gatewayPort: number\n  portsScanned: boolean\n"
         "  ports: SysProfilePortUse[]\n  keepAwake: KeepAwakeInfo\n"
         "  routines: { enabled: number; heavy: number; running: number }\n  liveAssist: number\n}\n";
}

std::string TsRecord<app::PortOwnerInfo>::Declaration() {
  return "export interface PortOwnerInfo {\n  port: number\n  busy: boolean\n  owner?: SysProfilePortUse\n}\n";
}

}  // namespace deck::bind

namespace deck::app {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

void to_json(Json& j, const KeepAwakeInfo& v) {
  j = Json{{"enabled", v.enabled}, {"supported", v.supported}, {"active", v.active}, {"reasons", v.reasons}};
  if (!j["reasons"].is_array()) j["reasons"] = Json::array();
  if (!v.error.empty()) j["error"] = v.error;
}

void to_json(Json& j, const OSAwareRoutines& v) {
  j = Json{{"enabled", v.enabled}, {"heavy", v.heavy}, {"running", v.running}};
}

void to_json(Json& j, const OSAwareState& v) {
  j = Json{{"ready", v.ready}, {"collectedAt", v.collectedAt}, {"power", v.power}, {"networkCost", v.networkCost},
           {"gatewayPort", v.gatewayPort}, {"portsScanned", v.portsScanned}};
  j["ports"] = Json::array();
  for (const auto& p : v.ports) j["ports"].push_back(p);
  j["keepAwake"] = v.keepAwake;
  j["routines"] = v.routines;
  j["liveAssist"] = v.liveAssist;
}

void to_json(Json& j, const PortOwnerInfo& v) {
  j = Json{{"port", v.port}, {"busy", v.busy}};
  if (v.owner) j["owner"] = *v.owner;
}

bool loadOSAwareSettings(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return true;
  auto doc = json::Unmarshal(*text);
  if (doc && doc->is_object()) {
    const Json* v = json::MemberValue(*doc, "keepAwake");
    if (v && v->is_boolean()) return v->get<bool>();
  }
  std::fprintf(stderr, "osaware: settings %s unreadable, using defaults\n", path.c_str());
  return true;
}

OSAwareRoutines routineLoadOf(const std::vector<routine::Routine>& list) {
  OSAwareRoutines r;
  for (const auto& rt : list) {
    if (rt.Running) ++r.running;
    if (!rt.Enabled) continue;
    ++r.enabled;
    if ((rt.Act.Kind == "assist" || rt.Act.Kind == "distill") && rt.Sched.Kind != "manual") ++r.heavy;
  }
  return r;
}

// ---- the controller ----

osAwareCtl::osAwareCtl(std::shared_ptr<keepawake::Keeper> keeper, std::string path, std::function<int()> liveAssist,
                       std::function<OSAwareRoutines()> routineLoad)
    : keeper_(std::move(keeper)),
      path_(std::move(path)),
      liveAssist_(std::move(liveAssist)),
      routineLoad_(std::move(routineLoad)),
      enabled_(loadOSAwareSettings(path_)) {}

osAwareCtl::~osAwareCtl() {
  release();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

std::shared_ptr<osAwareCtl> newOSAwareCtl(std::shared_ptr<keepawake::Keeper> keeper, std::string path,
                                          std::function<int()> liveAssist,
                                          std::function<OSAwareRoutines()> routineLoad) {
  return std::make_shared<osAwareCtl>(std::move(keeper), std::move(path), std::move(liveAssist),
                                      std::move(routineLoad));
}

void osAwareCtl::start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  loop_ = std::thread([this, ctx] { loop(ctx); });
}

void osAwareCtl::loop(Context ctx) {
  evaluate();
  std::unique_lock lock(sigMu_);
  const std::stop_token token = ctx.token();
  while (!stopSignal_) {
    const bool signalled = sigCv_.wait_for(lock, token, tick, [this] { return stopSignal_; });
    if (signalled) break;
    if (token.stop_requested()) {
      lock.unlock();
      release();
      return;
    }
    lock.unlock();
    evaluate();
    lock.lock();
  }
}

void osAwareCtl::shutdown() {
  release();
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  if (started && loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void osAwareCtl::release() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    held_.clear();
  }
  {
    std::lock_guard lock(sigMu_);
    stopSignal_ = true;
  }
  sigCv_.notify_all();
  keeper_->ReleaseAll();
  keeper_->Close();
}

void osAwareCtl::evaluate() {
  // Read before the lock, so a slow routine list never blocks the status.
  const int live = liveAssist_ ? liveAssist_() : 0;
  const int running = routineLoad_ ? routineLoad_().running : 0;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  applyLocked({{"assist", enabled_ && live > 0}, {"routine", enabled_ && running > 0}});
}

void osAwareCtl::applyLocked(const std::map<std::string, bool>& want) {
  for (const auto& [reason, wanted] : want) {
    const bool held = held_.count(reason) > 0;
    if (wanted && !held) {
      keeper_->Acquire(reason);
      held_[reason] = true;
    } else if (!wanted && held) {
      keeper_->Release(reason);
      held_.erase(reason);
    }
  }
}

Result<void> osAwareCtl::setEnabled(bool on) {
  Json doc = Json::object();
  doc["keepAwake"] = on;
  const std::string text = doc.dump(2);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  if (ec) return Fail(Errorf("保存防睡眠设置失败:%w", Error(ec.message())));
  if (auto w = atomicfile::WriteFile(path_, text, 0644); !w) return Fail(Errorf("保存防睡眠设置失败:%w", w.error()));
  {
    std::lock_guard lock(mu_);
    enabled_ = on;
    // The user's "off" drops every hold, also those other features placed.
    if (!on && !stopped_) {
      held_.clear();
      keeper_->ReleaseAll();
    }
  }
  if (on) evaluate();
  return {};
}

void osAwareCtl::schedulePrewarm(const Context& ctx, std::function<void()> fn) {
  if (!fn) return;
  std::call_once(prewarmOnce_, [&] {
    auto self = shared_from_this();
    std::thread([self, ctx, fn = std::move(fn)] {
      std::unique_lock lock(self->sigMu_);
      const std::stop_token token = ctx.token();
      const bool ended = self->sigCv_.wait_for(lock, token, self->prewarmDelay, [&] { return self->stopSignal_; });
      if (ended || token.stop_requested()) return;
      lock.unlock();
      fn();
    }).detach();
  });
}

KeepAwakeInfo osAwareCtl::info() {
  const auto st = keeper_->Status();
  KeepAwakeInfo i;
  {
    std::lock_guard lock(mu_);
    i.enabled = enabled_;
  }
  i.supported = st.Supported;
  i.active = st.Active;
  i.reasons = st.Reasons;
  i.error = st.Error;
  return i;
}

// ---- the process's controller ----

namespace {

std::mutex g_ctlMu;
std::shared_ptr<osAwareCtl> g_ctl;

}  // namespace

OSAwareHooks& osAwareHooks() {
  static OSAwareHooks h = [] {
    OSAwareHooks d;
    d.newKeeper = [] { return std::shared_ptr<keepawake::Keeper>(keepawake::Keeper::New()); };
    d.osAwareSettingsFile = [] { return datadir::AppDataBaseDir() + "/osaware.json"; };
    d.readPower = [] { return sysprofile::ReadPowerNow(); };
    d.readNetworkCost = [] { return sysprofile::ReadNetworkCostNow(); };
    d.cachedProfile = [](App* app) {
      CachedProfile c;
      c.profile = sysProfile().Cached();
      Context ctx = app ? Context(app->StopToken()) : Context();
      c.prewarm = [ctx] { sysProfile().Prewarm(ctx); };
      return c;
    };
    d.portListener = [](const Context& ctx, int port) { return sysprofile::LookupListener(ctx, port); };
    return d;
  }();
  return h;
}

OSAwareRoutines routineLoad() {
  routine::Scheduler* s = CurrentRoutineScheduler();
  if (!s) return {};
  auto list = s->List();
  if (!list) return {};
  return routineLoadOf(*list);
}

osAwareCtl& osAware() {
  {
    std::lock_guard lock(g_ctlMu);
    if (g_ctl) return *g_ctl;
  }
  auto& h = osAwareHooks();
  auto ctl = newOSAwareCtl(h.newKeeper(), h.osAwareSettingsFile(), [] { return AssistLiveCount(); },
                           [] { return routineLoad(); });
  {
    std::lock_guard lock(g_ctlMu);
    if (g_ctl) {
      // Another caller was first; this one's keeper goes unused.
      ctl->keeper().Close();
      return *g_ctl;
    }
    g_ctl = ctl;
  }
  ctl->start(ActiveAppContext());
  return *ctl;
}

void stopOSAware() {
  std::shared_ptr<osAwareCtl> ctl;
  {
    std::lock_guard lock(g_ctlMu);
    ctl = g_ctl;
  }
  if (ctl) ctl->shutdown();
}

// ---- front-end methods ----

KeepAwakeInfo KeepAwakeStatus() { return osAware().info(); }

Result<void> KeepAwakeSetEnabled(bool on) { return osAware().setEnabled(on); }

OSAwareState OSAwareSnapshot() {
  osAwareCtl& ctl = osAware();
  auto& h = osAwareHooks();
  App* app = ActiveApp();
  CachedProfile cached = h.cachedProfile ? h.cachedProfile(app) : CachedProfile{};
  OSAwareState s;
  s.keepAwake = ctl.info();
  s.routines = routineLoad();
  s.liveAssist = AssistLiveCount();
  s.power = sysprofile::NeutralPower();
  s.networkCost = sysprofile::NeutralCost();
  s.collectedAt = FormatRFC3339Nano(Time());
  if (cached.profile) {
    const auto& p = *cached.profile;
    s.ready = true;
    s.collectedAt = FormatRFC3339Nano(p.GeneratedAt);
    s.power = p.Hardware.Power;
    s.networkCost = p.Network.Cost;
    s.gatewayPort = p.Network.GatewayPort;
    s.portsScanned = p.Network.PortsScanned;
    s.ports = p.Network.Ports;
  } else {
    if (h.readNetworkCost) {
      if (auto c = h.readNetworkCost()) s.networkCost = *c;
    }
    if (cached.prewarm) ctl.schedulePrewarm(ActiveAppContext(), cached.prewarm);
  }
  if (h.readPower) {
    auto live = h.readPower();
    if (live) {
      sysprofile::Power p = *live;
      p.Scheme = s.power.Scheme;
      p.SchemeName = s.power.SchemeName;
      p.SchemeGUID = s.power.SchemeGUID;
      s.power = p;
    } else if (!cached.profile && !sysprofile::isUnsupported(live.error().message())) {
      s.power.Error = live.error().message();
    }
  }
  return s;
}

Result<PortOwnerInfo> PortOwner(int port) {
  (void)osAware();
  if (port <= 0 || port > 65535) return Fail(Error(Sprintf("端口号无效:%d", port)));
  Context ctx = ActiveAppContext().WithTimeout(8s);
  auto& h = osAwareHooks();
  auto found = h.portListener(ctx, port);
  if (!found) return Fail(Errorf("查询端口占用失败:%w", found.error()));
  PortOwnerInfo info;
  info.port = port;
  info.busy = found->found;
  if (found->found) {
    info.owner = found->use;
    App* app = ActiveApp();
    if (app && app->hasServices() && app->services().gatewaySrv && app->services().gatewaySrv->GetConfig().Port == port) {
      info.owner->Role = "gateway";
    }
  }
  return info;
}

Result<void> RegisterOSAwareBindings(bind::BindingTable& table) {
  if (auto r = table.Register("KeepAwakeStatus", [] { return KeepAwakeStatus(); }); !r) return r;
  if (auto r = table.Register("KeepAwakeSetEnabled", [](bool on) { return KeepAwakeSetEnabled(on); }, {"enabled"}); !r) {
    return r;
  }
  if (auto r = table.Register("OSAwareSnapshot", [] { return OSAwareSnapshot(); }); !r) return r;
  return table.Register("PortOwner", [](int port) { return PortOwner(port); }, {"port"});
}

}  // namespace deck::app
