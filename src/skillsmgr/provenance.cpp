#include "skillsmgr/provenance.h"

#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"

namespace deck::skillsmgr {

namespace {

struct Mark {
  std::string origin;
  std::string label;
  int rank = 0;
};

int rankOf(std::string_view origin) { return origin == kOriginTeam ? 2 : 1; }

void enter(std::unordered_map<std::string, Mark>& marks, const std::string& key, const ProvenanceHint& h) {
  if (key.empty()) return;
  const int rank = rankOf(h.Origin);
  auto it = marks.find(key);
  if (it == marks.end()) {
    marks.emplace(key, Mark{h.Origin, h.Label, rank});
  } else if (it->second.rank < rank) {
    it->second = Mark{h.Origin, h.Label, rank};
  }
}

}  // namespace

std::string normPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  const std::string cleaned = CleanPath(trimmed);
  if (cleaned == ".") return "";
  return ToLower(cleaned);
}

bool isSkillPath(std::string_view path) {
  const std::string slashed = ReplaceAll(path, "\\", "/");
  return Contains(slashed, "/skills/") || HasSuffix(ToLower(slashed), "/skill.md");
}

void AnnotateProvenance(std::vector<Item>& items, const std::vector<ProvenanceHint>& hints) {
  if (items.empty() || hints.empty()) return;
  std::unordered_map<std::string, Mark> marks;
  for (const ProvenanceHint& h : hints) {
    enter(marks, normPath(h.Path), h);
    const std::string cleaned = CleanPath(TrimSpace(h.Path));
    const auto cut = cleaned.find_last_of('/');
    const std::string_view last = cut == std::string::npos ? std::string_view(cleaned)
                                                           : std::string_view(cleaned).substr(cut + 1);
    if (EqualFold(last, "SKILL.md")) enter(marks, normPath(ParentDir(cleaned)), h);
  }
  for (Item& item : items) {
    if (item.Kind != kKindSkill) continue;
    const Mark* found = nullptr;
    for (const std::string* p : {&item.Path, &item.Dir}) {
      auto it = marks.find(normPath(*p));
      if (it == marks.end()) continue;
      if (!found || it->second.rank > found->rank) found = &it->second;
    }
    if (!found) continue;
    item.Provenance = found->origin;
    item.ProvenanceLabel = found->label;
  }
}

}  // namespace deck::skillsmgr
