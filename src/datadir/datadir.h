// Where the program keeps its per-user state.
#pragma once

#include <string>

namespace deck::datadir {

// The per-user data folder "kavra-deck" inside the roaming application-data
// folder: $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config. Computed on
// every call (tests point the variables elsewhere) and never created here: each
// store makes the folders it needs. Never fails: with no home folder at all the
// result is the relative ".config/kavra-deck".
std::string AppDataBaseDir();

}  // namespace deck::datadir
