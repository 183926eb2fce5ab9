// The starter packs as the front-end runs them: cards for the catalogue,
// previews built by the builder and parked for 15 minutes under a one-time
// token, and the records folder of applied packs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "configapply/applier.h"
#include "starterpack/builder.h"
#include "starterpack/env.h"
#include "starterpack/record.h"

namespace deck::starterpack {

inline constexpr std::chrono::seconds kParkFor{900};
inline constexpr size_t kMaxParked = 8;
inline constexpr size_t kMaxDiffBytes = 6000;

struct PackCard {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string Audience;
  std::vector<std::string> Tools;
  std::vector<std::string> Skills;
  std::vector<std::string> MCP;
  bool Guard = false;
  bool HasPreset = false;
  std::vector<std::string> Sources;
  std::string ReadyTool;
  bool Applied = false;
  std::string AppliedID;
  bool Incomplete = false;
  int MissingCount = 0;
  std::vector<std::string> Missing;
  std::string RulesPreview;
};
void to_json(nlohmann::ordered_json& j, const PackCard& v);

struct FileView {
  std::string Path;
  std::string Kind;
  std::string Summary;
  std::string Diff;
  bool Truncated = false;
};

struct PlanView {
  std::string Token;
  std::string PackID;
  std::string PackTitle;
  std::string Tool;
  bool NeedsTool = false;
  std::vector<std::string> PreferredTools;
  std::vector<PlanItem> Items;
  std::vector<FileView> Files;
  std::vector<std::string> Warnings;
  bool HasChanges = false;
  bool Partial = false;
};
void to_json(nlohmann::ordered_json& j, const PlanView& v);

struct Options {
  std::string Tool;
  std::string Lang;
};

struct ApplyOutcome {
  bool Success = false;
  std::string RecordID;
  std::string PackID;
  bool Stale = false;
  std::vector<std::string> Files;
  std::string Title;
  std::string Reason;
  std::vector<configapply::NextStep> NextSteps;
  std::string RawError;
};
void to_json(nlohmann::ordered_json& j, const ApplyOutcome& v);

struct RecordView {
  std::string ID;
  std::string PackID;
  std::string PackTitle;
  std::string Tool;
  std::string AppliedAt;
  std::string Status;
  std::string RestoredAt;
  int FileCount = 0;
  bool Restorable = false;
};
void to_json(nlohmann::ordered_json& j, const RecordView& v);

struct RestoreOutcome {
  bool Success = false;
  bool NeedsForce = false;
  std::vector<configapply::RevertConflict> Conflicts;
  std::vector<std::string> NewerPacks;
  int Restored = 0;
  int Removed = 0;
  bool KeptCopy = false;
  std::string KeptPath;
  std::string Title;
  std::string Reason;
  std::string RawError;
};
void to_json(nlohmann::ordered_json& j, const RestoreOutcome& v);

// Hook run before an apply writes: the tool and the paths about to change.
using BeforeApplyFunc = std::function<std::optional<Error>(const std::string& tool, const std::vector<std::string>& paths)>;

class Manager {
 public:
  Manager(Env env, std::shared_ptr<const configapply::Applier> applier, std::string dir)
      : env_(std::move(env)), applier_(std::move(applier)), dir_(std::move(dir)) {}

  std::vector<PackCard> Catalog(const std::string& lang) const;
  Result<PlanView> Preview(const Context& ctx, const std::string& pack_id, const Options& opts);
  void Discard(const std::string& token);
  // Never an error value: every outcome is a titled record.
  ApplyOutcome Apply(const std::string& token);
  std::vector<RecordView> Records(const std::string& lang) const;
  RestoreOutcome Restore(const std::string& id, const std::string& lang, bool force);

  BeforeApplyFunc BeforeApply;
  std::function<Time()> now;  // the system clock when unset
  // Writes a record file; WriteAtomic when unset (tests make it fail).
  std::function<Result<void>(const std::string& path, const std::string& content, uint32_t mode)> writeRecord;

  // What is parked, for tests and the apply that follows.
  struct pendingPlan {
    built b;
    std::string lang;
    Time created;
  };
  std::string park(built b, const std::string& lang);
  size_t parkedCount() const;
  std::optional<pendingPlan> parked(const std::string& token) const;

  const Env& env() const { return env_; }
  const std::string& dir() const { return dir_; }

  // "invalid record id" for an id that could name a file outside the folder.
  Result<Record> loadRecord(const std::string& id) const;
  // Copies of the edited files into kept/<id>-<UTC stamp>/; "" when none existed.
  Result<std::string> keepEdits(const Record& rec, const std::vector<configapply::RevertConflict>& conflicts) const;
  // Titles of later applied records that share a path with rec.
  std::vector<std::string> newerOverlapping(const Record& rec, const std::string& lang) const;

 private:
  Time clock() const { return now ? now() : Now(); }
  Result<configapply::RevertSpec> specFor(const pendingPlan& p, const std::string& tx_id) const;
  Result<Record> makeRecord(const pendingPlan& p, const std::string& tx_id) const;
  Result<void> saveRecord(const Record& rec) const;

  Env env_;
  std::shared_ptr<const configapply::Applier> applier_;
  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, pendingPlan> pending_;
};

// "starterpack: applier required", or "starterpack: records dir: %w".
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const configapply::Applier> applier,
                                            const std::string& dir, Env env);

// Every readable record of the folder, newest first (ties: larger id first).
std::vector<Record> loadRecords(const std::string& dir);
// The longest prefix of s of at most max bytes that ends on a character boundary.
std::string truncateUTF8(std::string_view s, size_t max);

}  // namespace deck::starterpack
