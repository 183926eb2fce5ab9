// Line diffs for the plans the front-end shows before anything is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace deck::configapply {

// "no change", or "+added -removed" counted as multisets of lines (order is
// ignored, so reordered lines give "+0 -0").
std::string DiffSummary(std::string_view before, std::string_view after);

// The changed lines ("-", "+") with `context` equal lines (" ") around each
// change; no headers. Empty when the texts are equal; a negative context is 3.
// Texts of more than kMaxDiffCells line pairs are not compared line by line:
// the listing then holds only the summary line.
std::string UnifiedDiff(std::string_view before, std::string_view after, int context);

// Above this many (before lines + 1) x (after lines + 1) table cells (4 bytes
// each, about 2000 x 2000 lines) the listing is replaced by a note, so a huge
// file cannot take a lot of memory and time; tool files are far smaller.
inline constexpr size_t kMaxDiffCells = size_t{4} << 20;

}  // namespace deck::configapply
