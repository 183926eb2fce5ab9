// The API keys the core tools keep in their own files (and the ones the
// program's environment gives them): found, shown masked, and a new key
// written back into the very place the tool reads it from. Key values never
// leave here in clear. The manager holds no state; the files are the truth.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::envmgr {

struct KeyEntry {
  std::string tool;
  std::string key;  // where it sits: "env.X", a variable name, "model_list[name].api_key", ...
  std::string maskedValue;
  std::string source;  // the file, or "environment"
};
void to_json(nlohmann::ordered_json& j, const KeyEntry& e);

// The first 4 bytes and "****"; a value of 4 bytes or fewer is "****" alone.
std::string maskValue(std::string_view value);

class Manager {
 public:
  // Unknown ids are skipped; a missing or damaged file gives no entry.
  Result<std::vector<KeyEntry>> ListAllKeys(const std::vector<std::string>& tools) const;
  Result<void> UpdateKey(const std::string& tool, const std::string& key, const std::string& value) const;
};

// "model_list[<name>]..." gives name; anything else "".
std::string parseModelName(std::string_view place);

}  // namespace deck::envmgr
