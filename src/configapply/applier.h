// The applier runs a change plan as a small transaction over whole files: it
// journals every file's current state, writes the files atomically, reads
// them back, and marks the record applied; any failure puts back what it had
// written. A record left "started" by a crash is rolled back at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "configapply/explain.h"
#include "configapply/plan.h"

namespace deck::configapply {

inline constexpr std::string_view kStateStarted = "started";
inline constexpr std::string_view kStateApplied = "applied";
inline constexpr std::string_view kStateRolledBack = "rolledback";

// The journal folder inside the data folder.
inline constexpr std::string_view kJournalDirName = "configapply";
// How long records are kept.
inline constexpr std::chrono::seconds kTransactionMaxAge{14 * 24 * 3600};
// Name suffix of a record that could not be closed at recovery: moved aside
// so it is not replayed at every start (and purged like the others).
inline constexpr std::string_view kStuckSuffix = ".stuck";

// One journal record.
struct Transaction {
  std::string ID;
  std::string PlanID;
  std::string StartedAt;
  std::string CompletedAt;
  std::string State;
  // Exact bytes before the apply ("" when the file did not exist). Texts that
  // are not valid UTF-8 are stored as base64 beside a readable copy.
  std::map<std::string, std::string> PreContents;
  std::map<std::string, bool> PreExisted;
  std::map<std::string, uint32_t> PreModes;
  // HashContent of what the apply wrote ("" for a delete); set at commit.
  std::map<std::string, std::string> PostHashes;
  // The same hashes, recorded when the transaction begins, so a recovery
  // can tell the apply's own writes from later edits.
  std::map<std::string, std::string> PlannedHashes;
};

void to_json(Json& j, const Transaction& v);
void from_json(const Json& j, Transaction& v);

// The journal: one JSON record per transaction in one folder, no lock and no
// memory of its own, so several stores on the folder agree.
class Store {
 public:
  explicit Store(std::string dir, const Clock& clock = SystemClock()) : dir_(std::move(dir)), clock_(&clock) {}

  const std::string& dir() const { return dir_; }

  Result<Transaction> BeginTransaction(const ChangePlan& plan) const;
  Result<void> CompleteTransaction(Transaction* tx, bool applied) const;
  Result<Transaction> GetTransaction(std::string_view id) const;
  Result<std::vector<Transaction>> ListPendingTransactions() const;
  Result<int> PurgeOld(std::chrono::nanoseconds age) const;

  // Writes the record in full (two-space JSON, mode 0600).
  Result<void> Persist(const Transaction& tx) const;

 private:
  std::string dir_;
  const Clock* clock_;
};

// The folder "configapply" in the data folder, created (0755).
Result<std::shared_ptr<Store>> NewStore();
Result<std::shared_ptr<Store>> NewStoreAt(std::string dir, const Clock& clock = SystemClock());

// The atomic writer of the tool files, unchanged.
Result<void> WriteAtomic(std::string_view path, std::string_view content, uint32_t mode);
// The whole file; a missing file or folder on its path reads as "".
Result<std::string> ReadFileOrEmpty(std::string_view path);

// Replaceable operations, process-wide. Set them before any apply runs.
struct Hooks {
  // Marks a record applied; default CompleteTransaction.
  std::function<Result<void>(const Store&, Transaction*, bool)> commit;
  // The key-level revert's writer; default WriteAtomic.
  std::function<Result<void>(std::string_view path, std::string_view content, uint32_t mode)> revert_write;
  // Told of every file the applier or the revert wrote or removed.
  std::function<void(std::string_view path)> on_write;
  std::function<void(std::string_view path)> on_delete;
};
Hooks& PackageHooks();

// A path the recovery left alone because it no longer held what the
// interrupted apply wrote.
struct RecoveryKept {
  std::string TxID;
  std::string Path;
};
struct Recovery {
  std::vector<std::string> RolledBack;  // transaction ids
  std::vector<RecoveryKept> Kept;
};

struct RevertSpec;
struct RevertFile;
struct RevertResult;

class Applier {
 public:
  Applier(std::shared_ptr<const Store> store, ExplainerList explainers = {})
      : store_(std::move(store)), explainers_(std::move(explainers)) {}

  // Never fails: the outcome, phase and explanation are in the result.
  ApplyResult Apply(const ChangePlan* plan) const;
  ApplyResult Apply(const ChangePlan& plan) const { return Apply(&plan); }

  // Rolls back records left "started" by an earlier process.
  Result<Recovery> RecoverPending() const;
  Result<int> PurgeOldTransactions() const;
  Result<Transaction> GetTransaction(std::string_view id) const;
  RevertResult Revert(const RevertSpec& spec, bool force) const;

  // Only records begun before this instant are taken as interrupted; later
  // ones may belong to an apply still running. Default: the process start.
  void SetRecoverBefore(Time t) { recover_before_ = t; }

  const Store* store() const { return store_.get(); }

 private:
  std::shared_ptr<const Store> store_;
  ExplainerList explainers_;
  std::optional<Time> recover_before_;
};

// The outcome named in RawError when a plan's `before` no longer matches the
// file on disk ("plan conflict: ...").
const Error& ErrPlanConflict();

// The start-up recovery and purge of old records. Returns the diagnostic
// lines to print (each ending with a line feed).
std::vector<std::string> RecoverAtStartup(const Applier& applier);

// When this process started (taken at load time).
Time ProcessStart();
// Whether this process began the transaction.
bool BegunByThisProcess(std::string_view tx_id);

}  // namespace deck::configapply
