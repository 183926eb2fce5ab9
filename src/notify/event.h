// The notice record handed to the notification transports.
#pragma once

#include <memory>
#include <string>

#include "base/time.h"

namespace deck::notify {

// A person's answer to a notice that asked for one.
using Decision = std::string;
inline constexpr const char* kDecisionAllow = "allow";
inline constexpr const char* kDecisionBlock = "block";

class DecisionQueue;

// Attached to a notice whose publisher waits for a decision; never serialised.
struct ApprovalRequest {
  std::string Command;
  std::string Reason;
  std::string RuleID;
  std::shared_ptr<DecisionQueue> Reply;
};

struct Event {
  std::string ID;
  Time time;
  std::string Kind;      // session_done, needs_input, api_error, distill_hint, ...
  std::string Severity;  // success, warning, error, info
  std::string Title;
  std::string Body;
  std::string Project;
  std::string ThreadID;
  std::string Cwd;
  std::string Tool;
  std::string URL;
  std::shared_ptr<ApprovalRequest> Approval;
};

}  // namespace deck::notify
