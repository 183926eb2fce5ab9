#include "base/files.h"
#include "dlengine/manager.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

Result<std::shared_ptr<Service>> DefaultService(dlengine::Manager* mgr) {
  auto paths = dlengine::DefaultPaths();
  if (!paths) return Fail(paths.error());
  Deps d;
  d.Paths = *paths;
  std::string home = HomeDir().value_or("");
  std::string config = Getenv("XDG_CONFIG_HOME").value_or("");
  if (config.empty()) config = JoinPath(home, ".config");
  d.Registry = NewLinuxRegistry(linuxFolders(config, home, "/etc", "/usr"));
  d.Processes = NewProcessLister();
  if (mgr != nullptr) {
    d.RelayPath = [mgr](bool unpack) { return mgr->RelayPath(unpack); };
    d.EnginePipe = [mgr] { return mgr->NmhRuntime(); };
  }
  d.DeckExe = currentExe;
  d.LocalAppData = dlengine::localBase().value_or("");
  std::shared_ptr<Service> s = NewService(std::move(d));
  return s;
}

}  // namespace deck::dlnmh
