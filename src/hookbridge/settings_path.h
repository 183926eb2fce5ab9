// The coding agent's user settings file, and the one lock every rewrite of it
// holds. Quarn's file by default; Claude Code's when the user has pointed
// Claude Code at a configuration folder of its own.
#pragma once

#include <mutex>
#include <string>

namespace deck::hookbridge {

// Worked out afresh on every call; empty when no path can be found.
std::string claudeSettingsPath();

// Held for a whole read-modify-write of that file, never while waiting for
// the user. The same lock as every other writer of the agents' settings.
std::mutex& claudeSettingsMu();

}  // namespace deck::hookbridge
