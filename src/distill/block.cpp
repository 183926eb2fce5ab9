/*
 * Reads a marked section of memory entries out of a text and writes it back. ParseBlock yields an
 * entry for each matching line, Merge appends new candidates to such a list, and RenderBlock sorts
 * a copy by kind and prints it between the markers. Labels go out through KindLabel and come back
 * through kindOfLabel, so rendered entries can be parsed again. The caller holds the list between
 * these calls.
 */
#include "distill/block.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::distill {

namespace {

constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"decision", "决策"}, {"convention", "约定"}, {"lesson", "教训"}, {"todo", "待办"}, {"fact", "事实"}};

std::string kindOfLabel(std::string_view label) {
  for (const auto& [kind, l] : kLabels)
    if (l == label) return std::string(kind);
  return "fact";
}

int rank(std::string_view kind) {
  static constexpr std::string_view order[] = {"convention", "decision", "lesson", "fact", "todo"};
  for (int i = 0; i < 5; ++i)
    if (order[i] == kind) return i;
  // An unlisted kind sorts with fact, which is also the label KindLabel gives it.
  return 3;
}

const RE2& entryLine() {
  // The labels repeat those in kLabels: one added only there would be rendered, but its lines
  // would not match here and would drop out on the next ParseBlock. The lazy text group leaves
  // trailing blanks to the final \s*.
  static const RE2 re(R"(^-\s*\[(决策|约定|教训|待办|事实)\s+(\d{4}-\d{2}-\d{2})\]\s*(.+?)\s*$)");
  return re;
}

}  // namespace

std::string KindLabel(std::string_view kind) {
  for (const auto& [k, l] : kLabels)
    if (k == kind) return std::string(l);
  return "事实";
}

nlohmann::ordered_json EntryToJSON(const Entry& e) { return {{"kind", e.Kind}, {"text", e.Text}, {"date", e.Date}}; }

std::vector<Entry> ParseBlock(std::string_view text) {
  std::string_view body = text;
  if (size_t start = text.find(kMemoryStart); start != std::string_view::npos) {
    body = text.substr(start + kMemoryStart.size());
    if (size_t end = body.find(kMemoryEnd); end != std::string_view::npos) body = body.substr(0, end);
  }
  std::vector<Entry> out;
  for (std::string line : Split(body, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string label, date, rest;
    if (RE2::FullMatch(line, entryLine(), &label, &date, &rest)) out.push_back({kindOfLabel(label), rest, date});
  }
  return out;
}

std::pair<std::vector<Entry>, int> Merge(const std::vector<Entry>& existing, const std::vector<Candidate>& candidates,
                                         std::string_view date) {
  std::vector<Entry> out = existing;
  std::set<std::string> seen;
  for (const auto& e : existing) seen.insert(normalizeText(e.Text));
  int added = 0;
  for (const auto& c : candidates) {
    const std::string text(TrimSpace(c.Text));
    if (!c.Selected || text.empty()) continue;
    // A marker inside an entry would split the file's blocks on the next read.
    if (Contains(text, kMarkerPrefix)) continue;
    // The set grows with each accepted text, so two equal candidates add one entry and the earlier
    // one's kind stays.
    if (!seen.insert(normalizeText(text)).second) continue;
    out.push_back({NormalizeKind(c.Kind), text, std::string(date)});
    ++added;
  }
  return {out, added};
}

std::string RenderBlock(const std::vector<Entry>& entries) {
  if (entries.empty()) return "";
  std::vector<Entry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry& a, const Entry& b) { return rank(a.Kind) < rank(b.Kind); });
  std::vector<std::string> lines = {std::string(kMemoryStart), "## 项目记忆",
                                    "> 由 Deck 从会话沉淀,每条都经过确认;同一项目的各个助手工具都会读到这一段。"};
  for (const auto& e : sorted) {
    // ParseBlock works line by line, so a line feed left in the text would cut the entry short.
    lines.push_back(Sprintf("- [%s %s] %s", KindLabel(e.Kind), e.Date, ReplaceAll(e.Text, "\n", " ")));
  }
  lines.emplace_back(kMemoryEnd);
  return Join(lines, "\n");
}

}  // namespace deck::distill
