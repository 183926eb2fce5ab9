// The user's choices about the hosted download engine, in prefs.json. No
// cache: every reader loads the file when it needs a value.
#pragma once

#include <string>

#include "base/error.h"

namespace deck::dlengine {

struct Prefs {
  std::string StartMode = "lazy";  // "always" or "lazy"
  bool FollowDeckProxy = true;
  bool NotifyDone = true;
  bool NotifyFailed = true;
  bool NotifyApproval = true;
  bool ClipboardWatch = false;
  bool McpAllowRss = false;
  bool McpAllowDeleteFiles = false;

  bool operator==(const Prefs&) const = default;
};

// Never fails: a missing or undecodable file gives the defaults. A decoded
// file's missing boolean is false; a start mode other than "lazy" or
// "always" becomes "lazy".
Prefs loadPrefs(const std::string& path);
// Two-space indented, keys in field order, crash-safe, 0644. The start mode
// is stored as given.
Result<void> savePrefs(const std::string& path, const Prefs& p);

}  // namespace deck::dlengine
