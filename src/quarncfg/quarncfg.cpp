#include "quarncfg/quarncfg.h"

#include "base/files.h"
#include "base/fmt.h"

namespace deck::quarncfg {

Result<std::string> ConfigDir() {
  if (auto v = Getenv("QUARN_CONFIG_DIR"); v && !v->empty()) return *v;
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return JoinPath(*home, ".quarn");
}

}  // namespace deck::quarncfg
