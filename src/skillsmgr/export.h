// Export of picked items as one zip file with a manifest, for sharing or
// safe keeping.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "skillsmgr/skillsmgr.h"

namespace deck::skillsmgr {

struct ExportRequest {
  std::string Path;
  std::string Kind;
  std::string ToolID;
  std::string Scope;
  std::string Name;
};

// Writes deck-skills-<local stamp>.zip (a free "-N" name when that exists)
// into out_dir, else ~/Downloads, else exports in the data folder; each item
// under kind/tool/name/ and manifest.json at the root. The zip's path.
Result<std::string> Export(const std::vector<ExportRequest>& items, const std::string& out_dir,
                           const std::string& data_dir);

void to_json(nlohmann::ordered_json& j, const ExportRequest& v);
void from_json(const nlohmann::ordered_json& j, ExportRequest& v);

}  // namespace deck::skillsmgr
