#include "localstack/checklist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::localstack {
namespace {

std::string render(const Checklist& c) {
  std::string out;
  for (const auto& s : c.Steps) {
    out += s.ID + "=" + s.State + (s.Blocker.empty() ? "" : "/" + s.Blocker) + " ";
  }
  return out + "next=" + c.Next + " done=" + std::to_string(c.Done);
}

TEST(Checklist, StepRulesAndNext) {
  struct Case {
    bool installed, running, weights, external, present, connected, verified;
    std::string want;
  };
  const Case cases[] = {
      {false, false, false, false, false, false, false,
       "runtime=todo weights=todo import=blocked/need-runtime connect=blocked/need-model verify=blocked/need-model "
       "next=runtime done=0"},
      {true, true, true, false, false, false, false,
       "runtime=done weights=done import=todo connect=blocked/need-model verify=blocked/need-model next=import done=2"},
      {true, false, true, false, false, false, false,
       "runtime=todo/need-started weights=done import=blocked/need-started connect=blocked/need-model "
       "verify=blocked/need-model next=runtime done=1"},
      {true, false, false, false, true, true, false,
       "runtime=todo/need-started weights=done import=done connect=done verify=blocked/need-started next=runtime "
       "done=3"},
      {true, true, true, true, true, true, true,
       "runtime=done weights=done import=done connect=done verify=done next= done=5"},
      {false, false, false, false, true, false, false,
       "runtime=todo weights=done import=done connect=todo verify=blocked/need-started next=runtime done=2"},
      // Weights picked outside the default folder count as done for the import.
      {true, true, false, true, false, false, false,
       "runtime=done weights=done import=todo connect=blocked/need-model verify=blocked/need-model next=import done=2"},
      {true, true, false, false, false, false, false,
       "runtime=done weights=todo import=blocked/need-weights connect=blocked/need-model verify=blocked/need-model "
       "next=weights done=1"},
      {true, true, true, false, true, true, false,
       "runtime=done weights=done import=done connect=done verify=todo next=verify done=4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(BuildChecklist(c.installed, c.running, c.weights, c.external, c.present, c.connected, c.verified)),
              c.want);
  }
}

TEST(Checklist, JSONLeavesOutEmptyBlockers) {
  const Checklist got = BuildChecklist(true, false, true, false, true, true, true);
  EXPECT_EQ(got.Next, "runtime");
  const nlohmann::ordered_json j = got;
  EXPECT_EQ(j.dump(),
            R"({"steps":[{"id":"runtime","state":"todo","blocker":"need-started"},{"id":"weights","state":"done"},)"
            R"({"id":"import","state":"done"},{"id":"connect","state":"done"},{"id":"verify","state":"done"}],)"
            R"("next":"runtime","done":4})");
}

}  // namespace
}  // namespace deck::localstack
