// The bundle pass of redaction: every field of a share bundle cleaned of
// secrets and identity, each change reported as one record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bundle/document.h"
#include "bundle/redact.h"

namespace deck::bundle {

struct Redaction {
  int64_t Item = -1;  // item index, -1 for a field of the bundle itself
  std::string Field;  // JSON key: "description", "server.env.API_KEY", ...
  std::string Reason;
  bool operator==(const Redaction&) const = default;
};

// A redacted copy of the bundle and the records, without duplicates, ordered
// by item, field and reason. The bundle given is not changed.
std::pair<Bundle, std::vector<Redaction>> Redact(const Bundle& b, const Identity& id);

}  // namespace deck::bundle
