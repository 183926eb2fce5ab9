// Permission rules from a share bundle merged into an agent's settings.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::bundle {

// At most this many rules per list are taken from one bundle.
inline constexpr size_t kMaxPermissionRules = 200;

struct MergedPermissions {
  std::string Text;
  int Added = 0;
};

// Adds the rules to "permissions.allow" and "permissions.deny" (trimmed, each
// list its own set, existing entries kept as they are). With nothing added the
// settings text comes back byte for byte; otherwise the document is laid out
// anew: two spaces, key order kept, an array of plain values on one line when
// it fits in 80 columns, a final line break.
Result<MergedPermissions> MergePermissions(std::string_view settings, const std::vector<std::string>& allow,
                                           const std::vector<std::string>& deny);

}  // namespace deck::bundle
