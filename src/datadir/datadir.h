// Where the program keeps its per-user state.
#pragma once

#include <string>

#include "base/error.h"

namespace deck::datadir {

// The per-user data folder "kavra-deck" inside the roaming application-data
// folder: $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config. Computed on
// every call (tests point the variables elsewhere) and never created here: each
// store makes the folders it needs. Never fails: with no home folder at all the
// result is the relative ".config/kavra-deck".
std::string AppDataBaseDir();

// Makes the data folder private to the user: creates it 0700 when missing,
// and narrows what is there (state files that hold keys, prompts and usage,
// logs, the database) to the owner: folders 0700, files without group and
// other bits. Links are never followed. Fails only when the folder itself
// cannot be made or narrowed; entries that cannot be are skipped.
Result<void> MakePrivate(const std::string& dir);

}  // namespace deck::datadir
