// The record of the user PATH around a vendor installer that writes it. The
// engine never adds PATH entries itself: it notes which entries were there
// before such an installer ran, and afterwards removes only entries added
// meanwhile that belong to the tool's footprint, after a failed attempt and,
// at uninstall, once they point at folders that are gone or empty. Every read
// and removal goes through UserPath and RemoveUserPath of Deps.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "installplan/deps.h"

namespace deck::installplan {

// Trimmed, with every set %NAME% replaced by its value from d.Getenv.
std::string expandPathEntry(const Deps& d, const std::string& entry);
// The form entries compare in: expanded, "\" separators, no trailing one,
// lower case.
std::string normPathEntry(const Deps& d, const std::string& entry);
// Normalised form to stored text for every non-blank entry; a later entry
// wins over an earlier one of the same form.
deck::Result<std::map<std::string, std::string>> userPathSet(const Deps& d);
// Whether the entry names a footprint path, the folder holding one, or
// something inside a footprint folder.
bool pathEntryOwned(const Deps& d, const std::string& entry, const std::vector<std::string>& footprint);
// Removes the owned entries whose form is not in before. Returns the
// removed texts and the first error; the walk goes on past a failed removal.
struct PathRemoval {
  std::vector<std::string> removed;
  std::optional<deck::Error> err;
};
PathRemoval removeAddedUserPath(const Deps& d, const std::set<std::string>& before,
                                const std::vector<std::string>& footprint);
// At uninstall: removes owned entries whose folder is missing or empty. Does
// nothing unless the target system is Windows.
PathRemoval PruneUserPath(const Deps& deps, const std::vector<std::string>& footprint);
// Missing, or listed with nothing in it; a folder that cannot be listed for
// another reason is neither.
bool dirMissingOrEmpty(const std::string& dir);

// The defaults of Deps.UserPath and Deps.RemoveUserPath: the user hive's
// PATH through the environment writers, which journal and publish each change.
deck::Result<std::vector<std::string>> defaultUserPath();
deck::Result<void> defaultRemoveUserPath(const std::string& entry);

}  // namespace deck::installplan
