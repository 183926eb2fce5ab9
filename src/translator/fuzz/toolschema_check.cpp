/*
 * Rewrites the body with each flavour list, feeds the result through the same list again, and
 * returns at the first breach; FoldToolRoots is checked last, on the original input.
 */
#include "translator/fuzz/toolschema_check.h"

#include <vector>

#include "base/rawjson.h"
#include "translator/toolschema.h"

namespace deck::translator::fuzz {

std::optional<std::string> CheckToolSchemaRewrites(std::string_view input) {
  const bool valid = json::ParseValue(input).has_value();
  const std::vector<std::vector<SchemaFlavor>> lists = {
      {kFlavorEnumNeedsType},
      {kFlavorNullEscape},
      {kFlavorOneOfToAnyOf},
      {kFlavorObjectRoot},
      {kFlavorEnumNeedsType, kFlavorNullEscape, kFlavorOneOfToAnyOf, kFlavorObjectRoot},
  };
  for (const auto& flavors : lists) {
    const std::string name = flavors.size() == 1 ? flavors[0] : "all flavours";
    const std::string once = SanitizeToolSchemas(input, flavors);
    // Input that did not parse is exempt from this check but still goes through the second pass
    // below.
    if (valid && !json::ParseValue(once).has_value()) return name + ": valid JSON became invalid";
    const std::string twice = SanitizeToolSchemas(once, flavors);
    if (twice != once) return name + ": a second pass changed the body again";
  }
  auto [folded, changed] = FoldToolRoots(input);
  // Only silent changes count: a reported change with equal bytes passes.
  if (!changed && folded != input) return std::string("FoldToolRoots changed bytes without saying so");
  return std::nullopt;
}

}  // namespace deck::translator::fuzz
