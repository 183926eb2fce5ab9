// The property the fuzzer checks over the tool-schema rewrites, shared with
// the test that replays the kept inputs.
//
// The input is a request body, any bytes. The checks, for each flavour on
// its own and for all four in order: nothing crashes; a body that is valid
// JSON stays valid JSON; a rewrite applied to its own output changes nothing
// more; and FoldToolRoots gives the body back byte for byte whenever it
// reports no change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::translator::fuzz {

// nullopt when the property holds, else what broke.
std::optional<std::string> CheckToolSchemaRewrites(std::string_view input);

}  // namespace deck::translator::fuzz
