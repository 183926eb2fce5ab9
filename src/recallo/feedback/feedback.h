// The user's marks on remembered items: useful or wrong, with a short note
// and a snapshot of the item as it was, kept on this machine one JSON file
// per mark so they outlive changes on the memory server. The newest mark of
// an item hides the older ones; the marks export as CSV for spreadsheets.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "recallo/client.h"

namespace deck::recallo::feedback {

inline constexpr size_t kMaxItemID = 128;
inline constexpr size_t kMaxNote = 500;

struct Mark {
  std::string ItemID;
  std::string Verdict;  // "useful" or "wrong"
  std::string Note;
  Time MarkedAt;  // zero: the store's clock
  Item Snapshot;
};

nlohmann::ordered_json ToJSON(const Mark& m);
Result<Mark> ParseMark(std::string_view data);

// "反馈不合法"; every validation failure wraps it.
const Error& ErrInvalid();
Result<void> Validate(const Mark& m);

// The file name part of an item id: its first 64 characters, all but ASCII
// letters, digits, "-" and "_" as "_".
std::string nameID(std::string_view item_id);
// A cell guarded against being read as a formula.
std::string csvCell(std::string_view s);

class Store {
 public:
  // clock must outlive the store.
  explicit Store(std::string dir, const Clock& clock = SystemClock()) : dir_(std::move(dir)), clock_(&clock) {}

  // Validates and stores a new mark; earlier marks of the item stay.
  Result<void> Mark(feedback::Mark m) const;
  // Every readable, valid mark, newest first.
  Result<std::vector<feedback::Mark>> ListAll() const;
  // The newest mark of each item, newest first.
  Result<std::vector<feedback::Mark>> List() const;
  Result<void> ExportCSV(std::ostream& out) const;

 private:
  std::string dir_;
  const Clock* clock_;
};

Store NewStore(std::string dir);

}  // namespace deck::recallo::feedback
