// The audit trail: who did what to which target, the state before and after,
// and whether it worked, was refused or failed. The newest entries live in an
// in-memory ring that every query, statistic and undo works on; each entry is
// also appended to a per-day file, the durable record, of which only today's
// is read back at start. Operations that can be reversed register an undo
// handler by operation name, and an undo is itself journalled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::audit {

inline constexpr std::string_view kDirName = "audit";
inline constexpr std::string_view kDayFileSuffix = ".ndjson";
inline constexpr std::size_t kRingSize = 500;

inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeDenied = "denied";
inline constexpr std::string_view kOutcomeError = "error";

// The operation of the entry an undo appends.
inline constexpr std::string_view kUndoOperation = "audit.undo";
// Principals of entries recorded by the program rather than a person.
inline constexpr std::string_view kSystemPrincipal = "system";
inline constexpr std::string_view kGatewayPrincipal = "gateway";
inline constexpr std::string_view kFrontendPrincipal = "frontend";

// A before/after value; null means absent. Shared, since entries are copied
// out of the ring by every query and the value never changes once recorded.
using JsonPtr = std::shared_ptr<const nlohmann::ordered_json>;
// Wraps a value (a JSON null stays a value here but is written as absent).
JsonPtr Value(const nlohmann::ordered_json& v);

struct Entry {
  std::string id;
  Time timestamp;
  std::string principal;
  // Sorted; absent for entries recorded by the program itself.
  std::optional<std::vector<std::string>> caps_held;
  std::string operation;
  std::string target;
  JsonPtr before;
  JsonPtr after;
  std::string outcome;
  std::string error;
  std::optional<Time> undone_at;
  std::string undone_by;
  bool reversible = false;
  // Labels attached after recording; kept in memory only.
  std::map<std::string, std::string> metadata;
};

// Keys in order: id, timestamp, principal, capsHeld (null when absent),
// operation, target, before, after, outcome, error, undoneAt, undoneBy,
// reversible, metadata; before/after/error/undoneAt/undoneBy/metadata are
// left out when absent or empty. Times are RFC 3339 with the fraction.
nlohmann::ordered_json EntryToJSON(const Entry& e);
Result<Entry> EntryFromJSON(const nlohmann::ordered_json& j);
// A list of entries; an empty list is [] (the page also accepts null).
nlohmann::ordered_json EntriesToJSON(const std::vector<Entry>& entries);

// Reverses the effect of the entry it is given. Values of entries read back
// from a day file are the decoded JSON.
using UndoFunc = std::function<Result<void>(const Entry& entry)>;

// Empty texts and false flags match everything.
struct Filter {
  std::string principal{};  // contained in the entry's principal
  std::string operation{};  // contained in the entry's operation
  std::string outcome{};    // equal to the entry's outcome
  bool only_reversible = false;
  bool only_undone = false;
  bool only_not_undone = false;

  bool Matches(const Entry& e) const;
};
// The page's spelling of Filter: keys principal, operation, outcome,
// onlyReversible, onlyUndone, onlyNotUndone (absent keys and null match all).
Filter FilterFromJSON(const nlohmann::ordered_json& j);

struct Stats {
  int64_t total = 0;
  int64_t ok = 0;
  int64_t denied = 0;
  int64_t error = 0;
  int64_t undone = 0;
  double fail_rate = 0;
  std::optional<Time> window_start;
  std::map<std::string, int64_t> by_principal;
  std::map<std::string, int64_t> by_operation;
  // Absent only in the answer given without a journal.
  std::optional<std::map<std::string, int64_t>> by_operation_prefix;
};
// Keys: total, ok, denied, error, undone, failRate, windowStart (left out
// when absent), byPrincipal, byOperation, byOperationPrefix (null when absent).
nlohmann::ordered_json StatsToJSON(const Stats& s);

// "model.deck" -> "model", "plain" -> "plain", "" -> "unknown".
std::string OperationPrefix(std::string_view operation);

struct Options {
  const Clock* clock = &SystemClock();
  // Where a failed day-file append is reported; standard error when empty.
  std::function<void(std::string_view text)> warn;
};

class Journal;

// Creates <data_dir>/audit and loads today's day file into the ring.
Result<std::unique_ptr<Journal>> NewJournal(std::string_view data_dir, Options opts = {});

