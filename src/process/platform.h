// How the process package reaches the machine: the system it runs on, the
// environment, files, and the short-lived query programs (PowerShell,
// tasklist, taskkill). Tests replace these to drive the Windows queries on
// any system.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::process {

// One run of a query program.
struct QueryCommand {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value entries; empty: our own environment
  bool hidden = true;            // no window and no console of its own
  // How long to keep reading the output pipes after the program was killed.
  std::chrono::milliseconds waitDelay{500};
};

struct QueryOutput {
  std::string out;  // standard output (with standard error when combined)
  std::string err;  // standard error, when collected apart
  std::optional<Error> runErr;  // could not start, or did not succeed ("exit status 1")
};

struct Platform {
  // "linux" or "windows".
  std::function<std::string()> os;
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<bool(const std::string& path)> fileExists;
  // Runs the command under ctx (killed when it ends); combine puts standard
  // error into out.
  std::function<QueryOutput(const Context& ctx, const QueryCommand& cmd, bool combine)> run;
};

// The facilities in use; replace fields in tests and restore them after.
Platform& hooks();
// The defaults: this system, its environment, its files, real programs.
Platform defaultHooks();

}  // namespace deck::process
