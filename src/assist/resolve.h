// Finding the agent executable and its version, environment-list helpers, and
// reading a stored session transcript back into Events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "assist/event.h"
#include "base/context.h"
#include "base/files.h"

namespace deck::assist {

// Quarn first, then Claude Code: on PATH, then in the usual install folders.
// Empty when neither is installed.
std::string ResolveClaude();

// The trimmed output of `<path> --version`, cached by path and modification
// time; empty when it cannot be run.
std::string ClaudeVersion(const Context& ctx, const std::string& path, const std::vector<std::string>& env);

// The list without entries of those names (compared ignoring case).
std::vector<std::string> StripEnv(const std::vector<std::string>& env, const std::vector<std::string>& names);
// True when name is set to a non-empty value.
bool HasEnv(const std::vector<std::string>& env, std::string_view name);

// The transcript file of a session under Claude Code's projects folder, or "".
std::string findTranscriptEnv(std::string_view home, std::string_view session_id, const EnvLookup& lookup);
// The Events of a session's transcript; the last `limit` of them when limit > 0.
std::vector<Event> LoadTranscript(std::string_view home, std::string_view session_id, std::size_t limit);

}  // namespace deck::assist
