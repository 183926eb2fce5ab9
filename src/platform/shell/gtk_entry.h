// The one entry point between the program and libkavra-deck-gtk.so, which
// holds the window so that GTK and WebKit are loaded only when one is shown.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell {

// Bumped whenever Options or this record change shape.
inline constexpr int kGtkShellAbi = 1;
inline constexpr const char* kGtkShellLibrary = "libkavra-deck-gtk.so";
inline constexpr const char* kGtkShellEntry = "kavra_deck_gtk_shell_run";

struct GtkShellCall {
  int abi = kGtkShellAbi;
  const Options* options = nullptr;
  // The program's own sentinels, so errors from the window compare equal to them.
  const Error* no_window = nullptr;
  const Error* notification_unavailable = nullptr;
  // Filled when the entry returns kGtkFailed.
  std::string error;
};

inline constexpr int kGtkRan = 0;
inline constexpr int kGtkFailed = 1;
inline constexpr int kGtkNoDisplay = 2;  // GTK could not open the display

using GtkShellEntryFn = int (*)(GtkShellCall* call);

// Loads the window library: `path`, or KAVRA_SHELL_GTK_LIB, or the library
// beside this program. Never unloaded: contexts may outlive the run.
Result<GtkShellEntryFn> LoadGtkShell(const std::string& path = {});

// Runs the window from the loaded library; kGtkNoDisplay comes back as the
// error "shell: cannot open the display".
Result<void> RunGtkShell(GtkShellEntryFn entry, const Options& options);

}  // namespace deck::platform::shell
