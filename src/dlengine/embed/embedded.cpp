#include "dlengine/embed/embedded.h"

namespace deck::dlengine {

const Bundle& embeddedBundle() {
  static const MemoryBundle bundle(
      [](std::string_view path) -> std::optional<std::string_view> {
        for (const auto& [name, data] : detail::CarriedFiles())
          if (name == path) return data;
        return std::nullopt;
      },
      !detail::CarriedFiles().empty());
  return bundle;
}

}  // namespace deck::dlengine
