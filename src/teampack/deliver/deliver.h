// Slots inside the tools' files: reading a file once, finding what a slot
// holds now and hashing it exactly as rendering hashed what it produced, and
// writing a slot into (or taking it out of) the planner's copy of a file with
// the format-keeping editors. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cfgedit/toml_doc.h"
#include "teampack/deliver/render.h"

namespace deck::teampack::deliver {

// A tool file read whole; a missing file is empty and not there.
struct FileRead {
  std::string text;
  bool exists = false;
};
using Reader = std::function<Result<FileRead>(const std::string& path)>;

// Files of at most this many bytes are read.
inline constexpr int64_t kMaxToolFileBytes = int64_t{16} << 20;

// Refuses a folder ("%s 是目录") and a file over 16 MiB ("%s 过大").
Result<FileRead> DefaultReader(const std::string& path);

// The address of a slot inside its file.
struct slot {
  std::string mode;
  bool hook = false;
  std::string block;
  std::vector<std::string> jsonPath;
  std::vector<std::string> tomlPath;
  std::string event, matcher, command;
  std::vector<std::string> args;
};

struct Located {
  std::string head, tail;
};
// Split at the first "/".
Located splitLocator(std::string_view locator);
slot makeSlot(std::string_view kind, std::string_view locator, std::string_view mode, std::string_view event,
              std::string_view matcher, std::string_view command, const std::vector<std::string>& args);

// The planner's working copy of one file.
struct fileState {
  std::string path;
  std::string before;
  bool exists = false;
  std::string cur;
  bool deleted = false;
  bool touched = false;
  uint32_t perm = 0;
  std::optional<Error> err;  // the read failed: never edited, never a change
};

struct Probed {
  bool found = false;
  std::string hash;
};
Result<Probed> probe(const fileState& fs, const slot& s);

// The first line of a table's header and the last line of its entries.
struct TOMLLines {
  int start = 0;
  int last = 0;
};
std::optional<TOMLLines> tomlRange(const cfgedit::TOMLDoc& doc, const std::vector<std::string>& path);
// The table's lines and, after one blank line, those of its env sub-table.
std::optional<std::string> tomlSlotText(const cfgedit::TOMLDoc& doc, const std::vector<std::string>& path);

// Puts the item's content into its slot; prev names a hook entry of an older
// delivery that the new one replaces. A failed edit leaves fs as it was.
Result<void> upsertInto(fileState& fs, const Item& item, const slot* prev);
Result<void> removeFrom(fileState& fs, const slot& s);

}  // namespace deck::teampack::deliver
