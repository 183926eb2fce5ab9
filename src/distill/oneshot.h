// One headless, read-only run of the coding agent: a system prompt in a
// temporary file, one user message, the reply text, model and cost, inside
// a time limit and a spending cap. The process never outlives the call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/runner.h"
#include "base/context.h"
#include "base/error.h"

namespace deck::distill {

// The running agent as a one-shot run sees it.
class Proc {
 public:
  virtual ~Proc() = default;
  virtual const assist::DoneSignal& Done() const = 0;
  virtual std::pair<std::string, std::optional<Error>> Err() const = 0;
  virtual void Kill() = 0;
  virtual Result<void> Send(std::string_view text) = 0;
  virtual void Stop(std::chrono::milliseconds grace) = 0;
};
using ProcPtr = std::shared_ptr<Proc>;

using LaunchFn = std::function<Result<ProcPtr>(const Context& ctx, assist::EventCallback on_event,
                                               const assist::RunSpec& spec)>;

// Starts the agent with assist::Start.
Result<ProcPtr> realLaunch(const Context& ctx, assist::EventCallback on_event, const assist::RunSpec& spec);

struct OneShotOptions {
  std::string Binary;
  std::string Cwd;
  std::optional<std::vector<std::string>> Env;
  std::string Model;
  double BudgetUSD = 0;                  // 0 or less: 0.5
  std::chrono::nanoseconds Timeout{0};   // below 1 ns: 240 s
  std::string TempDir;                   // empty: the system's temporary folder
  LaunchFn Launch;                       // empty: realLaunch
  std::string SessionID;                 // empty: a fresh UUID
};

inline constexpr double kDefaultBudgetUSD = 0.5;
inline constexpr std::chrono::seconds kDefaultTimeout{240};

// The tools a one-shot run may not touch, in the order they are passed.
const std::vector<std::string>& DisallowedTools();

struct OneShotResult {
  std::string Reply;
  double CostUSD = 0;
  std::string Model;
  // Set when an error was reported beside a non-empty reply (the budget ran
  // out, for example): the reply may be cut short.
  std::string Warning;
};

// The reply is meaningful only without an error; cost and model travel with
// the error too (zero and empty after a time-out), as `partial`.
Result<OneShotResult> runOneShot(const Context& ctx, std::string_view system_prompt, std::string_view user_message,
                                 OneShotOptions opts, OneShotResult* partial = nullptr);

}  // namespace deck::distill
