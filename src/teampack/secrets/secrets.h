// The values of a pack's secret slots. A pack only names its secrets; each
// member fills them on their own machine into secrets.json, where every value
// is sealed for the current user and the plain value is never written. The
// resolver picks each declared slot's value (this source's, then the shared
// "*" one, then optionally the environment), Expand fills placeholders with
// them, and MaskPlan hides them in a change plan before it is shown.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "configapply/plan.h"
#include "teampack/pack.h"

namespace deck::teampack::secrets {

// How a slot is filled.
using State = std::string;
inline constexpr std::string_view kStateMissing = "missing";
inline constexpr std::string_view kStateSet = "set";
inline constexpr std::string_view kStateEnv = "env";
inline constexpr std::string_view kStateUndecryptable = "undecryptable";

// The shared scope: a value that serves every source.
inline constexpr std::string_view kAnyScope = "*";

// A stored value that cannot be opened under this machine and account.
const Error& ErrUndecryptable();

// One stored value as listed (never the value itself).
struct Entry {
  std::string Scope;
  std::string Key;
  secrets::State State;
  std::string UpdatedAt;
};
void to_json(nlohmann::ordered_json& j, const Entry& e);

// The resolution of one declared slot.
struct Status {
  std::string Key;
  std::string Description;
  std::string URL;
  secrets::State State;
  std::string Scope;  // whose vault value was used
};
void to_json(nlohmann::ordered_json& j, const Status& s);

// The vault on secrets.json. Every operation reads the file afresh under the
// store's lock; nothing is cached.
class Store {
 public:
  Store(std::string path, std::function<Time()> now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<void> Set(std::string_view scope, std::string_view key, std::string_view value);
  // nullopt when no record has that scope and key.
  Result<std::optional<std::string>> Get(std::string_view scope, std::string_view key);
  // An absent record is no error; the file is written only when one goes.
  Result<void> Delete(std::string_view scope, std::string_view key);
  // One scope's entries, or every scope's for an empty scope.
  Result<std::vector<Entry>> List(std::string_view scope);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  std::function<Time()> now_;
};

// A store on that file with the system clock; nothing is read yet.
std::shared_ptr<Store> NewStore(std::string path);

struct Resolved {
  std::map<std::string, std::string> values;
  std::vector<Status> statuses;  // one per declaration, in order
};

struct Resolver {
  std::shared_ptr<secrets::Store> Store;  // may be absent
  // One environment variable; the process environment when absent.
  std::function<std::optional<std::string>(std::string_view)> Getenv;
  bool AllowEnv = false;

  // Never fails: what cannot be found is "missing" (or "undecryptable").
  Resolved Resolve(std::string_view scope, const std::vector<SecretDecl>& decls,
                   const std::map<std::string, std::string>* base) const;
};

struct Expanded {
  std::string text;
  std::vector<std::string> missing;  // placeholders without a value, once each
};
// Fills ${NAME} placeholders; inserted values are not scanned again.
Expanded Expand(std::string_view text, const std::map<std::string, std::string>& values);

// A copy of the plan with every value of 4 or more characters (and its JSON
// string forms) masked in its texts.
configapply::ChangePlan MaskPlan(const std::vector<std::string>& values, const configapply::ChangePlan& plan);

// The reason a name may not be set by a pack, or nullopt.
std::optional<std::string> ReservedEnvKey(std::string_view name);
// How many exact names are reserved (the prefixes aside).
size_t reservedEnvKeyCount();
// An identifier: [A-Za-z_][A-Za-z0-9_]*.
bool ValidEnvKey(std::string_view name);

// First two characters, four bullets, the length in characters.
std::string maskOf(std::string_view value);
// The forms the value takes inside a JSON string, when they differ from it.
std::vector<std::string> jsonForms(std::string_view value);

}  // namespace deck::teampack::secrets
