// One hook event as the running program sees it: a spool line read back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace deck::hookbridge {

struct Event {
  Time ReceivedAt;  // with the UTC offset the bridge wrote
  std::string Name;
  std::string SessionID;
  std::string Cwd;
  std::string TranscriptPath;
  std::string ToolName;
  std::string Matcher;  // what the agent's matchers test for this event
  std::string LastAssistantText;
  std::string Title;
  std::string Message;
  std::string ErrorMessage;
  bool Correction = false;
};
nlohmann::ordered_json ToJSON(const Event& e);

// The compact event of a spool line, or nothing when it does not decode or
// has no event name.
std::optional<Event> ParseEvent(const Time& receivedAt, std::string_view compact);

// One calendar day of hook activity.
struct DayStats {
  std::string Date;  // YYYY-MM-DD
  int64_t Turns = 0;
  int64_t Subagents = 0;
  int64_t Notifications = 0;
  int64_t Failures = 0;
  int64_t Prompts = 0;
  int64_t Corrections = 0;
  std::map<std::string, int64_t> ToolCalls;
  bool operator==(const DayStats&) const = default;
};
struct Stats {
  std::vector<DayStats> Days;  // oldest first
};
nlohmann::ordered_json ToJSON(const DayStats& d);
nlohmann::ordered_json ToJSON(const Stats& s);

}  // namespace deck::hookbridge
