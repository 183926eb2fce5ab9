// The property the fuzzer checks over PatchJSON, shared with the test that
// replays the kept inputs.
//
// Input layout: the first line is an operation and a key path, the second a
// JSON value, the rest the document:
//   s a/b/c      set the path to the value
//   d a/b        set with deep replacement
//   x a/b        delete the path
//   anything else: validate only
// The checks: the editor never crashes; a valid document stays valid after
// an edit; a set value reads back equal; a deleted path is gone; nothing
// outside the edited member (or, for insertions and deletions, outside its
// parent object) changes byte for byte; and every other value decodes equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::cfgedit::fuzz {

// nullopt when the property holds, else what broke.
std::optional<std::string> CheckPatchJSON(std::string_view input);

}  // namespace deck::cfgedit::fuzz
