// The property the fuzzer checks over TOMLDoc, shared with the test that
// replays the kept inputs.
//
// Input layout: the first line is an operation and a number that picks what
// it works on (an entry or a table header of the document, counted in line
// order), the rest the document:
//   s N   replace the value of entry N
//   u N   delete entry N
//   n N   add a new key to table N (the root when N is past the last table)
//   r N   delete table N
//   a     append a new table
//   anything else: parse and write back only
// Documents a full TOML reader refuses are skipped: callers never edit them.
// The checks: the unedited document writes back byte for byte (up to the
// final line break and CR LF rule); after the edit the text still reads as
// TOML and holds the value set (or no longer the key deleted); and every line
// outside the edited ones is unchanged and in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::cfgedit::fuzz {

// nullopt when the property holds, else what broke.
std::optional<std::string> CheckTOMLDoc(std::string_view input);

}  // namespace deck::cfgedit::fuzz
