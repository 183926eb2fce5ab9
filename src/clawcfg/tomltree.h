// ZeroClaw's config.toml as a tree: read with toml++, written back whole by
// our own writer (keys sorted, a table's plain values before its sub-tables,
// nested tables indented two spaces a level). Apart from the plans, only tests
// include this, so toml++ stays out of the package's main header.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace deck::clawcfg {

// A leading byte-order mark is dropped and a blank document is an empty
// tree; the path only appears in messages.
Result<toml::table> parseTOMLObject(std::string_view path, std::string_view bytes);
Result<std::string> marshalTOMLObject(const toml::table& tree);

}  // namespace deck::clawcfg
