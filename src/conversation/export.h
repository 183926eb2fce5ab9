// Two operations on one indexed conversation: writing it out as a readable
// Markdown document or a JSON file (optionally with tool arguments, tool
// output and the raw lines left out), and forking it at a message into a new
// transcript beside the parent, with a side file that records the link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "conversation/discovery.h"
#include "conversation/index.h"
#include "conversation/parse.h"

namespace deck::conversation {

inline constexpr std::string_view kExportDirName = "conversation-exports";

namespace ExportFormat {
inline constexpr std::string_view kMarkdown = "markdown";
inline constexpr std::string_view kJSON = "json";
}  // namespace ExportFormat

// Writes one export file (0600, never replacing an existing one) into
// out_dir and returns its path. `now` names the file.
Result<std::string> Export(const std::vector<Event>& events, std::string_view format, const std::string& out_dir,
                           bool redact, const ConversationMeta& row, const Time& now = Now());
std::string renderMarkdown(const std::vector<Event>& events, bool redact, const ConversationMeta& row);
// "<tool>-<session id, bytes other than [-0-9A-Za-z] as _>-<YYYYMMDD-HHMMSS local>.<ext>".
std::string exportFileName(std::string_view tool, std::string_view session_id, const Time& now,
                           std::string_view ext);

struct ForkResult {
  std::string NewSessionID;
  std::string NewPath;
  std::string ParentPath;
  std::string ForkPointUUID;
  int MessagesKept = 0;
};
nlohmann::ordered_json ForkResultToJSON(const ForkResult& r);

struct ForkSidecar {
  std::string ParentSessionID;
  std::string ForkPointUUID;
  Time ForkedAt;
};

// Copies the parent's lines up to and including the one whose uuid is
// fork_point into <new v4 uuid>.jsonl in the parent's folder and writes its
// side file. Any failure once the child exists removes it again.
Result<ForkResult> Fork(const SessionFile& parent, std::string_view fork_point, const Time& now = Now());

// Writes all of data to fd (EINTR retried); errors name path.
Result<void> writeAll(int fd, std::string_view data, const std::string& path);

// A random version 4 UUID, lower case, from the system's random source.
Result<std::string> newSessionID();
// The transcript's path without its extension, then ".kavra.json".
std::string sidecarPath(std::string_view transcript);
Result<void> writeForkSidecar(const std::string& transcript, std::string_view parent_session_id,
                              std::string_view fork_point, const Time& at);
// A missing or malformed side file is an error.
Result<ForkSidecar> readForkSidecar(const std::string& transcript);

}  // namespace deck::conversation
