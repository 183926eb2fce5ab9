// Where a scanned skill came from: evidence that a team pack delivered a
// path (the delivery ledger) or a starter pack wrote it (its applied
// record), turned into the marks the page shows beside the item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skillsmgr/scan.h"

namespace deck::skillsmgr {

inline constexpr std::string_view kOriginTeam = "team";
inline constexpr std::string_view kOriginStarter = "starter";

struct ProvenanceHint {
  std::string Path;    // a file or folder as the deliverer recorded it
  std::string Origin;  // "team" or "starter"
  std::string Label;   // the pack's name or title
};

// Marks skill items found among the hints (their path or folder, or a
// hint's SKILL.md parent); a team hint beats a starter hint for the same
// path. Marks are only ever set, never cleared; agents and commands are
// never marked.
void AnnotateProvenance(std::vector<Item>& items, const std::vector<ProvenanceHint>& hints);

// Trimmed, cleaned and lower-cased; "." and blank give empty.
std::string normPath(std::string_view path);
// A path under a "skills" folder, or a SKILL.md file.
bool isSkillPath(std::string_view path);

}  // namespace deck::skillsmgr
