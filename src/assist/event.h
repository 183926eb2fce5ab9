// The agent's stream-json output as Events: one record per step of an
// assistant task, parsed from the agent's standard output or from a stored
// session transcript, and the JSON form the front-end and the store see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace deck::assist {

using EventKind = std::string;
inline constexpr std::string_view kKindInit = "init";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindToolUse = "tool_use";
inline constexpr std::string_view kKindToolResult = "tool_result";
inline constexpr std::string_view kKindPermission = "permission";
inline constexpr std::string_view kKindResult = "result";
inline constexpr std::string_view kKindError = "error";
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindStatus = "status";

// A tool call the agent was not allowed to make.
struct Denial {
  std::string ToolName;
  std::string ToolUseID;
  std::string Input;  // compact JSON, bounded
  bool operator==(const Denial&) const = default;
};

struct Event {
  std::string ThreadID;
  int64_t Seq = 0;
  EventKind Kind;
  Time At;  // zero when unknown
  std::string Text;
  std::string ToolName;
  std::string ToolUseID;
  std::string ToolInput;
  bool IsError = false;
  std::string SessionID;
  std::string Model;
  std::string Mode;
  double CostUSD = 0;
  int64_t Turns = 0;
  std::vector<Denial> Denials;
  std::string Reason;
  std::string Status;
  std::string Note;
};

// Bounds that keep a thread's event list small.
inline constexpr std::size_t kMaxToolInput = 4096;
inline constexpr std::size_t kMaxToolResult = 8192;

// Compact JSON of an Event in field order, empty optional fields left out.
std::string EventJSON(const Event& e);

// One standard-output line of a running agent (without its line break).
std::vector<Event> ParseLine(std::string_view line);
// One line of a stored transcript; every Event carries the line's time.
std::vector<Event> ParseTranscriptLine(std::string_view line);

// Re-encoded with sorted keys and <, >, & escaped; the raw text when it does
// not decode into a generic value.
std::string compactJSON(std::string_view raw);
// At most n bytes, cut before a UTF-8 character, "…" appended when cut.
std::string shorten(std::string_view s, std::size_t n);
// A tool result's content as text.
std::string flattenContent(std::string_view raw);

}  // namespace deck::assist
