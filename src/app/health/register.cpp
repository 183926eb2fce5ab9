#include "app/health/register.h"

#include "appconfig/settings.h"

namespace deck::app {

Result<void> RegisterHealthBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ComputeHealthScore", [] { return ComputeHealthScore(); }); !r) return r;
  if (auto r = table.Register("DetectLocalModels", [] { return DetectLocalModels(); }); !r) return r;
  if (auto r = table.Register(
          "GetLocalModelImportHint",
          [](std::string engine, std::string path) {
            // Written in the language the user chose for the program, like the page around it.
            const auto settings = appconfig::LoadAppSettings();
            return localmodel::ImportHint(engine, path, settings ? settings->language : std::string());
          },
          {"engine", "path"});
      !r) {
    return r;
  }
  return table.Register("GetToolRuntimes", [] { return GetToolRuntimes(); });
}

}  // namespace deck::app
