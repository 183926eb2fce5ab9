// Crash-safe writing and reading of the program's own state files.
//
// A file is replaced in one step (temporary file, flush, rename, folder
// flush), so readers see the old or the new content, never a torn one. Files
// saved with WriteWithBak keep their previous valid content in "<path>.bak"
// and put damaged content aside as "<path>.bad-<stamp>" before overwriting it;
// readers that find a damaged file are served the last-good copy and the
// fallback is noted so the user can be told. Callers hold their own locks; the
// only state here is the process-wide list of recovery notes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace deck::atomicfile {

// Decides whether a file's bytes are usable. An empty Check means the
// default: content that is not blank after trimming white space.
using Check = std::function<bool(std::string_view data)>;

// One data file that was served from its last-good copy during this process.
struct Note {
  std::string File;  // base name of the data file
  std::string Path;  // full path of the data file
  std::string Why;   // what was wrong with it
  Time Bak;          // mtime of the last-good copy; zero when it could not be read
  Time At;           // when the note was made

  // {"file", "path", "why", "bak", "at"} with RFC 3339 times.
  nlohmann::ordered_json ToJSON() const;
};

// The wrapped sentinel of every UnreadableError ("unreadable").
const deck::Error& ErrUnreadable();

// A data file whose content and last-good copy are both unusable. Find it
// with As<UnreadableError>(); the error also wraps ErrUnreadable() and Err.
struct UnreadableError {
  std::string Path;
  deck::Error Err;  // its text describes the damage

  std::string Error() const;
};

// Replaces path with data in one step; the folder is created when missing.
// The target is unchanged and no temporary file is left when it fails.
Result<void> WriteFile(std::string_view path, std::string_view data, uint32_t perm);

// Refuses data that fails check, keeps the current valid content as the
// last-good copy (or quarantines current damaged content as a bad copy), then
// writes with WriteFile. An existing file keeps its permission bits.
Result<void> WriteWithBak(std::string_view path, std::string_view data, uint32_t perm,
                          const Check& check = {});

// The file's content when it passes check; otherwise the last-good copy's
// (and a recovery note), or an UnreadableError. A failed read of the file
// itself (a missing file included) is returned as it is.
Result<std::string> ReadLastGood(std::string_view path, const Check& check = {});

// For bytes of path that the caller already found unusable: the last-good
// copy when it is not blank and passes check (a recovery note is made), else
// an UnreadableError. std::nullopt stands for "no content at all".
Result<std::string> FallbackLastGood(std::string_view path, std::optional<std::string_view> damaged,
                                     const Check& check = {});

// Keeps a dated copy "<path>.corrupt-<UTC stamp of t>" of the file and
// returns its path; an existing copy with the same bytes is returned instead.
// A name already taken gets a "-2".."-999" suffix.
Result<std::string> BackupCorrupt(std::string_view path, const Time& t);

// Keeps content that its owner found damaged as "<path>.bad-<local stamp>"
// (an existing bad copy with the same bytes is reused) and returns its path.
Result<std::string> KeepBadCopy(std::string_view path, std::string_view content);

// Full paths of the corrupt copies of path, in name order.
Result<std::vector<std::string>> CorruptBackups(std::string_view path);

// Deletes path and its corrupt copies; the last-good and bad copies stay.
Result<void> RemoveWithBackups(std::string_view path);

// Syntactically valid, non-blank JSON (one leading UTF-8 BOM allowed).
bool JSONValid(std::string_view data);

// Whether a file name (or path) is one of the safety copies made here or by
// the configuration importer, which exporters and packagers leave out.
bool IsLeftoverCopy(std::string_view name);

// The recovery notes in the order they were made.
std::vector<Note> Recovered();
// Adds a note for a damaged file its owner set aside itself (one per path).
void NoteRecovery(std::string_view path, std::string_view why);
void ResetNotes();

// Test seams, process-wide.
//
// Called with the temporary file's path after it is written, flushed, closed
// and given its permission, just before the rename; a failure aborts the write
// as a failed rename does. Returns the previous hook; an empty one removes it.
using WriteHook = std::function<Result<void>(std::string_view tmp_path)>;
WriteHook SetWriteHookForTest(WriteHook hook);
// The clock for bad-copy stamps and note times; nullptr restores the system
// clock. The clock must outlive its use.
void SetClockForTest(const Clock* clock);

}  // namespace deck::atomicfile
