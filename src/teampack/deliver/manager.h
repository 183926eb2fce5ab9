// The delivery manager: the one object through which the front-end works
// with team packs. It registers pack sources and their chosen roles, keeps
// the secrets a pack declares in the vault, fetches, parses and validates a
// pack (keeping its summary in the source's cache folder), previews a
// delivery with every secret masked, carries out a previewed plan as one
// journalled change recorded in the ledger, removes what a source delivered,
// and reports the state of every delivered slot. Besides the parked previews
// it holds no state of its own: every call reads the registry, the vault, the
// ledger and the cache afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "configapply/applier.h"
#include "configapply/plan.h"
#include "teampack/deliver/deliver.h"
#include "teampack/deliver/ledger.h"
#include "teampack/deliver/plan.h"
#include "teampack/deliver/render.h"
#include "teampack/names.h"
#include "teampack/pack.h"
#include "teampack/secrets/secrets.h"
#include "teampack/source/fetch.h"
#include "teampack/source/store.h"

namespace deck::teampack::deliver {

struct Config {
  std::shared_ptr<source::Fetcher> Fetcher;       // required
  std::shared_ptr<source::Store> Sources;         // required
  std::shared_ptr<secrets::Store> Secrets;        // optional: without it no value is stored or found
  std::shared_ptr<deliver::Ledger> Ledger;        // required
  std::shared_ptr<const configapply::Applier> Applier;  // required
  std::string Dir;                                // required: the manager's folder (0700)
  std::function<RenderEnv()> Env;                 // optional: home, environment, installed tools
  std::function<bool()> AllowEnvSecrets;          // optional: a missing secret may come from the environment
  std::function<Time()> Now;                      // optional: the system clock
};

// One row of the source list.
struct SourceView {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Locator;
  std::string Ref;
  std::vector<std::string> Roles;
  std::string AddedAt;
  std::string LastRev;
  std::string LastFetchedAt;
  std::string LastPackName;
  std::string LastPackVersion;
  bool System = false;
};
void to_json(nlohmann::ordered_json& j, const SourceView& v);

struct RoleView {
  std::string ID;
  std::string Description;
};
void to_json(nlohmann::ordered_json& j, const RoleView& v);
void from_json(const nlohmann::ordered_json& j, RoleView& v);

// A declared secret as resolved now; never its value.
struct SecretStatus {
  std::string Key;
  std::string Description;
  std::string URL;
  std::string State;
  std::string Scope;
};
void to_json(nlohmann::ordered_json& j, const SecretStatus& v);

// The cached summary of a source's pack (pack.json).
struct packInfo {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Rev;
  std::string FetchedAt;
  std::vector<RoleView> Roles;
  std::vector<SecretDecl> Secrets;
};
void to_json(nlohmann::ordered_json& j, const packInfo& v);
void from_json(const nlohmann::ordered_json& j, packInfo& v);

// A plan parked between its preview and its apply.
struct pendingPlan {
  configapply::ChangePlan plan;
  planResult res;
  source::Source src;
  std::string rev;
  std::string packName;
  std::string packVersion;
  bool remove = false;
  std::string lang;
  Time created;
};

// What fetchPack gives.
struct FetchedPack {
  Pack pack;
  std::vector<std::string> warnings;
  source::Fetched fetched;
};

// One row of a status report (and of preview.json's skipped list).
struct ItemStatus {
  std::string Kind;
  std::string Name;
  std::string Tool;
  std::string Path;
  std::string Locator;
  std::string State;  // "delivered", "modified", "missing", "skipped-secret", "replaced"
};
void to_json(nlohmann::ordered_json& j, const ItemStatus& v);
void from_json(const nlohmann::ordered_json& j, ItemStatus& v);

// preview.json: what the last preview of a source left out, for the status.
struct previewCache {
  std::string Rev;
  std::vector<ItemStatus> Skipped;
  std::map<std::string, std::string> Replaced;  // "kind/name" -> the namespace that replaces it
};
void to_json(nlohmann::ordered_json& j, const previewCache& v);
void from_json(const nlohmann::ordered_json& j, previewCache& v);

// The result of Apply; never an error value.
struct ApplyOutcome {
  bool Success = false;
  bool Stale = false;
  bool NoChange = false;
  std::string RecordID;
  std::string Title;
  std::string Reason;
  std::vector<std::string> NextSteps;
  std::string RawError;
  std::vector<std::string> Files;
};
void to_json(nlohmann::ordered_json& j, const ApplyOutcome& v);

struct PackStatus {
  std::string SourceID;
  std::string PackName;
  std::string Version;
  std::string Rev;
  std::string AppliedAt;
  std::vector<ItemStatus> Items;
};
void to_json(nlohmann::ordered_json& j, const PackStatus& v);

struct StatusView {
  std::vector<PackStatus> Packs;
};
void to_json(nlohmann::ordered_json& j, const StatusView& v);

// A source whose pack has a newer revision than the one last delivered.
struct UpdateHint {
  std::string SourceID;
  std::string Label;
  std::string CurrentRev;
  std::string NewRev;
  std::string Message;
};
void to_json(nlohmann::ordered_json& j, const UpdateHint& v);

// The hints found so far and, when the caller's context ended, its error.
struct UpdateCheck {
  std::vector<UpdateHint> hints;
  std::optional<Error> err;
};

// What a plan's outcomes do to the ledger.
struct LedgerOps {
  std::vector<Entry> record;
  std::vector<Entry> forget;
};
// Records the slots a plan writes or keeps for the source; forgets the
// entries of removals, except those left alone because their file could not
// be read or parsed (what they hold is unknown, so they stay tracked).
LedgerOps ledgerOps(const planResult& res, std::string_view source_id, std::string_view pack_name,
                    std::string_view pack_version, std::string_view rev, const Time& at);

// The folders from the path's parent upward that do not exist, outermost first.
std::vector<std::string> missingAncestors(std::string_view path);

// How long a parked preview stays valid, and how many are kept.
inline constexpr std::chrono::seconds kPreviewTTL{900};
inline constexpr size_t kMaxParked = 8;

struct UsableDecls {
  std::vector<SecretDecl> usable;
  std::vector<std::string> dropped;
};

// The label a source gets when the user gives none.
std::string defaultLabel(std::string_view kind, std::string_view locator);
// "kind/name: ns-a, ns-b" per conflict.
std::vector<std::string> conflictStrings(const std::vector<NSConflict>& conflicts);
// Declared secrets whose key is an identifier and not reserved, and the rest.
UsableDecls usableDecls(const std::vector<SecretDecl>& decls);
// Environment and header values of the MCP entries that earlier deliveries
// wrote, so a preview can mask them; known values (the pack's plain
// variables) are left out. No reader: DefaultReader.
std::vector<std::string> deliveredMCPValues(const std::vector<Entry>& entries, const Reader& reader,
                                            const std::set<std::string>* known);

class Manager {
 public:
  explicit Manager(Config cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::vector<SourceView>> ListSources();
  Result<SourceView> AddSource(std::string_view kind, std::string_view locator, std::string_view ref,
                               std::string_view pubkey, std::string_view label);
  Result<void> SetSourceRoles(const std::string& id, const std::vector<std::string>& roles);
  // Unregisters the source and deletes its vault values; its cache folder and
  // ledger entries stay, so what it delivered can still be removed.
  Result<void> RemoveSource(const std::string& id);
  Result<std::vector<RoleView>> PackRoles(const Context& ctx, const std::string& id);

  Result<std::vector<SecretStatus>> ListSecrets(const Context& ctx, const std::string& id);
  Result<void> SetSecret(const std::string& id, std::string_view key, std::string_view value);
  Result<void> DeleteSecret(std::string_view scope, std::string_view key);

  // A preview of the source's current pack, every secret masked; a plan with
  // changes and no conflict is parked under the returned token.
  Result<PlanView> Preview(const Context& ctx, const std::string& id, std::string_view lang);
  // Removal of everything the source delivered; needs no registered source.
  Result<PlanView> PreviewRemove(const std::string& id, std::string_view lang);
  void Discard(const std::string& token);
  // Carries out a parked plan; the token works once, whatever happens.
  ApplyOutcome Apply(const std::string& token, std::string_view lang);
  // What every source delivered and the state of each slot now.
  Result<StatusView> Status(std::string_view lang);
  // Sources whose pack changed since it was last delivered; nothing is written.
  UpdateCheck CheckUpdates(const Context& ctx, std::string_view lang);

  // Set by the owner after construction: runs before an apply writes a
  // tool's files.
  std::function<std::optional<Error>(const std::string& tool, const std::vector<std::string>& paths)> BeforeApply;

  // Steps shared with the preview and the apply.
  Result<source::Source> getSource(const std::string& id);
  Result<FetchedPack> fetchPack(const Context& ctx, const source::Source& src);
  std::string cacheDir(std::string_view id) const;
  void writeCache(std::string_view id, std::string_view name, const nlohmann::ordered_json& value) const;
  // True when the file reads and decodes into dest.
  bool readCache(std::string_view id, std::string_view name, packInfo& dest) const;
  Result<packInfo> info(const Context& ctx, const std::string& id);
  secrets::Resolver resolver() const;
  Result<void> checkSecretKey(const std::string& id, std::string_view key) const;
  RenderEnv baseEnv() const;
  // Non-empty vault values of the source's scope, then of "*".
  std::vector<std::string> storedSecretValues(const std::string& id) const;

  const Config& config() const { return cfg_; }

  // Internal steps, visible to the package's tests.
  std::string park(pendingPlan p);
  size_t parkedCount();
  Result<void> loadLedger();
  void syncNoChange(const source::Fetched& fetched, const Pack& pack, const planResult& res,
                    const source::Source& src);
  void dropAll(const planResult& res);
  void touchSource(const std::string& id, const std::string& rev, const std::string& name,
                   const std::string& version);
  bool installed(const RenderEnv& env, const std::string& tool) const;
  void writePreviewCache(const std::string& id, const std::string& rev, const planResult& res,
                         const std::map<std::string, std::string>& replaced) const;
  std::optional<previewCache> readPreviewCache(const std::string& id) const;
  std::string entryState(const Entry& e) const;

 private:
  Result<void> recordLedger(const pendingPlan& p, const Time& at);
  void cleanupDirs(const pendingPlan& p) const;

  Config cfg_;
  std::mutex mu_;
  std::map<std::string, pendingPlan> pending_;
};

// Checks the parts in order ("teampack: 需要 Fetcher", ... "teampack: 需要数据目录")
// and creates Dir.
Result<std::shared_ptr<Manager>> NewManager(Config cfg);

}  // namespace deck::teampack::deliver
