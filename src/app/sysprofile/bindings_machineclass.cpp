#include "app/app.h"
#include "app/neighbours.h"
#include "app/sysprofile/machineclass.h"
#include "app/sysprofile/register.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "datadir/datadir.h"

namespace deck::bind {

std::string TsRecord<machineclass::Policy>::Declaration() {
  return "export interface MachineClassPolicy {\n  class: string\n  preferLocalModels: boolean\n"
         "  preferWSLLaunch: boolean\n  enableTeamEngine: boolean\n  enableRecallo: boolean\n"
         "  enableMesh: boolean\n  enableProxyCore: boolean\n  pollIntervalSec: number\n"
         "  defaultQuarnModel: string\n  reason: string\n}\n";
}

std::string TsRecord<machineclass::Recommendation>::Declaration() {
  // The policy only travels inside the recommendation, so it is declared here.
  return TsRecord<machineclass::Policy>::Declaration() +
         "export interface MachineClassRecommendation {\n  class: string\n  policy: MachineClassPolicy\n}\n";
}

}  // namespace deck::bind

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

std::string dataDir() {
  if (App* app = ActiveApp()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

std::string machineClassPath() { return JoinPath(dataDir(), "machine-class.json"); }
// The gateway's routing-hook settings view reads this same file.
std::string bifrostPrefPath() { return JoinPath(dataDir(), "routing-hook-pref.json"); }

// The application's cancellation while one is running, else none.
Context ClassContext() {
  App* app = ActiveApp();
  return app ? Context(app->StopToken()) : Context();
}

}  // namespace

machineclass::Recommendation RecommendMachineClass(const std::string& override) {
  if (!override.empty()) return machineclass::Classify(nullptr, override);
  auto p = sysProfile().Get(ClassContext());
  return machineclass::Classify(p.get(), override);
}

Result<void> writeBifrostPref(const machineclass::Policy& p) {
  Json doc{{"enabled", machineclass::routingHookWanted(p)}};
  return atomicfile::WriteFile(bifrostPrefPath(), doc.dump(2) + "\n", 0644);
}

bool readBifrostPrefEnabled() {
  auto text = ReadFile(bifrostPrefPath());
  if (!text) return false;
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("enabled");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Result<machineclass::Recommendation> ApplyMachineClass(const std::string& override) {
  auto rec = RecommendMachineClass(override);
  if (auto r = MkdirAll(dataDir(), 0755); !r) return Fail(r.error());
  Json doc = rec;
  if (auto r = atomicfile::WriteFile(machineClassPath(), doc.dump(2) + "\n", 0644); !r) return Fail(r.error());
  if (auto r = writeBifrostPref(rec.Policy); !r) return Fail(r.error());
  return rec;
}

Result<std::optional<machineclass::Recommendation>> GetSavedMachineClass() {
  auto text = ReadFile(machineClassPath());
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return std::optional<machineclass::Recommendation>();
    return Fail(text.error());
  }
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("machine-class.json: not a saved machine class"));
  try {
    return std::optional<machineclass::Recommendation>(doc.get<machineclass::Recommendation>());
  } catch (const Json::exception& e) {
    return Fail(Error(std::string("machine-class.json: ") + e.what()));
  }
}

Result<void> RegisterMachineClassBindings(bind::BindingTable& table) {
  // The local-model hints stay away once a saved class prefers remote models.
  Neighbours n = GetNeighbours();
  n.savedPrefersLocalModels = []() -> Result<std::optional<bool>> {
    auto saved = GetSavedMachineClass();
    if (!saved) return Fail(saved.error());
    if (!*saved) return std::optional<bool>();
    return std::optional<bool>((*saved)->Policy.PreferLocalModels);
  };
  SetNeighbours(std::move(n));

  if (auto r = table.Register(
          "RecommendMachineClass", [](std::string cls) { return RecommendMachineClass(cls); }, {"override"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ApplyMachineClass", [](std::string cls) { return ApplyMachineClass(cls); }, {"override"});
      !r) {
    return r;
  }
  return table.Register("GetSavedMachineClass", [] { return GetSavedMachineClass(); });
}

}  // namespace deck::app
