#include "localstack/status.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "localstack/connect.h"
#include "localstack/importer.h"

namespace deck::localstack {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const WeightsRequest& w) {
  j = Json{{"runtimeId", w.RuntimeID}, {"urls", w.URLs}};
  if (!w.SHA256.empty()) j["sha256"] = w.SHA256;
}

namespace {

Json runtimeJSON(const LocalStackRuntimeState& r) {
  Json j{{"id", r.ID}, {"displayName", r.DisplayName}, {"installed", r.Installed}, {"running", r.Running}};
  if (!r.Version.empty()) j["version"] = r.Version;
  j["endpoint"] = r.Endpoint;
  j["autoInstall"] = r.AutoInstall;
  j["manualUrl"] = r.ManualURL;
  j["installerBytesHint"] = r.InstallerBytesHint;
  return j;
}

Json modelJSON(const LocalStackModelState& m) {
  Json j{{"spec", modelcatalog::ToJSON(m.Spec)}, {"fit", m.Fit},          {"weightsDir", m.WeightsDir},
         {"weightsDone", m.WeightsDone}};
  if (!m.WeightsExternalPath.empty()) j["weightsExternalPath"] = m.WeightsExternalPath;
  j["weightsOnDisk"] = m.WeightsOnDisk;
  j["present"] = m.Present;
  j["createdByUs"] = m.CreatedByUs;
  return j;
}

const localmodel::Runtime* sectionOf(const localmodel::Report& r, std::string_view id) {
  if (id == "ollama") return &r.ollama;
  if (id == "lmstudio") return &r.lmStudio;
  return nullptr;
}

}  // namespace

void to_json(Json& j, const LocalStackStatusView& v) {
  j = Json::object();
  j["locked"] = v.Locked;
  j["machine"] = v.Machine;
  j["recommendation"] = v.Recommendation;
  j["runtime"] = runtimeJSON(v.Runtime);
  if (v.Model) j["model"] = modelJSON(*v.Model);
  j["checklist"] = v.Checklist;
  j["connected"] = v.Connected;
  j["verified"] = v.Verified;
  if (!v.ConnectBackupID.empty()) j["connectBackupId"] = v.ConnectBackupID;
  if (v.WeightsRequest) j["weightsRequest"] = *v.WeightsRequest;
  if (!v.ToolModelName.empty()) j["toolModelName"] = v.ToolModelName;
}

LocalStackStatusView BuildStatus(const Context& ctx, const localStackEnv& env, std::string_view model_id,
                                 const ExeFinder& find_exe) {
  LocalStackStatusView v;
  if (gate(env)) {
    v.Locked = true;
    return v;
  }
  std::shared_ptr<const sysprofile::Profile> profile = env.Profile ? env.Profile(ctx) : nullptr;
  v.Machine = MachineFromProfile(profile.get(), env.GOOS, env.GOARCH);
  v.Recommendation = Recommend(env.Models ? env.Models() : std::vector<LocalModelSpec>{},
                               env.Runtimes ? env.Runtimes() : std::vector<LocalRuntimeSpec>{}, v.Machine);
  const LocalRuntimeSpec rt = pickRuntime(env, v.Recommendation);

  const localmodel::Report report = env.Detect ? env.Detect(ctx) : localmodel::Report{};
  const localmodel::Runtime empty;
  const localmodel::Runtime* section = sectionOf(report, rt.ID);
  if (!section) section = &empty;
  const bool running = section->running;
  const bool installed = !rt.ID.empty() && find_exe && find_exe(rt) ? true : running;

  v.Runtime.ID = rt.ID;
  v.Runtime.DisplayName = rt.DisplayName;
  v.Runtime.Installed = installed;
  v.Runtime.Running = running;
  v.Runtime.Version = section->version;
  v.Runtime.Endpoint = rt.APIBase;
  v.Runtime.AutoInstall = v.Recommendation.AutoInstall;
  v.Runtime.ManualURL = rt.ManualURL;
  v.Runtime.InstallerBytesHint = rt.InstallerBytesHint;

  auto spec = resolveModel(env, model_id, v.Recommendation);
  if (!spec) {
    v.Checklist = BuildChecklist(installed, running, false, false, false, false, false);
    return v;
  }
  LocalStackModelState m;
  m.Spec = *spec;
  m.Fit = FitModel(v.Machine, *spec);
  std::string home;
  if (env.Home) {
    if (auto h = env.Home()) home = *h;
  }
  m.WeightsDir = home.empty() ? JoinPath("Models", rt.ID) : JoinPath(JoinPath(home, "Models"), rt.ID);
  const ImportDeps plain;
  const SizeCheck check = CheckWeightsFile(JoinPath(m.WeightsDir, spec->FileName), plain, *spec);
  if (!check.Err) {
    m.WeightsDone = true;
  } else if (check.Size > 0) {
    m.WeightsOnDisk = check.Size;
  }
  std::shared_ptr<Store> store = env.Store ? env.Store() : nullptr;
  const State state = store ? store->Snapshot() : State{};
  bool external = false;
  if (!m.WeightsDone) {
    if (auto it = state.Weights.find(spec->ID); it != state.Weights.end() && !it->second.empty()) {
      if (!CheckWeightsFile(it->second, plain, *spec).Err) {
        m.WeightsDone = true;
        m.WeightsExternalPath = it->second;
        external = true;
      }
    }
  }
  m.Present = HasModelTag(section->models, spec->Tag);
  m.CreatedByUs = std::any_of(state.Created.begin(), state.Created.end(),
                              [&](const CreatedModel& c) { return c.Tag == spec->Tag; });
  v.ToolModelName = spec->Tag;
  v.WeightsRequest = WeightsRequest{rt.ID, {spec->URL}, spec->SHA256};
  v.Verified = m.Present && state.Verified.contains(spec->Tag);

  std::shared_ptr<RelayAPI> relay = env.Relay ? env.Relay() : nullptr;
  std::shared_ptr<RulesAPI> rules = env.Rules ? env.Rules() : nullptr;
  if (relay && rules) {
    if (auto endpoints = relay->ListEndpoints()) {
      v.Connected = ConnectState(*endpoints, rules->RulesYAML(), spec->Tag, rt);
    }
  }
  if (v.Connected) {
    if (auto b = LatestBackup(store.get(), spec->Tag)) v.ConnectBackupID = b->ID;
  }
  v.Checklist = BuildChecklist(installed, running, m.WeightsDone, external, m.Present, v.Connected, v.Verified);
  v.Model = std::move(m);
  return v;
}

}  // namespace deck::localstack
