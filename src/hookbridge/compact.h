// The compact form of one hook event: the telling keys of the agent's event,
// a correction flag for prompts and the redacted last answer, as one flat JSON
// object of strings with sorted keys. Part of the light executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::hookbridge {

// The kept keys, in the order they are taken from the input.
inline constexpr std::string_view kKeptKeys[] = {
    "hook_event_name", "session_id", "cwd",    "transcript_path", "tool_name", "notification_type", "title",
    "message",         "error",      "error_details", "reason", "agent_type", "source", "trigger",
};
inline constexpr size_t kMaxValueRunes = 1000;

// The compact event, or nothing when the input is not a JSON object or has no
// event name.
std::optional<std::string> CompactPayload(std::string_view raw);

// The agent's last answer as text: the non-blank "text" blocks of an
// assistant message joined by line feeds, or a plain JSON string.
std::string flattenAssistantMessage(std::string_view raw);

// Text helpers the tailer and dispatcher share.
std::string TrimUnicodeSpace(std::string_view s);
// The first `max` code points followed by "…" when longer; unchanged otherwise.
std::string CapRunes(std::string_view s, size_t max);

namespace json {
struct Member {
  std::string key;
  std::string_view raw;  // the value's text, validated
};
// The members of a JSON object, checked to its end (trailing text fails).
std::optional<std::vector<Member>> ObjectMembers(std::string_view text);
// A raw value that is a JSON string, decoded (bad UTF-8 reads as U+FFFD).
std::optional<std::string> DecodeString(std::string_view raw);
// s as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s);
}  // namespace json

}  // namespace deck::hookbridge
