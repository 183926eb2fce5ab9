#include "app/bindings.h"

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

Result<void> RegisterSystemBindings(bind::BindingTable& table) {
  return table.Register("GetSystemInfo", [] { return GetSystemInfo(); });
}

}  // namespace deck::app
