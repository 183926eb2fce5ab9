// The engine programs the core library carries: "assets/manifest.json" and
// "assets/<blob>", written by the build (deck-dl-pack).
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "dlengine/bundle.h"

namespace deck::dlengine {

// The carried bundle, one for the process.
const Bundle& embeddedBundle();

namespace detail {
// Name and bytes of every carried file (generated).
std::span<const std::pair<std::string_view, std::string_view>> CarriedFiles();
}  // namespace detail

}  // namespace deck::dlengine
