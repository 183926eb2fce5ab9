// The transcript readers: a chunk of a coding tool's transcript in, the
// dialogue out (what the user typed and what the assistant answered), each
// message with an id that is the same on every read of the same line. Only
// lines ended by a line feed are read, so an unfinished last line waits for a
// later read. Pure functions of the bytes they are given.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace deck::recallo::memsync {

struct Record {
  std::string ID;
  std::string Role;  // "user" or "assistant"
  Time TS;           // UTC
  std::string Text;
  std::string SessionID;  // safeID form
  std::string Cwd;
  bool operator==(const Record&) const = default;
};

// Claude Code: the records and the bytes consumed; stem is the file name
// without its extension, the session of lines that name none.
struct Extracted {
  std::vector<Record> records;
  size_t consumed = 0;
  std::string sessionID;  // the session a Codex or Gemini chunk declares
  bool snapshot = false;  // Gemini: the chunk rewrote the whole message list
  bool ignore = false;    // Gemini: not a main session
};
Extracted Extract(std::string_view data, std::string_view stem);
Extracted ExtractCodex(std::string_view data, std::string_view conversation_id);
Extracted ExtractGemini(std::string_view data, std::string_view conversation_id);

// Letters, digits, _ . : - kept, every other character one "_", at most 128
// bytes, "unknown" when nothing is left.
std::string safeID(std::string_view text);
// "h-" and the first 32 hex digits of the SHA-1 of the bytes.
std::string hashedID(std::string_view bytes);
// 1 to 128 of A-Z a-z 0-9 _ . : -
bool validMessageID(std::string_view id);

// Bytes up to and including the last line feed; 0 without one.
size_t completeLines(std::string_view data);

// Removes the pasted contents of referenced files, markers included; the
// flag carries an open region from one part of a message to the next.
std::string stripReferenced(std::string_view text, bool& in_region);

// The Gemini messages of one chunk in first-seen order, a rewritten message
// keeping its place and taking its last content.
struct gemEntry {
  std::string raw;  // the bytes the message was read from
  std::string id;
};
class gemReplay {
 public:
  void reset();
  void upsert(gemEntry e);
  const std::vector<gemEntry>& entries() const { return list_; }

 private:
  std::vector<gemEntry> list_;
  std::map<std::string, size_t, std::less<>> index_;
};

}  // namespace deck::recallo::memsync
