// The route-verification area: start, follow and cancel one verification per
// tool, and read the results kept per tool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "base/context.h"
#include "verify/engine.h"
#include "verify/route.h"
#include "verify/types.h"

namespace deck::bind {
template <>
struct TsRecord<verify::Result> {
  static constexpr std::string_view kName = "VerifyResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterVerifyBindings(bind::BindingTable& table);

// The money cap of a run: above 0.1 lowered to 0.1; zero or less left to the
// engine's default.
double verifyCap(double usd);

verify::Result VerifyTool(std::string_view toolId);
verify::Result VerifyToolWithBudget(std::string_view toolId, double usd);
std::optional<verify::Result> VerifyLast(std::string_view toolId);
std::vector<verify::Result> VerifyHistory(std::string_view toolId);
bool VerifyCancel(std::string_view toolId);

// Replaceable for tests: the engine, the data folder, the gateway's URL and
// the user's persisted variables.
extern std::function<verify::Result(const Context&, verify::Options)> verifyRun;
extern std::function<std::string()> verifyDataDir;
extern std::function<std::string()> verifyGatewayURL;
extern std::function<std::string(std::string_view)> verifyUserEnv;

// The reader route resolution is given: the persisted user variable, trimmed,
// when set; else this process's environment.
std::string verifyGetenv(std::string_view name);

}  // namespace deck::app
