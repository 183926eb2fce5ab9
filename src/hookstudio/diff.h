// The line diff a change plan shows: common head and tail matched directly,
// the middle aligned by a longest common subsequence of whole lines (too big
// a middle is shown as removed and re-added), and long unchanged runs folded
// with three lines of context. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hookstudio/model.h"

namespace deck::hookstudio {

struct DiffLine {
  std::string Op;  // " ", "-", "+" or "…" (a folded run)
  std::string Text;
  int OldLine = 0;
  int NewLine = 0;
  int Count = 0;  // lines a "…" entry stands for
  bool operator==(const DiffLine&) const = default;
};
Json ToJson(const DiffLine& d);

inline constexpr std::string_view kFoldOp = "\xE2\x80\xA6";
// Above this many table cells the middle is not aligned.
inline constexpr long long kMaxLCSCells = 4000000;

struct LineDiffResult {
  std::vector<DiffLine> Lines;
  int Added = 0;
  int Removed = 0;
};
// The caller strips a byte-order mark first.
LineDiffResult LineDiff(std::string_view oldText, std::string_view newText);

std::vector<std::string> splitLines(std::string_view text);
// One byte per step: ' ' kept, '-' removed from x, '+' added from y.
std::string lcsOps(const std::vector<std::string>& x, const std::vector<std::string>& y);
std::vector<DiffLine> collapse(const std::vector<DiffLine>& lines);

}  // namespace deck::hookstudio
