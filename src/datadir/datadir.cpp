#include "datadir/datadir.h"

#include "base/files.h"

namespace deck::datadir {

namespace {
constexpr const char* kProduct = "kavra-deck";

std::string NonEmptyEnv(const char* name) {
  auto v = Getenv(name);
  return v ? *v : std::string();
}
}  // namespace

std::string AppDataBaseDir() {
  if (std::string appdata = NonEmptyEnv("APPDATA"); !appdata.empty()) return CleanPath(appdata + "/" + kProduct);
  // XDG says a relative value is invalid and must be ignored.
  if (std::string xdg = NonEmptyEnv("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') {
    return CleanPath(xdg + "/" + kProduct);
  }
  if (auto home = HomeDir(); home && !home->empty()) return CleanPath(*home + "/.config/" + kProduct);
  return std::string(".config/") + kProduct;
}

}  // namespace deck::datadir
