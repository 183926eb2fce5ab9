// Taking an import back: every library item it saved is deleted through its
// own library; skills and permission rules are left for the user to undo.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/provenance.h"

namespace deck::bundle {

struct BundleRemoveResult {
  std::vector<ImportedRef> Removed;
  std::vector<ImportedRef> Manual;  // the user removes these by hand
  std::vector<std::string> Failed;
};

void to_json(nlohmann::ordered_json& j, const BundleRemoveResult& r);

// The libraries' own deletions, by local id (and the preset's tool).
struct ImportDeleters {
  std::function<Result<void>(std::string_view id)> MCP;
  std::function<Result<void>(std::string_view id)> Prompt;
  std::function<Result<void>(std::string_view tool, std::string_view id)> Preset;
};

// Deletes what the record saved and forgets the record when nothing failed,
// so a failed removal can be tried again. Only a missing record is an error:
// "import record not found: file does not exist".
Result<BundleRemoveResult> RemoveImport(ProvenanceStore& store, std::string_view id, const ImportDeleters& del);

}  // namespace deck::bundle
