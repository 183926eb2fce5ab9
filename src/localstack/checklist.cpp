#include "localstack/checklist.h"

#include <nlohmann/json.hpp>

namespace deck::localstack {

namespace {
Step make(std::string_view id, std::string_view state, std::string_view blocker = {}) {
  return Step{std::string(id), std::string(state), std::string(blocker)};
}
}  // namespace

Step stepRuntime(bool installed, bool running) {
  if (installed && running) return make("runtime", StepDone);
  if (!installed) return make("runtime", StepTodo);
  return make("runtime", StepTodo, "need-started");
}

// A model the engine already lists needs no weights file any more.
Step stepWeights(bool weights_done, bool weights_external, bool present) {
  return make("weights", weights_done || weights_external || present ? StepDone : StepTodo);
}

Step stepImport(bool installed, bool running, bool weights_done, bool weights_external, bool present) {
  if (present) return make("import", StepDone);
  if (!installed) return make("import", StepBlocked, "need-runtime");
  if (!running) return make("import", StepBlocked, "need-started");
  if (weights_done || weights_external) return make("import", StepTodo);
  return make("import", StepBlocked, "need-weights");
}

Step stepConnect(bool present, bool connected) {
  if (connected) return make("connect", StepDone);
  if (present) return make("connect", StepTodo);
  return make("connect", StepBlocked, "need-model");
}

Step stepVerify(bool present, bool running, bool verified) {
  if (verified) return make("verify", StepDone);
  if (!present) return make("verify", StepBlocked, "need-model");
  if (running) return make("verify", StepTodo);
  return make("verify", StepBlocked, "need-started");
}

Checklist BuildChecklist(bool installed, bool running, bool weights_done, bool weights_external, bool present,
                         bool connected, bool verified) {
  Checklist c;
  c.Steps = {stepRuntime(installed, running), stepWeights(weights_done, weights_external, present),
             stepImport(installed, running, weights_done, weights_external, present), stepConnect(present, connected),
             stepVerify(present, running, verified)};
  std::string first_open;
  for (const auto& s : c.Steps) {
    if (s.State == StepDone) {
      ++c.Done;
      continue;
    }
    if (c.Next.empty() && s.State == StepTodo) c.Next = s.ID;
    if (first_open.empty()) first_open = s.ID;
  }
  if (c.Next.empty()) c.Next = first_open;
  return c;
}

void to_json(nlohmann::ordered_json& j, const Step& s) {
  j = nlohmann::ordered_json{{"id", s.ID}, {"state", s.State}};
  if (!s.Blocker.empty()) j["blocker"] = s.Blocker;
}

void to_json(nlohmann::ordered_json& j, const Checklist& c) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& s : c.Steps) steps.push_back(s);
  j = nlohmann::ordered_json{{"steps", std::move(steps)}, {"next", c.Next}, {"done", c.Done}};
}

}  // namespace deck::localstack
