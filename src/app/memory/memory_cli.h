// The memory modes the coding tools start as short-lived children: no window,
// no application object, no log file. They find the running memory server
// only through its state and port files, read afresh at every call.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"

namespace deck::app::memory {

inline constexpr const char* kMemoryMCPFlag = "--memory-mcp";
inline constexpr const char* kMemoryContextFlag = "--memory-context";

struct MemoryCLISettings {
  bool endUser = false;  // the white-label end-user mode: the modes stay silent
  std::string language;
};

// The app mode and interface language from app-settings.json; an unreadable
// file reads as the personal mode with no language.
MemoryCLISettings memoryCLISettings();

// What the mode reads; each replaceable in tests.
struct MemoryMCPOptions {
  // The memory data folder (local data kavra-deck/memory); a failure or an
  // empty folder makes every forwarded call fail, proposals still queue.
  std::function<Result<std::string>()> dataDir;
  // The application data folder that holds memory-pending.
  std::function<std::string()> appDataDir;
  std::function<MemoryCLISettings()> settings;
};

// --memory-mcp: the stdio MCP bridge until standard input ends. Always 0.
int runMemoryMCPCLI(int in_fd, int out_fd, std::FILE* err, MemoryMCPOptions opts = {});

struct MemoryContextOptions {
  // The memory data folder; a failure or an empty folder: nothing is printed.
  std::function<Result<std::string>()> dataDir;
  std::function<MemoryCLISettings()> settings;
};

// --memory-context: the SessionStart hook with its own-session registry
// (self-sessions.json; one that cannot be read counts every session as our
// own), the context cache and a 400 ms git limit. Always 0, a crash included.
int runMemoryContextCLI(int in_fd, int out_fd, MemoryContextOptions opts = {});

}  // namespace deck::app::memory
