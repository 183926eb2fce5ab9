// The status-line area: switching the agent's `statusLine` to this program's
// `--statusline` and back (another party's line only with the user's
// confirmation), the start-up repair after the executable moved, the audit
// undo of "claude.statusline" and the first balance right after enabling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "audit/audit.h"
#include "base/error.h"

namespace deck::app::statusline {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kStatusLineOp = "claude.statusline";
inline constexpr std::string_view kStatusLineTarget = "quarn";
inline constexpr std::string_view kStatusLineArg = "--statusline";
inline constexpr std::string_view kHealTask = "statusline-heal";

struct ClaudeStatusLineState {
  bool Success = false;
  std::string State;    // "off", "ours", "other"; empty when the file could not be read or written
  std::string Command;  // omitted when empty
  std::string Reason;   // "conflict", "config_error"; omitted when empty
  std::string Message;  // omitted when empty
};
void to_json(Json& j, const ClaudeStatusLineState& s);

ClaudeStatusLineState GetClaudeStatusLine();
ClaudeStatusLineState SetClaudeStatusLine(bool enable, bool confirm);

// The command text that runs `exe arg`: POSIX single quotes away from
// Windows; on Windows the short folder with forward slashes, quoted only
// when it holds a character a shell would read.
std::string claudeCommandFor(std::string_view exe, std::string_view arg, bool git_bash, std::string_view os,
                             const std::function<std::string(std::string_view)>& short_path);
// Windows' short form of a path; empty text here, where there is none.
std::string windowsShortPath(std::string_view path);

ClaudeStatusLineState statusLineState(const std::optional<Json>& status_line);
bool isOurStatusLine(const Json& status_line);
Result<Json> desiredStatusLine();

// Rewrites our line when the executable's command changed; never another's.
void healClaudeStatusLine();
void registerClaudeStatusLineUndo(audit::Journal* journal);
// Fills the balance cache once (15 s in all, 10 s per request).
void warmStatusLineCache();

// Replaceable for tests: this program's path as the system reports it, the
// Git Bash search, and where the warm-up runs (a background task by default).
extern std::function<Result<std::string>()> executablePath;
extern std::function<bool()> detectGitBash;
extern std::function<void(std::function<void()>)> startWarmUp;

}  // namespace deck::app::statusline

namespace deck::bind {
template <>
struct TsRecord<app::statusline::ClaudeStatusLineState> {
  static constexpr std::string_view kName = "ClaudeStatusLineState";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterStatusLineBindings(bind::BindingTable& table);

}  // namespace deck::app
