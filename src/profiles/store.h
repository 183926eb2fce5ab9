// Model profiles on disk: one JSON file per profile, and one sealed ledger
// per tool that remembers which profile last wrote into the tool's file and
// how to take those writes back. One mutex guards every file operation, so a
// limit check and the write it allows happen as one step.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::profiles {

using Json = nlohmann::ordered_json;

// Tool id -> channel id, keys canonical tool ids.
using ToolRelayMapping = std::map<std::string, std::string>;

inline constexpr size_t kMaxProfiles = 200;
inline constexpr size_t kMaxNameRunes = 80;
inline constexpr std::string_view kStateDirName = "state";

struct Profile {
  std::string ID{};
  std::string Name{};
  ToolRelayMapping Mapping{};
  std::map<std::string, std::string> Models{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// {"id", "name", "mapping", "models", "createdAt", "updatedAt"}; times in UTC
// with up to nine fraction digits. Decoding refuses a time that is not RFC 3339.
void to_json(Json& j, const Profile& p);
void from_json(const Json& j, Profile& p);

// The ledger of one tool.
struct ToolState {
  std::string Tool{};
  std::string ProfileID{};
  std::string FilePath{};
  std::string TxID{};
  Time AppliedAt{};
  std::string SpecJSON{};  // the revert spec's JSON text; base64 in the file
};
void to_json(Json& j, const ToolState& s);
void from_json(const Json& j, ToolState& s);

// One row of the ledger view.
struct ToolStateView {
  std::string Tool{};
  std::string ProfileID{};
  std::string ProfileName{};  // left out of the JSON when empty
  std::string FilePath{};
  Time AppliedAt{};
  std::vector<std::string> Keys{};  // always present
};
void to_json(Json& j, const ToolStateView& v);
void from_json(const Json& j, ToolStateView& v);

// The not-found sentinel ("不存在").
const Error& ErrNotFound();

// 16 to 64 lower-case hex characters.
bool ValidProfileID(std::string_view id);
// A lower-case letter or digit, then up to 63 of [a-z0-9._-].
bool ValidStateName(std::string_view tool);

// 12 random bytes from the system's cryptographic source as 24 hex characters.
Result<std::string> NewID();

class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }

  Result<std::string> profilePath(std::string_view id) const;
  Result<std::string> statePath(std::string_view tool) const;

  // Valid profiles, oldest UpdatedAt first, then by id.
  Result<std::vector<Profile>> List() const;
  Result<Profile> Get(std::string_view id) const;
  Result<void> Put(const Profile& p);
  Result<void> Delete(std::string_view id);

  // Nothing (and no error) when the tool has no ledger.
  Result<std::optional<ToolState>> LoadState(std::string_view tool) const;
  Result<void> SaveState(const ToolState& state);
  // A missing ledger is success.
  Result<void> DeleteState(std::string_view tool);
  // Tools with a ledger file, ascending.
  Result<std::vector<std::string>> StateTools() const;

 private:
  Result<std::vector<Profile>> listLocked() const;

  std::string root_;
  mutable std::mutex mu_;
};

// The texts shared with the manager.
Error profileNotFound();

}  // namespace deck::profiles
