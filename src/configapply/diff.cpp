#include "configapply/diff.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "base/fmt.h"

namespace deck::configapply {

namespace {

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

struct Counts {
  int added = 0;
  int removed = 0;
};

Counts Count(std::string_view before, std::string_view after) {
  std::map<std::string_view, std::pair<int, int>> counts;
  for (auto l : Lines(before)) counts[l].first++;
  for (auto l : Lines(after)) counts[l].second++;
  Counts c;
  for (const auto& [_, n] : counts) {
    if (n.second > n.first) c.added += n.second - n.first;
    if (n.first > n.second) c.removed += n.first - n.second;
  }
  return c;
}

enum class Op : uint8_t { kEqual, kDelete, kInsert };

}  // namespace

std::string DiffSummary(std::string_view before, std::string_view after) {
  if (before == after) return "no change";
  Counts c = Count(before, after);
  return Sprintf("+%d -%d", c.added, c.removed);
}

std::string UnifiedDiff(std::string_view before, std::string_view after, int context) {
  if (before == after) return "";
  if (context < 0) context = 3;
  auto a = Lines(before);
  auto b = Lines(after);
  const size_t m = a.size();
  const size_t n = b.size();
  if ((m + 1) * (n + 1) > kMaxDiffCells) {
    return Sprintf("(too large to list line by line: %s)\n", DiffSummary(before, after));
  }
  // Longest common subsequence lengths of the suffixes, one flat table.
  std::vector<uint32_t> table((m + 1) * (n + 1), 0);
  auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * (n + 1) + j]; };
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) {
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }
  std::vector<std::pair<Op, std::string_view>> ops;
  size_t i = 0;
  size_t j = 0;
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      ops.emplace_back(Op::kEqual, a[i]);
      ++i;
      ++j;
    } else if (L(i, j + 1) > L(i + 1, j)) {
      ops.emplace_back(Op::kInsert, b[j++]);
    } else {
      ops.emplace_back(Op::kDelete, a[i++]);
    }
  }
  for (; i < m; ++i) ops.emplace_back(Op::kDelete, a[i]);
  for (; j < n; ++j) ops.emplace_back(Op::kInsert, b[j]);

  // Distance from each operation to the nearest change, both directions.
  const size_t k = ops.size();
  const size_t far = SIZE_MAX / 2;
  std::vector<size_t> dist(k, far);
  size_t last = far;
  for (size_t p = 0; p < k; ++p) {
    if (ops[p].first != Op::kEqual) last = p;
    if (last != far) dist[p] = p - last;
  }
  last = far;
  for (size_t p = k; p-- > 0;) {
    if (ops[p].first != Op::kEqual) last = p;
    if (last != far) dist[p] = std::min(dist[p], last - p);
  }
  std::string out;
  for (size_t p = 0; p < k; ++p) {
    const auto& [op, line] = ops[p];
    if (op == Op::kEqual) {
      if (dist[p] > static_cast<size_t>(context)) continue;
      out += ' ';
    } else {
      out += op == Op::kDelete ? '-' : '+';
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

}  // namespace deck::configapply
