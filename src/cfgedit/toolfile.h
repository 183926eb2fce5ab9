// Reading and replacing the coding tools' own configuration files.
//
// A tool must never see a half-written file, and users link their settings
// into dotfile repositories, so a write goes through a temporary file beside
// the real target of any symbolic links and replaces it in one rename. The
// old file's permission bits and byte-order mark carry over to the new
// content. No locks and no notifications: callers that serialise a
// read-modify-write cycle, or must tell the drift watcher, do that themselves.
// (The program's own state files use the crash-safe writer instead, which
// keeps last-good copies.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::cfgedit {

// The file's content without a leading byte-order mark. A missing file, or a
// missing folder on its path, reads as empty content; other errors come back
// as the system gave them.
Result<std::string> Read(std::string_view path);

// The whole file as it is (byte-order mark included) and whether it exists;
// a missing file is empty text. Other failures read "读取 <path> 失败 / read: ...".
struct OptionalText {
  std::string text;
  bool exists = false;
};
Result<OptionalText> ReadOptional(const std::string& path);

// Deletes the file; one already gone is no error.
Result<void> RemoveIfPresent(const std::string& path);

// Replaces the file that Target(path) names by content. An existing file
// keeps its permission bits (mode applies to new files only) and its
// byte-order mark; missing folders are created (0755).
Result<void> WriteAtomic(std::string_view path, std::string_view content, uint32_t mode);

// The file a write to path lands in: path with its links resolved, also when
// the last link points at a file that does not exist yet.
Result<std::string> Target(std::string_view path);

// Whether path itself is a symbolic link; false when it cannot be examined.
bool IsLink(std::string_view path);

// content with a byte-order mark in front when the file now at path begins
// with one (and content is not empty and has none yet).
std::string KeepBOM(std::string_view path, std::string_view content);

// When every line break of reference is CR LF, every line break of text
// becomes CR LF; otherwise text unchanged.
std::string KeepCRLF(std::string_view text, std::string_view reference);

// Renames from over to, trying three times (waits of 100 and 200 ms) because
// another program may hold the target for a moment.
Result<void> RenameRetry(const std::string& from, const std::string& to);

// Deletes this target's temporary files that are older than ten minutes;
// younger ones may belong to a write in progress. Errors are ignored.
void RemoveStaleTemps(std::string_view target);

// Test seam, process-wide: replaces the single rename attempt. Returns the
// previous function; an empty one restores the system call.
using RenameFunc = std::function<Result<void>(const std::string& from, const std::string& to)>;
RenameFunc SetRenameForTest(RenameFunc fn);

}  // namespace deck::cfgedit
