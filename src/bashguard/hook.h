// `kavra-deck --bashguard`: the coding agent's PreToolUse hook for shell
// commands. The event comes on standard input; a blocked command exits 2 with
// the reason on standard error (the agent hands it to the model) and one line
// in the block log, anything else exits 0. Every failure lets the command
// through. Standard output is never written. Part of the light executable.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bashguard/engine.h"
#include "hookbridge/spool.h"

namespace deck::bashguard {

inline constexpr std::string_view kBlockLogName = "bashguard-blocks.jsonl";
inline constexpr int kDefaultRecentBlocks = 50;

struct HookInput {
  std::string HookEventName;
  std::string ToolName;
  struct {
    std::string Command;
  } ToolInput;
  std::string Cwd;
};

// One line of the block log.
struct BlockEntry {
  std::string Time;  // local time, RFC 3339 with the fraction of a second
  std::string Tool;  // as received
  std::string Command;
  std::string RuleID;
  std::string Reason;
  std::string Severity;
  std::string Cwd;  // left out when empty
};

int runBashGuardCLI(int in, std::FILE* err);

struct HandleResult {
  int code = 0;
  std::string error;  // why nothing was judged, for callers that care
};
HandleResult HandleStdin(int in, std::FILE* err, const std::string& logPath, const Engine& engine);

// Bash and PowerShell (trimmed, any case) are judged; nothing else is.
std::optional<ToolShell> shellForToolName(std::string_view toolName);

// Appends one entry as a single write to the log opened for appending (0600,
// its folder 0700 when missing); the command is redacted first. An empty path
// does nothing. Empty, or the message.
std::string appendBlockLog(const std::string& path, const hookbridge::WallTime& at, std::string_view tool,
                           std::string_view command, std::string_view ruleID, std::string_view reason,
                           std::string_view severity, std::string_view cwd);

// The newest entries first, read from the end of the log; a limit of 0 or
// less means 50. Empty and damaged lines are skipped; a missing log gives none.
std::expected<std::vector<BlockEntry>, std::string> ReadRecentBlocks(const std::string& path, int limit);

}  // namespace deck::bashguard
