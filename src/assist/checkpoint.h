// Git checkpoints of a task folder: what the work tree held before the agent
// ran, the list of files changed since, a per-file diff, and putting chosen
// files back. Taking a checkpoint never touches the user's work tree, index,
// branches or stash list: tracked files go into a dangling stash commit and
// untracked files into blobs, both kept alive by a ref under
// refs/kavra/checkpoints/ so that git gc does not prune them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::assist {

struct Checkpoint {
  std::string Ref;                               // stash commit, or HEAD when the tree was clean
  std::map<std::string, std::string> Untracked;  // path (as git prints it) -> blob id
  std::vector<std::string> Skipped;              // untracked files whose content was not kept
  Time CreatedAt;                                // UTC
};

struct FileChange {
  std::string Path;  // relative to the top folder, forward slashes
  std::string Kind;  // added, deleted or modified
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Restorable = false;
  bool operator==(const FileChange&) const = default;
};

inline constexpr std::size_t kMaxUntrackedBlobs = 500;
inline constexpr int64_t kMaxBlobBytes = 5 * 1024 * 1024;
inline constexpr std::chrono::seconds kGitTimeout{30};

// The stored JSON forms (keys ref, untracked, skipped, createdAt; path, kind,
// added, removed, restorable).
std::string CheckpointJSON(const Checkpoint& cp);
Result<Checkpoint> ParseCheckpoint(std::string_view text);
std::string ChangesJSON(const std::vector<FileChange>& changes);
Result<std::vector<FileChange>> ParseChanges(std::string_view text);

// "no checkpoint": Changes, Restore and Diff without a checkpoint.
const Error& ErrNoCheckpoint();

// Every operation takes the task folder (any folder inside the work tree).
bool IsGitRepo(const Context& ctx, const std::string& dir);
int DirtyCount(const Context& ctx, const std::string& dir);
Result<Checkpoint> CreateCheckpoint(const Context& ctx, const std::string& dir);
Result<std::vector<FileChange>> Changes(const Context& ctx, const std::string& dir,
                                        const std::optional<Checkpoint>& cp);

struct RestoreResult {
  std::vector<std::string> Restored;
  std::optional<Error> Err;  // names every file that failed
};
// Only Restorable entries are acted on. A failure before any file (no
// checkpoint, no repository) comes back in Err with nothing restored.
RestoreResult Restore(const Context& ctx, const std::string& dir, const std::optional<Checkpoint>& cp,
                      const std::vector<FileChange>& changes);
Result<std::string> Diff(const Context& ctx, const std::string& dir, const std::optional<Checkpoint>& cp,
                         const std::string& path);

// The ref that keeps a checkpoint's objects reachable, and its removal (for
// when the thread that owns the checkpoint is deleted). Dropping a ref that
// is already gone succeeds.
std::string CheckpointKeepRef(const Checkpoint& cp);
Result<void> DropCheckpoint(const Context& ctx, const std::string& dir, const Checkpoint& cp);

// The runners. git puts -c core.quotepath=off in front of args; gitBytes and
// gitAllowExit1 pass args as given, the latter taking exit code 1 as success.
// env adds NAME=value entries to ours. Each run ends after kGitTimeout or at
// ctx's deadline, whichever comes first.
struct GitOpts {
  std::vector<std::string> env{};
  std::optional<std::string> stdin_data{};
};
Result<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                        const GitOpts& opts = {});
Result<std::string> gitBytes(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);
Result<std::string> gitAllowExit1(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// The number of lines of a file (a last line without a line feed counts).
int64_t countLines(const std::string& path);

}  // namespace deck::assist
