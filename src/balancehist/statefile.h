// The two balance files share one way of being read and written: compact JSON at 0600 through
// the crash-safe writer, and a damaged file set aside under its own name with ".corrupt".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::balancehist {

// What opening a balance file left for its store.
struct stateLoad {
  std::string err;          // the load error, empty when the file was read cleanly or is missing
  bool unreadable = false;  // the file exists but could not be read
};

// Reads a balance file once. A missing file is no error. One that cannot be read gives
// `read_prefix`, the reading error and `read_suffix`, and is left alone. One that is no JSON
// object, carries a version above 1, or that `decode` refuses (a field of the wrong type) is
// moved aside as "<path>.corrupt", replacing an earlier copy, and gives `corrupt_msg`. `decode`
// must keep nothing it read unless it accepts the whole file.
stateLoad loadState(const std::string& path, std::string_view read_prefix, std::string_view read_suffix,
                    std::string_view corrupt_msg, const std::function<bool(const nlohmann::ordered_json&)>& decode);

// Writes compact JSON at 0600; a failure is returned as `fail_fmt` wrapping the cause.
Result<void> writeCompact(const std::string& path, const nlohmann::ordered_json& doc, std::string_view fail_fmt);

}  // namespace deck::balancehist
