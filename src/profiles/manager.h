// The profiles manager: saving and listing profiles, the ledger views, and
// the key planning that lets an activation be taken back key by key. Its
// outside needs (gateway address, tokens, installed tools, folders, the
// change-plan applier, the clock, the channel store) come in through Deps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "configapply/applier.h"
#include "configapply/plan.h"
#include "configapply/revert.h"
#include "profiles/store.h"
#include "toolreg/catalog.h"
#include "toolreg/confighome.h"

namespace deck::profiles {

// How the package changes tools' files.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual configapply::ApplyResult Apply(const configapply::ChangePlan& plan) = 0;
  virtual configapply::RevertResult Revert(const configapply::RevertSpec& spec, bool force) = 0;
  virtual Result<configapply::Transaction> Transaction(std::string_view tx_id) = 0;
};

// The journalled applier of the configuration engine behind that interface.
std::shared_ptr<Applier> WrapApplier(std::shared_ptr<const configapply::Applier> applier);

struct Deps {
  std::function<std::string()> GatewayBaseURL{};
  std::function<Result<std::string>(std::string_view tool)> TokenFor{};
  std::function<bool(std::string_view tool)> Installed{};
  std::function<std::string(std::string_view tool)> ConfigHome{};
  std::shared_ptr<profiles::Applier> Applier{};
  std::function<Time()> Now{};                                  // empty: the system clock
  std::function<bool(std::string_view channel)> RelayExists{};  // empty: every channel exists
  std::function<std::optional<toolreg::Tool>(std::string_view tool)> Lookup{};
  std::function<std::optional<toolreg::ProfileTarget>(std::string_view tool)> Target{};
};

// The mark of a file the user changed between two activations; never a hash.
inline constexpr std::string_view kEditedSinceFirstApply = "edited-since-first-apply";

// One key an activation wants set.
struct keyTarget {
  std::vector<std::string> path{};
  std::string value{};
};

// Key patches by their path joined with U+0000.
using PatchIndex = std::map<std::string, configapply::KeyPatch>;

std::string pathKey(const std::vector<std::string>& path);
PatchIndex indexPatches(const configapply::RevertFile* prev);

// What an activation does to a JSON file.
struct JSONPlan {
  std::vector<configapply::KeyPatch> patches;  // the file's key patches after this write
  std::vector<keyTarget> sets;                 // written as JSON strings
  std::vector<configapply::KeyPatch> unwinds;  // earlier writes this profile does not repeat
  std::vector<std::string> keys;               // dot-joined, ascending
  bool empty() const { return sets.empty() && unwinds.empty(); }
};
JSONPlan planPatches(std::string_view text, const std::vector<keyTarget>& targets, const PatchIndex& prev);

struct DotEnvPlan {
  std::map<std::string, std::string, std::less<>> sets;
  std::vector<std::string> keys;
  bool empty() const { return sets.empty(); }
};
DotEnvPlan planDotEnvPatches(std::string_view text, const std::vector<keyTarget>& targets);

// The text with the unwound keys back at their prior values or removed, and
// the parents the first write created removed once empty.
Result<std::string> unwindKeys(std::string_view text, const std::vector<configapply::KeyPatch>& unwinds);
int missingParents(std::string_view text, const std::vector<std::string>& path);
std::vector<configapply::KeyPatch> unifyCreatedParents(std::vector<configapply::KeyPatch> patches);

// Decoded equality with numbers compared by their exact text.
bool jsonEqual(std::string_view a, std::string_view b);
// Without insignificant white space; the input when it is not JSON.
std::string compactJSON(std::string_view raw);
// Cleaned paths compared exactly (paths are case-sensitive here).
bool samePath(std::string_view a, std::string_view b);

std::string dotted(const std::vector<std::string>& path);

inline constexpr std::string_view kStatusWritten = "written";
inline constexpr std::string_view kStatusUnchanged = "unchanged";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusNotInstalled = "not-installed";
inline constexpr std::string_view kStatusUnsupported = "unsupported";
inline constexpr std::string_view kStatusFailed = "failed";

// A key restore left as the user changed it.
struct Kept {
  std::string Path{};
  std::string Key{};
  std::string Reason{};
};

// What activation or restore did to one tool.
struct ToolOutcome {
  std::string Tool{};
  std::string Status{};
  std::string Reason{};
  std::string FilePath{};
  std::vector<std::string> Keys{};
  std::vector<profiles::Kept> Kept{};
};

