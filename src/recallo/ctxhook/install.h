// The SessionStart hook entry that runs `<this program> --memory-context`:
// kept as exactly one entry in the coding agent's settings file while the
// memory server generates memories, pointed at the program's current
// executable, and removed when generation goes off. The entry is edited
// only through the hooks section editor, under the settings writers' lock
// from the listing to the last write, with a backup copy first.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::recallo::ctxhook {

inline constexpr std::string_view kHookEvent = "SessionStart";
inline constexpr std::string_view kHookArg = "--memory-context";
inline constexpr int64_t kHookTimeout = 3;

// Base names compared ("\" read as "/"); nothing trimmed. Paths are
// case-sensitive here, so the comparison is exact.
bool sameBaseName(std::string_view a, std::string_view b);
// Lexically cleaned paths compared ("\" read as "/"); nothing trimmed.
bool samePath(std::string_view a, std::string_view b);
// A SessionStart hook with exactly the one argument, whose command has the
// executable's base name (any command when exe is empty).
bool isOurs(const hooksmgr::Entry& e, std::string_view exe);

struct HookStatus {
  bool Installed = false;
  std::string Command;
  bool Stale = false;  // our entry names another path than exe
};
Result<HookStatus> CurrentStatus(const std::string& settings, std::string_view exe);
// Leaves exactly the one canonical entry for exe; true when the file changed.
Result<bool> Install(const std::string& settings, const std::string& exe);
// Removes every entry of ours; true when the file changed.
Result<bool> Uninstall(const std::string& settings, std::string_view exe);

}  // namespace deck::recallo::ctxhook
