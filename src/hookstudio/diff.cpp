/*
 * Builds the diff in three passes: texts become lines, lines become a string of step codes, and
 * the codes are replayed into numbered entries, which are then folded. LineDiff drives the other
 * functions and keeps the counts of added and removed lines. Line numbers start at 1, which leaves
 * 0 free to mean that a side has no such line.
 */
#include "hookstudio/diff.h"

#include <algorithm>
#include <cstdint>

namespace deck::hookstudio {

// Zero numbers and empty text are left out, so an added blank line carries no "text" key.
Json ToJson(const DiffLine& d) {
  Json j{{"op", d.Op}};
  if (!d.Text.empty()) j["text"] = d.Text;
  if (d.OldLine) j["oldLine"] = d.OldLine;
  if (d.NewLine) j["newLine"] = d.NewLine;
  if (d.Count) j["count"] = d.Count;
  return j;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only in front of a newline, so CRLF and LF versions of a line
    // compare equal; a lone one stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  std::vector<std::string> out;
  if (s.empty()) return out;
  // One final newline ends the last line and does not start another: "a\nb\n" gives two lines,
  // "a\n\n" gives "a" and "".
  if (s.back() == '\n') s.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string lcsOps(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  const size_t a = x.size(), b = y.size();
  std::string ops;
  if (a == 0 && b == 0) return ops;
  // Multiplied as 64-bit values. 2000 by 2000 lines is exactly at the limit and still aligned;
  // 2000 by 2001 is not.
  if (static_cast<long long>(a) * static_cast<long long>(b) > kMaxLCSCells) {
    ops.append(a, '-');
    ops.append(b, '+');
    return ops;
  }
  // t[i][j] is the length of the longest common subsequence of x from i and y from j. The extra
  // zero row and column are the base case, and filling from the end lets the walk below run
  // forwards.
  std::vector<std::vector<uint32_t>> t(a + 1, std::vector<uint32_t>(b + 1, 0));
  for (size_t i = a; i-- > 0;) {
    for (size_t j = b; j-- > 0;) {
      t[i][j] = x[i] == y[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < a && j < b) {
    if (x[i] == y[j]) {
      ops.push_back(' ');
      // The strict comparison makes a tie remove first, so a replaced line reads "-+".
      ++i, ++j;
    } else if (t[i + 1][j] < t[i][j + 1]) {
      ops.push_back('+');
      ++j;
    } else {
      ops.push_back('-');
      ++i;
    }
  }
  ops.append(a - i, '-');
  ops.append(b - j, '+');
  return ops;
}

std::vector<DiffLine> collapse(const std::vector<DiffLine>& lines) {
  const int n = static_cast<int>(lines.size());
  std::vector<bool> keep(n, false);
  for (int j = 0; j < n; ++j) {
    if (lines[j].Op != "+" && lines[j].Op != "-") continue;
    for (int k = std::max(0, j - 3); k <= std::min(n - 1, j + 3); ++k) keep[k] = true;
  }
  std::vector<DiffLine> out;
  int run = 0;
  for (int j = 0; j < n; ++j) {
    if (keep[j]) {
      // Even a single hidden line gets a fold entry: seven unchanged lines between two changes
      // show as three, a fold of 1, and three.
      if (run) out.push_back({.Op = std::string(kFoldOp), .Count = run});
      run = 0;
      out.push_back(lines[j]);
    } else {
      ++run;
    }
  }
  if (run) out.push_back({.Op = std::string(kFoldOp), .Count = run});
  return out;
}

LineDiffResult LineDiff(std::string_view oldText, std::string_view newText) {
  const auto x = splitLines(oldText), y = splitLines(newText);
  const size_t m = x.size(), n = y.size();
  size_t p = 0;
  while (p < m && p < n && x[p] == y[p]) ++p;
  // Limiting the tail to what the head left over keeps the two from overlapping. For "a\na"
  // against "a" the head takes one line and the tail none; otherwise the ranges below would be
  // inverted.
  size_t s = 0;
  while (s < std::min(m, n) - p && x[m - 1 - s] == y[n - 1 - s]) ++s;
  LineDiffResult r;
  std::vector<DiffLine> lines;
  for (size_t i = 0; i < p; ++i) {
    lines.push_back({.Op = " ", .Text = x[i], .OldLine = int(i + 1), .NewLine = int(i + 1)});
  }
  const std::vector<std::string> xm(x.begin() + p, x.end() - s), ym(y.begin() + p, y.end() - s);
  // Zero-based positions in the old and new text. After the loop they stand at the start of the
  // common tail, which is numbered from them.
  size_t oi = p, ni = p;
  for (char op : lcsOps(xm, ym)) {
    if (op == ' ') {
      lines.push_back({.Op = " ", .Text = x[oi], .OldLine = int(oi + 1), .NewLine = int(ni + 1)});
      ++oi, ++ni;
    } else if (op == '+') {
      lines.push_back({.Op = "+", .Text = y[ni], .NewLine = int(ni + 1)});
      ++r.Added, ++ni;
    } else {
      lines.push_back({.Op = "-", .Text = x[oi], .OldLine = int(oi + 1)});
      ++r.Removed, ++oi;
    }
  }
  for (size_t d = 0; d < s; ++d) {
    lines.push_back({.Op = " ", .Text = x[oi + d], .OldLine = int(oi + d + 1), .NewLine = int(ni + d + 1)});
  }
  r.Lines = collapse(lines);
  return r;
}

}  // namespace deck::hookstudio
