#include "localstack/service.h"

#include "base/strings.h"
#include "localstack/errors.h"
#include "skillsmgr/recycle.h"

namespace deck::localstack {

void fillNoops(localStackEnv& env) {
  if (!env.Audit) {
    env.Audit = [](std::string_view, std::string_view, std::string_view, const nlohmann::ordered_json&) {
      return Result<void>{};
    };
  }
  if (!env.Outcome) {
    env.Outcome = [](std::string_view, std::string_view, const nlohmann::ordered_json&, const std::optional<deck::Error>&) {};
  }
}

std::optional<deck::Error> gate(const localStackEnv& env) {
  if (env.Locked && env.Locked()) return Errf(CodeLocked, "%s", MsgLocked);
  return std::nullopt;
}

Result<LocalModelSpec> resolveModel(const localStackEnv& env, std::string_view model_id, const Recommendation& rec) {
  const std::string_view id = TrimSpace(model_id);
  if (!id.empty()) {
    if (env.Models) {
      for (auto& m : env.Models()) {
        // The untrimmed argument must match: an ID is never padded.
        if (m.ID == model_id) return m;
      }
    }
    return Fail(Errf(CodeInput, "unknown model"));
  }
  if (rec.Model) return rec.Model->Model;
  return Fail(Errf(CodeInput, "no model is advised for this PC; choose one"));
}

LocalRuntimeSpec pickRuntime(const localStackEnv& env, const Recommendation& rec) {
  if (!rec.Runtime.ID.empty()) return rec.Runtime;
  if (env.Runtimes) {
    auto all = env.Runtimes();
    if (!all.empty()) return all.front();
  }
  return {};
}

std::optional<LocalRuntimeSpec> findRuntime(const localStackEnv& env, std::string_view id) {
  if (!env.Runtimes) return std::nullopt;
  for (auto& rt : env.Runtimes()) {
    if (rt.ID == id) return rt;
  }
  return std::nullopt;
}

Result<void> recycleOne(const Context& ctx, const std::string& path) {
  skillsmgr::RecycleAnswer answer = skillsmgr::Recycle(ctx, {path});
  if (answer.err) return Fail(*answer.err);
  for (const auto& o : answer.outcomes) {
    if (o.Status == "ok" || o.Status == "missing") continue;
    return Fail(deck::Error(o.Err.empty() ? o.Status : o.Err));
  }
  return {};
}

bool runtimeRunning(const Context& ctx, std::string_view runtime_id, const localStackEnv& env) {
  if (!env.Detect) return false;
  const localmodel::Report r = env.Detect(ctx);
  if (runtime_id == "ollama") return r.ollama.running;
  if (runtime_id == "lmstudio") return r.lmStudio.running;
  return false;
}

}  // namespace deck::localstack
