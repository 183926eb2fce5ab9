#include "app/system/register.h"
#include "app/system/launch_prefs.h"
#include "app/system/open_directory.h"
#include "app/services.h"

namespace deck::app {

namespace {

// The architecture this program was built for, in the names the page and
// the coding tools' download manifests use.
constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

SystemInfo GetSystemInfo() { return SystemInfo{DECK_VERSION, "linux", std::string(BuildArch())}; }

std::string GetConfigDir() {
  const config::Store* store = Core().store.get();
  return store ? store->GetConfigDir() : std::string();
}

Result<void> OpenConfigDir() {
  const config::Store* store = Core().store.get();
  if (store == nullptr) return Fail(Error("config store not initialized"));
  return OpenDirectory(store->GetConfigDir());
}

Result<void> RegisterSystemInfoBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetSystemInfo", [] { return GetSystemInfo(); }); !r) return r;
  if (auto r = table.Register("GetLaunchPrefs", [] { return LoadLaunchPrefs(); }); !r) return r;
  if (auto r = table.Register(
          "SetSkipPermissionPrompts",
          [](bool skip) { return SaveLaunchPrefs(LaunchPrefs{skip}); }, {"skip"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetConfigDir", [] { return GetConfigDir(); }); !r) return r;
  return table.Register("OpenConfigDir", [] { return OpenConfigDir(); });
}

}  // namespace deck::app
