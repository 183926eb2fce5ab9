// The two balance files share one way of being read and written: compact JSON at 0600 through
// the crash-safe writer, and a damaged file set aside under its own name with ".corrupt".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::balancehist {

struct stateRead {
  bool missing = false;
  std::optional<std::string> readErr;  // the file exists but could not be read
  std::string data;
};

stateRead readState(const std::string& path);

// Moves a damaged file aside as "<path>.corrupt", replacing an earlier copy; failures are ignored.
void setAside(const std::string& path);

// Writes compact JSON at 0600; a failure is returned as `fail_fmt` wrapping the cause.
Result<void> writeCompact(const std::string& path, const nlohmann::ordered_json& doc, std::string_view fail_fmt);

}  // namespace deck::balancehist
