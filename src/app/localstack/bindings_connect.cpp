// The connect step of the local model page (the preview, the audited apply
// and the restore from its backup) and the status record the whole page is
// drawn from.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/localstack/register.h"
#include "base/files.h"
#include "localstack/errors.h"
#include "localstack/importer.h"
#include "localstack/runtime.h"
#include "platform/process/process.h"

namespace deck::app {

namespace ls = localstack;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kStatusLimit = 12s;

struct connectViews {
  std::shared_ptr<ls::RelayAPI> relay;
  std::shared_ptr<ls::RulesAPI> rules;
};

Result<connectViews> connectDeps(const ls::localStackEnv& env) {
  connectViews v{env.Relay ? env.Relay() : nullptr, env.Rules ? env.Rules() : nullptr};
  if (!v.relay || !v.rules) return Fail(ls::Errf(ls::CodeConnect, "the gateway channel list is not ready yet"));
  return v;
}

std::optional<Error> errOf(const Result<void>& r) { return r ? std::nullopt : std::optional<Error>(r.error()); }

}  // namespace

void to_json(Json& j, const LocalStackConnectPreviewView& v) {
  j = v.Plan;
  j["upstreamDiffers"] = v.UpstreamDiffers;
  j["toolModelName"] = v.ToolModelName;
}

Result<LocalStackConnectPreviewView> LocalStackConnectPreview(const std::string& model_id) {
  const auto env = localStack(ActiveApp());
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  auto views = connectDeps(env);
  if (!views) return Fail(views.error());
  auto endpoints = views->relay->ListEndpoints();
  if (!endpoints) return Fail(ls::WrapErr(ls::CodeConnect, "cannot read the channel list", endpoints.error()));
  std::optional<relay::ToolRelayMapping> mapping;
  if (auto m = views->relay->GetToolMapping()) mapping = std::move(*m);
  auto plan = ls::PlanConnect(*endpoints, mapping, views->rules->RulesYAML(), step->Runtime, step->Model);
  if (!plan) return Fail(plan.error());
  LocalStackConnectPreviewView out;
  out.Plan = std::move(*plan);
  out.UpstreamDiffers = ls::upstreamDiffers(env.UpstreamURL ? env.UpstreamURL() : std::string(),
                                            env.CloudAPIHost ? env.CloudAPIHost() : std::string());
  out.ToolModelName = step->Model.Tag;
  return out;
}

Result<ls::ConnectResult> LocalStackConnectApply(const std::string& model_id) {
  const auto env = localStack(ActiveApp());
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  auto views = connectDeps(env);
  if (!views) return Fail(views.error());
  const std::string& tag = step->Model.Tag;
  if (auto r = env.Audit("channel.write", "localstack.connect", tag, Json()); !r) return Fail(r.error());
  ls::ConnectDeps deps;
  deps.Relay = views->relay;
  deps.Rules = views->rules;
  auto store = env.Store ? env.Store() : nullptr;
  Result<ls::ConnectResult> out = ls::ApplyConnect(store.get(), deps, step->Runtime, step->Model);
  env.Outcome("localstack.connect", tag, out ? Json(*out) : Json(),
              out ? std::nullopt : std::optional<Error>(out.error()));
  return out;
}

Result<void> LocalStackConnectRestore(const std::string& backup_id) {
  const auto env = localStack(ActiveApp());
  if (auto g = ls::gate(env)) return Fail(*g);
  auto views = connectDeps(env);
  if (!views) return Fail(views.error());
  if (auto r = env.Audit("channel.write", "localstack.connect.restore", backup_id, Json()); !r) return Fail(r.error());
  auto store = env.Store ? env.Store() : nullptr;
  Result<void> out = ls::RestoreConnect(backup_id, store.get(), views->relay.get(), views->rules.get());
  env.Outcome("localstack.connect.restore", backup_id, Json(), errOf(out));
  return out;
}

Result<ls::LocalStackStatusView> LocalStackStatus(const std::string& model_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  const Context ctx = (app ? Context(app->StopToken()) : Context()).WithTimeout(kStatusLimit);
  const ls::ExeFinder find = [](const ls::LocalRuntimeSpec& spec) {
    return ls::FindExe([](const std::string& n) { return Getenv(n).value_or(""); },
                       [](const std::string& p) { return Stat(p); },
                       [](const std::string& n) { return platform::process::LookPath(n); }, spec)
        .has_value();
  };
  return ls::BuildStatus(ctx, env, model_id, find);
}

Result<void> RegisterLocalStackConnectBindings(bind::BindingTable& table) {
  if (auto r = table.Register("LocalStackStatus", [](const std::string& id) { return LocalStackStatus(id); },
                              {"modelId"});
      !r)
    return r;
  if (auto r = table.Register(
          "LocalStackConnectPreview", [](const std::string& id) { return LocalStackConnectPreview(id); }, {"modelId"});
      !r)
    return r;
  if (auto r = table.Register(
          "LocalStackConnectApply", [](const std::string& id) { return LocalStackConnectApply(id); }, {"modelId"});
      !r)
    return r;
  return table.Register(
      "LocalStackConnectRestore", [](const std::string& id) { return LocalStackConnectRestore(id); }, {"backupId"});
}

}  // namespace deck::app
