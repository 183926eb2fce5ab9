// The process-wide engine manager. It lives with the carried programs:
// whoever asks for it carries the engine.
#include "dlengine/embed/embedded.h"
#include "dlengine/manager.h"

namespace deck::dlengine {

Manager& Default() {
  static Manager* const m = [] {
    auto paths = DefaultPaths();
    if (!paths)
      return Manager::newInitErr(NewError(kKindEngineConfig, "无法解析下载引擎数据目录", paths.error()),
                                 defaultAllowedOrigins())
          .release();
    return Manager::NewManager(embeddedBundle(), defaultAllowedOrigins(), *paths).release();
  }();
  return *m;
}

}  // namespace deck::dlengine
