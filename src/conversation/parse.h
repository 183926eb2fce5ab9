// Reading the coding tools' transcripts: one JSON object per line in the
// shape Claude Code and Quarn write. Each accepted line becomes an Event with
// its kind, ids, time, flattened text, first tool call, model, token usage
// and friction signals. Lines of any other shape (Codex, Gemini records) are
// kept as "meta" events, so one parser serves every tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::conversation {

namespace EventType {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kToolUse = "tool_use";
inline constexpr std::string_view kToolResult = "tool_result";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kMeta = "meta";
}  // namespace EventType

// Friction of one line: the user interrupted, rejected a tool call, a tool
// call failed; and how many tool calls the line made.
struct Signals {
  bool Interrupt = false;
  int ToolRejects = 0;
  int ToolErrors = 0;
  int ToolCalls = 0;
  bool operator==(const Signals&) const = default;
};

struct Event {
  std::string Type;
  std::string MessageUUID;
  std::string ParentUUID;
  Time Timestamp;
  std::string Content;
  std::string ToolName;
  std::string ToolArgs;  // raw JSON of the call's input, as written
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  std::string MessageID;
  bool IsSidechain = false;
  std::string AgentID;
  std::string Raw;  // the whole line as read, without its line end
  // Not sent to the page:
  std::string Role;
  bool IsError = false;
  bool IsMeta = false;
  // The line's working folder; the index prefers it to the lossy folder-name decoding.
  std::string Cwd;
  Signals signals{};
  bool hasSignals = false;
};

// The page's form: type, messageUUID, parentUUID, timestamp, content,
// toolName, toolArgs, model, the four token counts, messageId, isSidechain,
// agentId, raw; empty ones left out except the timestamp.
nlohmann::ordered_json EventToJSON(const Event& e);

// Reads up to n bytes into buf; 0 at the end; an error stops parsing.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

inline constexpr size_t kReadBufferSize = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// Every accepted line in file order; a read error comes with the events read before it.
struct ParseResult {
  std::vector<Event> events;
  std::optional<Error> error;
};
ParseResult Parse(const ReadFn& read);
ParseResult ParseText(std::string_view text);
// An open failure gives no events and the error.
ParseResult ParseFile(const std::string& path);

// Calls fn for every non-empty line (without "\n" and a "\r" before it);
// lines longer than kMaxLineBytes are dropped whole.
std::optional<Error> scanLines(const ReadFn& read, const std::function<void(std::string_view)>& fn);
// One line to an event; false when it is not a JSON object line.
bool parseLine(std::string_view line, Event& out);

Signals SignalsOf(const Event& e);
bool IsRejectText(std::string_view text);
bool IsInterruptText(std::string_view text);

struct Usage {
  int64_t In = 0;
  int64_t Out = 0;
  int64_t CacheWrite = 0;
  int64_t CacheRead = 0;
  bool IsZero() const { return In == 0 && Out == 0 && CacheWrite == 0 && CacheRead == 0; }
  bool operator==(const Usage&) const = default;
};

// Turns usage repeated on several lines of one model message into per-line
// deltas, so each message is counted once. Remembers the last 256 ids.
class UsageFolder {
 public:
  static constexpr size_t kMaxIDs = 256;
  Usage Delta(const Event& e);
  bool Seen(const std::string& message_id) const { return seen_.contains(message_id); }

 private:
  std::map<std::string, Usage> seen_;
  std::deque<std::string> order_;
};

}  // namespace deck::conversation
