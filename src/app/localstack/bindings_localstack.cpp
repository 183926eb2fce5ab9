#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/localstack/register.h"
#include "app/services.h"
#include "app/sysprofile/register.h"
#include "app/tools/install_runs.h"
#include "audit/audit.h"
#include "auth/issuer.h"
#include "base/url.h"
#include "base/files.h"
#include "datadir/datadir.h"
#include "gateway/server.h"
#include "installplan/engine_delegate.h"
#include "localstack/errors.h"
#include "localstack/runtime.h"
#include "platform/process/process.h"
#include "relay/router.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace ls = localstack;
namespace ip = installplan;
using namespace std::chrono_literals;

namespace {

Context baseOf(App* app) { return app ? Context(app->StopToken()) : Context(); }
Services& containerOf(App* app) { return app && app->hasServices() ? app->services() : Core(); }

// The channel store as the stack sees it.
class relayView final : public ls::RelayAPI {
 public:
  explicit relayView(relay::Store* s) : s_(s) {}
  Result<void> DeleteEndpoint(const std::string& id) override { return s_->DeleteEndpoint(id); }
  Result<relay::ToolRelayMapping> GetToolMapping() override { return s_->GetToolMapping(); }
  Result<std::vector<relay::RelayEndpoint>> ListEndpoints() override { return s_->ListEndpoints(); }
  Result<void> SaveEndpoint(const relay::RelayEndpoint& e) override { return s_->SaveEndpoint(e); }

 private:
  relay::Store* s_;
};

class rulesView final : public ls::RulesAPI {
 public:
  explicit rulesView(relay::Router* r) : r_(r) {}
  Result<void> LoadRulesYAML(std::string_view text) override { return r_->LoadRulesYAML(text); }
  std::string RulesYAML() override { return r_->RulesYAML(); }

 private:
  relay::Router* r_;
};

ls::GetenvFunc realGetenv() {
  return [](const std::string& name) { return Getenv(name).value_or(""); };
}

}  // namespace

ls::localStackEnv defaultLocalStack(App* app) {
  ls::localStackEnv env;
  env.Models = [] { return modelcatalog::LocalModels(); };
  env.Runtimes = [] { return modelcatalog::LocalRuntimes(); };
  env.Locked = [] { return ip::dlLocked(); };
  env.Detect = [](const Context& ctx) { return localmodel::Detect(ctx); };
  env.Profile = [](const Context& ctx) { return sysProfile().get(ctx, false); };
  env.GOOS = ip::defaultGOOS();
  env.GOARCH = ip::defaultGOARCH();
  env.Home = [] { return HomeDir(); };
  env.Store = [] { return ls::NewStore(JoinPath(datadir::AppDataBaseDir(), "localstack")); };
  env.Relay = [app]() -> std::shared_ptr<ls::RelayAPI> {
    relay::Store* s = containerOf(app).relayStore.get();
    return s ? std::make_shared<relayView>(s) : nullptr;
  };
  env.Rules = [app]() -> std::shared_ptr<ls::RulesAPI> {
    relay::Router* r = containerOf(app).relayRouter.get();
    return r ? std::make_shared<rulesView>(r) : nullptr;
  };
  env.Exec = [](const Context& ctx, const ip::ExecSpec& spec) { return ip::defaultExec(ctx, spec); };
  env.PickFile = [app](const Context&, const ls::PickOptions& o) -> Result<std::string> {
    if (!app) return Fail(uiruntime::ErrNoWindow());
    uiruntime::OpenDialogOptions opts;
    opts.title = o.Title;
    for (const auto& [name, pattern] : o.Filters) opts.filters.push_back({name, pattern});
    return uiruntime::OpenFileDialog(app->Context(), opts);
  };
  env.Trash = [](const Context& ctx, const std::string& path) { return ls::recycleOne(ctx, path); };
  env.Verify = [](const Context& ctx, const std::string& base, const std::string& tag) {
    return ls::Verify(ctx, base, tag);
  };
  env.UpstreamURL = [app]() -> std::string {
    gateway::Server* g = containerOf(app).gatewaySrv.get();
    return g ? g->GetConfig().UpstreamURL : std::string();
  };
  env.CloudAPIHost = [] {
    auto u = ParseURL(auth::PlatformAPI());
    return u ? u->Hostname() : std::string();
  };
  env.Audit = [app](std::string_view cap, std::string_view op, std::string_view target,
                    const nlohmann::ordered_json& detail) {
    return audit::RequireAndAudit(containerOf(app).auditJournal.get(), cap, op, target, audit::Value(detail));
  };
  env.Outcome = [app](std::string_view op, std::string_view target, const nlohmann::ordered_json& detail,
                      const std::optional<Error>& err) {
    audit::RecordOutcomeFull(containerOf(app).auditJournal.get(), op, target, nullptr, audit::Value(detail), err);
  };
  return env;
}

