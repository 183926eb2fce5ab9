// The notice record handed to the notification transports.
#pragma once

#include <string>

#include "base/time.h"

namespace deck::notify {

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
};

}  // namespace deck::notify
