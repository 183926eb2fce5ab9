// The five steps from a bare machine to a tested local model, each "todo",
// "done" or "blocked" with why, and the one the user should do next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace deck::localstack {

using StepState = std::string;
inline constexpr std::string_view StepTodo = "todo";
inline constexpr std::string_view StepDone = "done";
inline constexpr std::string_view StepBlocked = "blocked";

struct Step {
  std::string ID;
  StepState State;
  std::string Blocker;
};

struct Checklist {
  std::vector<Step> Steps;  // runtime, weights, import, connect, verify
  std::string Next;
  int Done = 0;
};

Step stepRuntime(bool installed, bool running);
Step stepWeights(bool weights_done, bool weights_external, bool present);
Step stepImport(bool installed, bool running, bool weights_done, bool weights_external, bool present);
Step stepConnect(bool present, bool connected);
Step stepVerify(bool present, bool running, bool verified);

Checklist BuildChecklist(bool installed, bool running, bool weights_done, bool weights_external, bool present,
                         bool connected, bool verified);

void to_json(nlohmann::ordered_json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const Checklist& c);

}  // namespace deck::localstack
