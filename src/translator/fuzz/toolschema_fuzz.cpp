// libFuzzer entry: any broken property aborts with its description, so the
// fuzzer keeps the input as a crash artifact.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "translator/fuzz/toolschema_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broke = deck::translator::fuzz::CheckToolSchemaRewrites(input)) {
    std::fprintf(stderr, "tool-schema rewrite property broken: %s\n", broke->c_str());
    std::abort();
  }
  return 0;
}
