// Assistant threads as rows of assist_threads in deck.db: one record per task
// with its status, prompts, money, preflight report, checkpoint and changes.
// The events of a thread are not kept here; they come back from the agent's
// own transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assist/checkpoint.h"
#include "assist/estimate.h"
#include "assist/preflight.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::db {
class DB;
}

namespace deck::assist {

using Status = std::string;
inline constexpr std::string_view kStatusPlanning = "planning";
inline constexpr std::string_view kStatusAwaiting = "awaiting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusError = "error";

struct Thread {
  std::string ID;
  std::string SessionID;
  std::string Cwd;
  std::string AssistantID;
  std::string Title;
  std::string Status;
  std::string FirstPrompt;
  std::string LastPrompt;
  double CostUSD = 0;
  int64_t Turns = 0;
  double BudgetUSD = 0;
  std::optional<Report> Preflight;
  std::optional<assist::Checkpoint> Checkpoint;
  std::vector<FileChange> Changes;
  std::string ForkedFrom;
  Time StartedAt;
  Time UpdatedAt;
  bool Live = false;
  bool Resumed = false;
};

// The front-end's JSON of a thread (resumed is never in it).
std::string ThreadJSON(const Thread& t);

// The one not-found value of the store and the manager; test with Is().
const Error& ErrThreadNotFound();

using SessionSet = std::unordered_map<std::string, bool>;

class Store {
 public:
  explicit Store(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Upsert by id; the first save fixes started_at.
  Result<void> Save(const Thread& t) const;
  Result<Thread> Get(std::string_view id) const;
  // Newest updated_at first; limit 0 or less means 200.
  Result<std::vector<Thread>> List(std::string_view search, int limit) const;
  Result<void> Delete(std::string_view id) const;
  // Lower-cased session ids of every row, and of the rows whose session the
  // assistant created itself.
  Result<SessionSet> SessionIDs() const;
  Result<SessionSet> OwnSessionIDs() const;
  // The folder's samples and all samples, newest first.
  Result<std::pair<std::vector<Sample>, std::vector<Sample>>> Samples(std::string_view cwd) const;

 private:
  std::shared_ptr<db::DB> db_;
};

// A Store call on a null store fails the same way as one without a database.
const Error& ErrStoreNotInitialised();

// Both non-empty and equal once cleaned lexically; exact byte comparison,
// as folder names on Linux are case-sensitive.
bool SamePath(std::string_view a, std::string_view b);

}  // namespace deck::assist
