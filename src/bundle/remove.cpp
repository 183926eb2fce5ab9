#include "bundle/remove.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::bundle {

void to_json(nlohmann::ordered_json& j, const BundleRemoveResult& r) {
  j = nlohmann::ordered_json::object();
  j["removed"] = nlohmann::ordered_json::array();
  for (const auto& ref : r.Removed) j["removed"].push_back(ref);
  j["manual"] = nlohmann::ordered_json::array();
  for (const auto& ref : r.Manual) j["manual"].push_back(ref);
  j["failed"] = r.Failed;
}

Result<BundleRemoveResult> RemoveImport(ProvenanceStore& store, std::string_view id, const ImportDeleters& del) {
  auto rec = store.Get(id);
  if (!rec) return Fail(Errorf("import record not found: %w", rec.error()));
  BundleRemoveResult out;
  for (const auto& ref : rec->Items) {
    Result<void> gone;
    if (ref.LocalID.empty()) {
      out.Manual.push_back(ref);
      continue;
    } else if (ref.Type == "mcp") {
      gone = del.MCP(ref.LocalID);
    } else if (ref.Type == "prompt") {
      gone = del.Prompt(ref.LocalID);
    } else if ((ref.Type == "config-preset" || ref.Type == "artifact") && !ref.Tool.empty()) {
      gone = del.Preset(ref.Tool, ref.LocalID);
    } else {
      out.Manual.push_back(ref);
      continue;
    }
    // Deleted by hand in the meantime is gone all the same.
    if (gone || gone.error().Is(ErrNotExist()) || gone.error().message().find("not found") != std::string::npos)
      out.Removed.push_back(ref);
    else
      out.Failed.push_back(Sprintf("%s %q: %s", ref.Type, ref.Name, gone.error().message()));
  }
  if (out.Failed.empty())
    if (auto forget = store.Delete(id); !forget) out.Failed.push_back("forget import record: " + forget.error().message());
  return out;
}

}  // namespace deck::bundle
