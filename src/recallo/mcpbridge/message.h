// The bridge's reading and writing of single JSON-RPC lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::recallo::mcpbridge {

// One parsed input message. Raw values are the bytes as received.
struct message {
  std::optional<std::string> ID;  // absent for a notification (or a null id)
  std::string Method;
  std::optional<std::string> Params;
  bool Response = false;  // no method, but a "result" or an "error" key
};

// A refusal of the strict parser (written after "invalid request: ").
Result<message> parseMessage(std::string_view line);

// A tools/call's params.
struct toolCall {
  std::optional<std::string> Name;  // absent: missing or not a string
  std::map<std::string, std::string, std::less<>> Args;  // member name -> raw value
  std::optional<std::string> RawArgs;
  bool ArgsInvalid = false;  // present, not null, and not a strict object
};
toolCall parseToolCall(const std::optional<std::string>& params);

// A string member of an object read leniently (case-insensitive key, the
// last match kept), as a decoder into a record would; empty when absent.
std::string lenientString(std::string_view object_text, std::string_view key);

// text without insignificant white space, bytes of strings untouched;
// nullopt when it is not valid JSON.
std::optional<std::string> compact(std::string_view text);

// A method, key or tool name for an error text: its first 64 bytes and "…"
// when longer (never splitting a character), then quoted.
std::string quoteName(std::string_view name);

// Decodes a raw JSON value as a string; nullopt for any other type.
std::optional<std::string> decodeString(std::string_view raw);

}  // namespace deck::recallo::mcpbridge
