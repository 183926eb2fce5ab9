// Client of Orvek, the durable agent-run service that may run beside this
// program: its health and the submission of one run to its queue.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::orvekdrive {

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:3000";
inline constexpr std::size_t kBodyLimit = 256 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{8};

struct Status {
  bool Online = false;
  std::string BaseURL;
  std::string APIVersion;
  std::string QueueEngine;
  std::string Detail;
};

struct RunRequest {
  std::string Name;
  std::string WorkflowID;
  double BudgetUSD = 0;
  std::map<std::string, std::string> Params;
};

struct RunInfo {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Error;
};

using Json = nlohmann::ordered_json;
void to_json(Json& j, const Status& v);
void from_json(const Json& j, Status& v);
void to_json(Json& j, const RunRequest& v);
void to_json(Json& j, const RunInfo& v);
void from_json(const Json& j, RunInfo& v);
std::string StatusTsDeclaration();
std::string RunInfoTsDeclaration();

class Client {
 public:
  std::string BaseURL;
  std::chrono::milliseconds Timeout = kRequestTimeout;

  // Never fails: what went wrong is in Detail.
  orvekdrive::Status Health(const Context& ctx) const;
  // A 404 is the placeholder run "degraded-local"; other statuses outside
  // 2xx, and transport failures, are errors.
  Result<RunInfo> SubmitRun(const Context& ctx, std::string_view name, std::string_view workflowID,
                            const std::map<std::string, std::string>& params, double budgetUSD) const;
};

// Blank (or only white space) gives kDefaultBaseURL; trailing "/" are removed.
Client New(std::string_view baseURL);

}  // namespace deck::orvekdrive