LocalStackBuilder& localStackBuilder() {
  static auto* builder = new LocalStackBuilder(defaultLocalStack);
  return *builder;
}

ls::localStackEnv localStack(App* app) {
  ls::localStackEnv env = localStackBuilder()(app);
  ls::fillNoops(env);
  return env;
}

namespace {

Result<modelcatalog::LocalRuntimeSpec> gatedRuntime(const ls::localStackEnv& env, const std::string& id) {
  if (auto g = ls::gate(env)) return Fail(*g);
  auto spec = ls::findRuntime(env, id);
  if (!spec) return Fail(ls::Errf(ls::CodeInput, "unknown runtime"));
  return *spec;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LocalStackPlan& p) {
  j = p.Plan;
  if (!p.ManualURL.empty()) {
    j["manualUrl"] = p.ManualURL;
    j["manualHint"] = p.ManualHint;
  }
}

Result<LocalStackPlan> LocalStackInstallPlan(const std::string& runtime_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto spec = gatedRuntime(env, runtime_id);
  if (!spec) return Fail(spec.error());
  ip::Prepared prepared = ls::PrepareInstall(baseOf(app), nullptr, *spec);
  return LocalStackPlan{std::move(prepared.Plan), prepared.Spec.ManualURL, prepared.Spec.ManualHint};
}

Result<void> LocalStackStartRuntime(const std::string& runtime_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto spec = gatedRuntime(env, runtime_id);
  if (!spec) return Fail(spec.error());
  const Context ctx = baseOf(app).WithTimeout(40s);
  const ls::Locator locator = [spec = *spec]() {
    return ls::FindExe(realGetenv(), [](const std::string& p) { return Stat(p); },
                       [](const std::string& n) { return platform::process::LookPath(n); }, spec);
  };
  const ls::RunningProbe probe = [&env, id = spec->ID](const Context& c) { return ls::runtimeRunning(c, id, env); };
  ls::Spawner spawner = env.Spawn;
  if (!spawner) {
    // The engine listens where the detector and the gateway channel look for it.
    std::vector<std::string> extra;
    if (spec->ID == "ollama") {
      if (const std::string host = ls::hostPortOf(spec->APIBase); !host.empty()) extra.push_back("OLLAMA_HOST=" + host);
    }
    spawner = [extra](const std::string& program, const std::vector<std::string>& args) {
      return ls::startDetached(program, args, extra);
    };
  }
  return ls::Start(ctx, locator, probe, spawner, spec->ServeArgs, nullptr);
}

void wrapInstallPlanBuilderForLocalStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallPlanBuilderFactory previous = installPlanBuilder();
    installPlanBuilder() = [previous](App* app) -> ip::Builder {
      ip::Builder prev = previous(app);
      return [app, prev](const Context& ctx, const ip::Request& req) -> Result<std::optional<ip::Prepared>> {
        const auto env = localStack(app);
        auto spec = ls::findRuntime(env, req.Tool);
        if (!spec) return prev(ctx, req);
        if (auto g = ls::gate(env)) return Fail(*g);
        // The controller's source and left-out routes do not apply to the engine's own plan.
        return std::optional<ip::Prepared>(ls::PrepareInstall(ctx, nullptr, *spec));
      };
    };
    // The run starts in the background; a locked start must fail at once.
    installStartGates().push_back([](const std::string& tool) -> std::optional<Error> {
      const auto env = localStack(ActiveApp());
      if (!ls::findRuntime(env, tool)) return std::nullopt;
      return ls::gate(env);
    });
  });
}

Result<void> RegisterLocalStackBindings(bind::BindingTable& table) {
  wrapInstallPlanBuilderForLocalStack();
  if (auto r = table.Register(
          "LocalStackInstallPlan", [](const std::string& id) { return LocalStackInstallPlan(id); }, {"runtimeId"});
      !r)
    return r;
  if (auto r = table.Register(
          "LocalStackStartRuntime", [](const std::string& id) { return LocalStackStartRuntime(id); }, {"runtimeId"});
      !r)
    return r;
  if (auto r = RegisterLocalStackImportBindings(table); !r) return r;
  return RegisterLocalStackConnectBindings(table);
}

}  // namespace deck::app
