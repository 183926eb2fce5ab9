// The current user's registry hive. On Linux it is a JSON file beside the
// data folder holding keys and their typed values, so the features that keep
// settings under the user's keys (the Environment key above all) work the
// same here. Key and value names compare without case, as the registry does.
// Every call reads the file afresh and writes it in one step; a process-wide
// lock keeps concurrent writers of the same hive from losing updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::platform::winreg {

// kBinary is REG_BINARY; kRaw keeps the bytes of any other type code so a
// copy of a key (a backup) holds what was there, whatever it was.
enum class ValueType { kString, kExpandString, kDword, kQword, kMultiString, kBinary, kRaw };

struct Value {
  ValueType type = ValueType::kString;
  std::string str;                 // kString, kExpandString
  uint64_t num = 0;                // kDword, kQword
  std::vector<std::string> multi;  // kMultiString
  std::string bin;                 // kBinary, kRaw
  uint32_t rawType = 0;            // kRaw: the registry's type code
};

// A key or value that is not there.
const Error& ErrNotExist();

class Hive {
 public:
  explicit Hive(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // ErrNotExist when the key or the value is missing.
  Result<Value> GetValue(std::string_view key, std::string_view name) const;
  // A string or expandable string value; ErrNotExist when missing, an error
  // for a value of another type.
  Result<std::string> GetString(std::string_view key, std::string_view name) const;
  // Creates the key (and its parents) when missing.
  Result<void> SetValue(std::string_view key, std::string_view name, const Value& value);
  Result<void> SetString(std::string_view key, std::string_view name, std::string_view value);
  // ErrNotExist when the value is missing.
  Result<void> DeleteValue(std::string_view key, std::string_view name);
  // Value names of a key as first written; ErrNotExist for a missing key.
  Result<std::vector<std::string>> ValueNames(std::string_view key) const;
  // Direct subkeys' names; ErrNotExist for a missing key.
  Result<std::vector<std::string>> SubKeys(std::string_view key) const;
  bool KeyExists(std::string_view key) const;
  // Creates the key (and its parents) without values; an existing key is
  // left as it is.
  Result<void> CreateKey(std::string_view key);
  // Removes the key with its values and subkeys; ErrNotExist when missing.
  Result<void> DeleteKey(std::string_view key);

 private:
  std::string path_;
};

// Where the current user's hive lives: "kavra-deck-hkcu.json" beside the data
// folder. Computed on every call, so tests that move the data folder move it.
std::string CurrentUserPath();
Hive CurrentUser();

// %NAME% references replaced by the environment (through deck::Getenv); an
// unknown name is left as written, as the system does.
std::string ExpandEnvironmentStrings(std::string_view text);

}  // namespace deck::platform::winreg