struct ActivateResult {
  std::string ProfileID{};
  bool Busy = false;
  std::vector<ToolOutcome> Outcomes{};
};

struct RestoreResult {
  std::vector<ToolOutcome> Outcomes{};
};

// Empty fields of an outcome are left out; the lists of the results are
// always present.
void to_json(Json& j, const Kept& k);
void from_json(const Json& j, Kept& k);
void to_json(Json& j, const ToolOutcome& o);
void from_json(const Json& j, ToolOutcome& o);
void to_json(Json& j, const ActivateResult& r);
void from_json(const Json& j, ActivateResult& r);
void to_json(Json& j, const RestoreResult& r);
void from_json(const Json& j, RestoreResult& r);

// The keys one tool's file gets, in write order: base address, token, fixed
// variables, model.
std::vector<keyTarget> buildTargets(std::string_view gateway, std::string_view token, std::string_view model,
                                    const toolreg::Tool& tool, const toolreg::ProfileTarget& target);
// Empty when Gemini CLI in dir signs in with an API key, else why not.
std::string geminiAPIKeyAuthGate(std::string_view dir);
// dir and its ancestors that do not exist, outermost first.
std::vector<std::string> missingDirs(std::string_view dir);

// Whether a tool's profile file is an agent settings file that every writer
// edits under the process-wide agent-settings lock.
bool usesAgentSettingsLock(std::string_view tool);

// Persists the mapping of the profile about to be activated; its error stops
// the activation before any file is touched.
using PersistFunc = std::function<Result<void>(const Profile&)>;

class Manager {
 public:
  Manager(std::string root, Deps deps) : store_(std::move(root)), deps_(std::move(deps)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Store& store() { return store_; }
  const Deps& deps() const { return deps_; }
  // Serialises activation, restore and discarding a ledger.
  std::mutex& mu() { return mu_; }

  Result<std::vector<Profile>> List() const { return store_.List(); }
  Result<void> Delete(std::string_view id) { return store_.Delete(id); }
  Result<Profile> Save(Profile p);
  Result<Profile> SaveCurrent(std::string_view name, const ToolRelayMapping& mapping,
                              const std::map<std::string, std::string>& models);
  Result<std::vector<ToolStateView>> StateViews() const;
  Result<void> DiscardState(std::string_view tool);

  // Points every tool of the profile at the gateway; Busy at once while
  // another activation, restore or discard runs.
  Result<ActivateResult> Activate(std::string_view id) { return ActivateWith(id, {}); }
  Result<ActivateResult> ActivateWith(std::string_view id, const PersistFunc& persist);
  // Takes back what activations wrote: "" or "all" for every tool with a
  // ledger, else the tools whose ledger names that profile. Waits its turn.
  Result<RestoreResult> Restore(std::string_view id);

  ToolOutcome activateOne(std::string_view tool, std::string_view gateway, const Profile& p);
  ToolOutcome restoreOne(const ToolState& state);

  Time now() const;
  std::optional<toolreg::Tool> lookup(std::string_view tool) const;
  std::optional<toolreg::ProfileTarget> target(std::string_view tool) const;
  // Tools whose channel the channel store no longer has, ascending.
  std::vector<std::string> danglingTools(const ToolRelayMapping& mapping) const;

  // The revert spec after one write: from the applied transaction, carrying
  // forward what the file held before the first write by profiles.
  Result<configapply::RevertSpec> buildSpec(std::string_view tx_id, std::string_view path,
                                            const std::vector<std::string>& created_dirs,
                                            const configapply::RevertFile* prev,
                                            const std::vector<configapply::KeyPatch>& patches,
                                            const configapply::RevertSpec& prev_spec, std::string_view before) const;

 private:
  Store store_;
  Deps deps_;
  std::mutex mu_;
};

Result<configapply::RevertSpec> decodeSpec(const ToolState& state);
std::vector<std::string> specKeys(const configapply::RevertSpec& spec, const std::set<std::string>& excluded);

// Keys as canonical tool ids, values trimmed, empty entries dropped.
std::map<std::string, std::string> cleanMapping(const std::map<std::string, std::string>& m);
std::map<std::string, std::string> cleanModels(const std::map<std::string, std::string>& m);

}  // namespace deck::profiles
