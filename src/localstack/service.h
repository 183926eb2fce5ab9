// What binds the local model stack to the rest of the program: one record of
// hooks, built afresh for every front-end call, through which every step
// reaches the catalogue, the app-mode lock, the engine detector, the system
// profile, the state store, the gateway's channels and routing rules, child
// programs, the file dialog, the recycle bin and the audit journal. Tests
// swap any hook as a whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "installplan/deps.h"
#include "localmodel/localmodel.h"
#include "localstack/fit.h"
#include "localstack/store.h"
#include "localstack/verify.h"
#include "modelcatalog/localstack.h"
#include "relay/store.h"
#include "sysprofile/profile.h"

namespace deck::localstack {

// The only view of the gateway's channels the stack has.
class RelayAPI {
 public:
  virtual ~RelayAPI() = default;
  virtual Result<void> DeleteEndpoint(const std::string& id) = 0;
  virtual Result<relay::ToolRelayMapping> GetToolMapping() = 0;
  virtual Result<std::vector<relay::RelayEndpoint>> ListEndpoints() = 0;
  virtual Result<void> SaveEndpoint(const relay::RelayEndpoint& e) = 0;
};

// The only view of the routing rules the stack has.
class RulesAPI {
 public:
  virtual ~RulesAPI() = default;
  virtual Result<void> LoadRulesYAML(std::string_view text) = 0;
  virtual std::string RulesYAML() = 0;
};

// What the weights dialog asks for.
struct PickOptions {
  std::string Title;
  // (display name, pattern such as "*.gguf")
  std::vector<std::pair<std::string, std::string>> Filters;
};

struct localStackEnv {
  std::function<std::vector<LocalModelSpec>()> Models;
  std::function<std::vector<LocalRuntimeSpec>()> Runtimes;
  std::function<bool()> Locked;
  std::function<localmodel::Report(const Context&)> Detect;
  std::function<std::shared_ptr<const sysprofile::Profile>(const Context&)> Profile;
  std::string GOOS;
  std::string GOARCH;
  std::function<Result<std::string>()> Home;
  std::function<std::shared_ptr<localstack::Store>()> Store;
  std::function<std::shared_ptr<RelayAPI>()> Relay;
  std::function<std::shared_ptr<RulesAPI>()> Rules;
  std::function<installplan::ExecResult(const Context&, const installplan::ExecSpec&)> Exec;
  // Unset: the engine is started detached.
  std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)> Spawn;
  // The model's self-test against the engine's base URL (tag as the model).
  std::function<VerifyResult(const Context&, const std::string& base_url, const std::string& tag)> Verify;
  std::function<Result<std::string>(const Context&, const PickOptions&)> PickFile;
  std::function<Result<void>(const Context&, const std::string& path)> Trash;
  std::function<std::string()> UpstreamURL;
  // The host of the maker's cloud API: an upstream there is the usual one.
  std::function<std::string()> CloudAPIHost;
  std::function<Result<void>(std::string_view cap, std::string_view op, std::string_view target,
                             const nlohmann::ordered_json& detail)>
      Audit;
  std::function<void(std::string_view op, std::string_view target, const nlohmann::ordered_json& detail,
                     const std::optional<deck::Error>& err)>
      Outcome;
};

// Fills an unset Audit (allows everything) and Outcome (records nothing).
void fillNoops(localStackEnv& env);

// "ls-locked" while the app mode forbids the feature, else nothing.
std::optional<deck::Error> gate(const localStackEnv& env);

// The catalogue model by exact ID, or the recommended one for a blank ID.
Result<LocalModelSpec> resolveModel(const localStackEnv& env, std::string_view model_id, const Recommendation& rec);
// The recommendation's engine, else the first of the table, else an empty runtime description.
LocalRuntimeSpec pickRuntime(const localStackEnv& env, const Recommendation& rec);
// The engine row of that ID.
std::optional<LocalRuntimeSpec> findRuntime(const localStackEnv& env, std::string_view id);

// One path to the recycle bin; a path already gone counts as done.
Result<void> recycleOne(const Context& ctx, const std::string& path);

// Whether the detector sees that engine answering.
bool runtimeRunning(const Context& ctx, std::string_view runtime_id, const localStackEnv& env);

}  // namespace deck::localstack
