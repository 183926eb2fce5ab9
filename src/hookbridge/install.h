// Writing the bridge's command hooks (`kavra-deck --hook`) into the agent's
// settings file, taking them out again, previewing them, and telling which
// events carry one and whether it names the running program. All edits go
// through the hooks editor, which copies the file before each change; the
// caller holds the settings lock around Install and Uninstall.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::hookbridge {

// One handler as it would be written.
struct PreviewEntry {
  std::string Event;
  std::string Matcher;  // empty: none
  std::string Command;
  std::vector<std::string> Args;
  bool Async = false;
  int64_t Timeout = 0;
};

struct Status {
  bool Installed = false;
  std::vector<std::string> Events;  // sorted; empty when none
  std::string ExePath;
  std::string CurrentExePath;
  bool Stale = false;
  bool DevBuild = false;
  bool HasSnapshot = false;
  std::string SettingsPath;
};

// The ten events the bridge handles; the first nine are the default set.
const std::vector<std::string>& SupportedEvents();

// Empty: the nine defaults in table order. Otherwise trimmed, checked,
// distinct and sorted.
Result<std::vector<std::string>> normalizeEvents(const std::vector<std::string>& events);
Result<std::vector<PreviewEntry>> Preview(const std::vector<std::string>& events, const std::string& exePath);
Result<Status> CurrentStatus(const std::string& settingsPath, const std::string& exePath);
Result<void> Install(const std::string& settingsPath, const std::vector<std::string>& events, const std::string& exePath);
Result<void> Uninstall(const std::string& settingsPath, const std::string& exePath);

// The executable of an older handler written as one quoted path followed by
// " --hook"; empty when the text is not that.
std::string parseLegacyHookCommand(std::string_view command);
// The same file name (text after the last slash or backslash), ignoring case.
bool sameBaseName(std::string_view a, std::string_view b);
// The same path after cleaning; goos "windows" also folds backslashes and case.
bool samePathFor(std::string_view goos, std::string_view a, std::string_view b);

}  // namespace deck::hookbridge
