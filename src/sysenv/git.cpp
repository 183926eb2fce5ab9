#include <chrono>

#include "base/strings.h"
#include "platform/process/process.h"
#include "sysenv/sysenv.h"

namespace deck::sysenv {

namespace process = platform::process;

namespace {

// One git command's trimmed output; empty when it fails.
std::string GitOutput(const std::string& git, std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = git;
  cmd.args = std::move(args);
  cmd.new_session = true;  // never asks on a terminal
  cmd.timeout = std::chrono::seconds(10);
  cmd.max_output = 64 << 10;
  auto out = process::Run(cmd);
  if (!out || out->exit_code != 0) return {};
  return std::string(TrimSpace(out->stdout_data));
}

}  // namespace

Result<GitInfo> DetectGit() {
  GitInfo info;
  auto git = process::LookPath("git");
  if (!git) return info;
  info.Installed = true;
  info.Version = GitOutput(*git, {"--version"});
  info.UserName = GitOutput(*git, {"config", "--global", "user.name"});
  info.UserEmail = GitOutput(*git, {"config", "--global", "user.email"});
  return info;
}

}  // namespace deck::sysenv