class Journal {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& base_dir() const { return base_dir_; }
  // <base_dir>/YYYY-MM-DD.ndjson for the local date of t.
  std::string DayFilePath(const Time& t) const;

  // Replaces an earlier handler of the same operation.
  void Register(std::string operation, UndoFunc handler);
  bool IsReversible(std::string_view operation) const;

  // An entry by the current principal. A refusal from RequireCurrent passed
  // as `err` unwrapped gives "denied"; any other error gives "error".
  Entry Record(std::string_view operation, std::string_view target, JsonPtr before, JsonPtr after,
               const std::optional<Error>& err = std::nullopt);
  // An entry by the program itself ("system" when principal is empty); no
  // capabilities, and any error gives "error".
  Entry RecordSystem(std::string_view principal, std::string_view operation, std::string_view target,
                     JsonPtr before, JsonPtr after, const std::optional<Error>& err = std::nullopt);

  // Adds labels to the ring entry with that id (unknown ids are ignored).
  void AttachMetadata(std::string_view id, const std::map<std::string, std::string>& labels);

  // Newest first; limit <= 0 means the whole ring.
  std::vector<Entry> List(int limit, const Filter& filter) const;
  // Entries whose metadata holds every label; with none, all that have metadata.
  std::vector<Entry> EntriesWithMetadata(const std::map<std::string, std::string>& labels) const;
  // (value of a, value of b) over entries whose metadata has both non-empty.
  std::set<std::pair<std::string, std::string>> MetadataPairs(std::string_view key_a,
                                                              std::string_view key_b) const;
  std::optional<Entry> EntryByID(std::string_view id) const;

  audit::Stats Stats() const;
  // Over the entries not older than start.
  audit::Stats StatsWindow(const Time& start) const;

  // Runs the operation's undo handler on a recent successful entry, marks it
  // undone and appends an "audit.undo" entry.
  Result<void> Undo(std::string_view id);

 private:
  friend Result<std::unique_ptr<Journal>> NewJournal(std::string_view data_dir, Options opts);
  Journal(std::string base_dir, Options opts);

  void Load();
  std::string NextID(const Time& t);
  Entry Append(Entry e);
  void WriteDayFile(const Entry& e);
  audit::Stats Count(const std::optional<Time>& start) const;
  void Warn(std::string_view text) const;

  const std::string base_dir_;
  const Options opts_;

  mutable std::shared_mutex mu_;
  std::deque<Entry> hot_;  // newest first
  std::map<std::string, UndoFunc, std::less<>> undo_handlers_;
  // Ids whose handler is running, so a second undo of one entry is refused.
  std::set<std::string, std::less<>> undoing_;

  std::atomic<uint64_t> id_counter_{0};
  // Serialises day-file appends (the ring lock is not held while writing).
  std::mutex file_mu_;
};

// Helpers for front-end methods and the features they guard. Each takes the
// journal (null when it could not be built) and does nothing without one.

// Checks `cap` for the current principal. Held: success, nothing recorded.
// Refused: an entry with no before value, `payload` as after and outcome
// "denied", and the refusal returned.
Result<void> RequireAndAudit(Journal* journal, std::string_view cap, std::string_view operation,
                             std::string_view target, JsonPtr payload);
void RecordOutcome(Journal* journal, std::string_view operation, std::string_view target, JsonPtr after,
                   const std::optional<Error>& err);
void RecordOutcomeFull(Journal* journal, std::string_view operation, std::string_view target, JsonPtr before,
                       JsonPtr after, const std::optional<Error>& err);

// Front-end calls ("audit.read" / "audit.undo" asked first).
Result<std::vector<Entry>> ListAuditEntries(Journal* journal, int limit, const Filter& filter);
Result<Stats> GetAuditStats(Journal* journal);
// window_ms <= 0: the whole ring.
Result<Stats> GetAuditStatsWindow(Journal* journal, int64_t window_ms, const Clock& clock = SystemClock());
Result<void> UndoAuditEntry(Journal* journal, std::string_view id);

// Target helpers for decoded JSON objects: whole numbers (and floats cut
// toward zero) as decimal text, texts unchanged, anything else "".
std::string StringField(const nlohmann::ordered_json& obj, std::string_view key);
std::string Itoa(int64_t v);

}  // namespace deck::audit
