// The local model servers for the front-end and for the hint methods.
#include <chrono>

#include "app/health/register.h"

namespace deck::bind {
std::string TsRecord<localmodel::Report>::Declaration() {
  return "export interface LocalModel {\n  name: string\n  sizeByte?: number\n  modified?: string\n}\n"
         "export interface LocalModelRuntime {\n  kind: string\n  running: boolean\n  version?: string\n"
         "  endpoint: string\n  anthropicCompatible: boolean\n  versionUnknown?: boolean\n  models?: LocalModel[]\n"
         "  probeError?: string\n}\n"
         "export interface LocalModelReport {\n  generatedAt: string\n  ollama: LocalModelRuntime\n"
         "  lmStudio: LocalModelRuntime\n}\n";
}
}  // namespace deck::bind

namespace deck::app {

using namespace std::chrono_literals;

localmodel::Report DetectLocalModels() { return localmodel::Detect(AppContext(3s)); }

std::vector<RelayHint> LocalModelHints(const Context& ctx) {
  std::vector<RelayHint> out;
  for (const auto& h : localmodel::AutoMountHints(localmodel::Detect(ctx))) {
    out.push_back({h.name, h.baseUrl, h.exclusive, h.reason});
  }
  return out;
}

}  // namespace deck::app
