// The recycle bin of the desktop: the freedesktop Trash of the user's home
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash). An item moves into
// files/ under a free name, and info/<name>.trashinfo records where it came
// from and when, so file managers can show and restore it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

namespace deck::platform::trash {

// The home trash folder; fails when neither XDG_DATA_HOME (absolute) nor the
// home folder is known.
Result<std::string> HomeTrash(const EnvLookup& lookup);

struct Trashed {
  std::string name;       // inside files/
  std::string file_path;  // where the item now is
  std::string info_path;
};

// Moves path into the trash folder: a symbolic link is moved itself, never
// what it leads to. path must be absolute. A name already taken in files/ or
// info/ gets ".2", ".3", ... An item on another file system is copied (links
// kept as links) and then removed.
Result<Trashed> MoveToTrash(std::string_view path, std::string_view trash_dir, const Time& deleted_at);

// The .trashinfo text: the path percent-encoded (all but unreserved
// characters and "/") and the deletion time in local time without a zone.
std::string InfoText(std::string_view path, const Time& deleted_at);

// Moves base/rel into the Trash of the item's own file system: the home trash
// when it lies on that file system, else the top directory's
// ($top/.Trash/$uid when that is a sticky folder and no link, else
// $top/.Trash-$uid made 0700, with Path= relative to $top). The folders of
// rel are opened one by one without following links, so a folder swapped for
// a link fails with ELOOP or ENOTDIR and nothing outside base moves. Only a
// rename moves it: nothing is ever copied or deleted (EXDEV fails).
Result<Trashed> MoveBelow(std::string_view base, std::string_view rel, const EnvLookup& lookup, const Time& deleted_at);
std::string EncodePath(std::string_view path);

}  // namespace deck::platform::trash
