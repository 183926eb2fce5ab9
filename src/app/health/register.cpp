#include "app/health/register.h"

namespace deck::app {

Result<void> RegisterHealthBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ComputeHealthScore", [] { return ComputeHealthScore(); }); !r) return r;
  if (auto r = table.Register("DetectLocalModels", [] { return DetectLocalModels(); }); !r) return r;
  if (auto r = table.Register(
          "GetLocalModelImportHint",
          [](std::string engine, std::string path) { return localmodel::ImportHint(engine, path); },
          {"engine", "path"});
      !r) {
    return r;
  }
  return table.Register("GetToolRuntimes", [] { return GetToolRuntimes(); });
}

}  // namespace deck::app
