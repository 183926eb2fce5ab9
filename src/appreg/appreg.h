// The apps allowed to call the local model gateway, each with its own access
// token. Fifteen built-in apps always exist; the user may register more. The
// registry is kept in app-registry.json in the data folder with every token
// sealed for the current user, and hands out copies only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"

namespace deck::appreg {

using AppKind = std::string;
using Tier = int;

inline constexpr std::string_view kKindBuiltin = "builtin";
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kFileName = "app-registry.json";

struct App {
  std::string id;
  std::string name;
  AppKind kind;
  Tier tier = 0;
  std::string token;
  std::string icon;
  std::string description;
  Time created_at;
  Time last_seen_at;  // zero until the first authenticated request
  bool connected = false;
  std::string owner_employee_id;
  std::string cost_center;
};

// The page's view of an app (the token in clear, so it can be copied).
void to_json(nlohmann::ordered_json& j, const App& app);
void from_json(const nlohmann::ordered_json& j, App& app);

struct BuiltinTool {
  std::string_view id;
  std::string_view name;
  Tier tier;
  std::string_view icon;
  std::string_view description;
};
const std::vector<BuiltinTool>& Builtins();

// What the registry needs from outside; defaults are the real ones.
struct Options {
  const Clock* clock = nullptr;                              // nullptr: the system clock
  std::function<Result<std::string>(std::size_t n)> random;  // empty: the secure random source
};

class Registry {
 public:
  Registry(std::string path, Options opts);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& path() const { return path_; }

  std::vector<App> List() const;
  std::optional<App> Get(std::string_view id) const;
  // The id owning token, or the empty string. One map lookup, no file access.
  std::string LookupByToken(std::string_view token) const;
  void TouchLastSeen(std::string_view id);
  // The name is trimmed; a blank one, or one another app has (case aside), is refused.
  Result<App> Register(std::string_view name, std::string_view icon, std::string_view description);
  Result<void> Delete(std::string_view id);
  Result<std::string> ResetToken(std::string_view id);
  Result<App> SetOwnership(std::string_view id, std::string_view owner_employee_id, std::string_view cost_center);
  struct Ownership {
    std::string owner_employee_id;
    std::string cost_center;
  };
  Ownership LookupOwnership(std::string_view id) const;
  Result<void> SetConnected(std::string_view id, bool connected);
  int ConnectedCount() const;

  // Loads the file and adds the missing built-ins (done by NewRegistry).
  std::optional<Error> LoadAndSeed();

 private:
  Result<std::string> NewToken() const;
  Result<std::string> NewAppID() const;
  Time Now() const;
  Result<std::string> Encode() const;
  Result<void> SaveLocked();
  Result<void> SaveRevokingLocked();

  const std::string path_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, App, std::less<>> apps_;
  std::map<std::string, std::string, std::less<>> by_token_;
  // Sealed tokens this user cannot open (a file from another account): kept
  // as written so a save never erases them; such an app has no usable token
  // until its token is reset.
  std::map<std::string, std::string, std::less<>> unopened_;
  Time last_touch_save_;
};

struct Opened {
  std::unique_ptr<Registry> registry;  // never empty
  std::optional<Error> error;          // "load app registry: ..." beside a usable registry
};

// The registry of app-registry.json in dir: loaded, completed with the
// built-ins and saved.
Opened NewRegistry(std::string_view dir, Options opts = {});

}  // namespace deck::appreg

namespace deck::bind {
template <>
struct TsRecord<appreg::App> {
  static constexpr std::string_view kName = "RegisteredApp";
  static std::string Declaration();
};
}  // namespace deck::bind
