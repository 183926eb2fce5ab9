// The routine store: routines, their run history and the watch state of
// polled event routines in the shared database. A thin mapping between rows
// and records; no cache, every call reads or writes the database.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "routine/model.h"

namespace deck::routine {

struct WatchState {
  std::string Key;
  std::string LastSeen;
  std::optional<Time> LastFiredAt;
};

const Error& ErrNotFound();        // "routine: not found"
const Error& ErrNotInitialised();  // "routine: store not initialised"

// Instants in UTC with up to nine fraction digits, trailing zeros dropped.
std::string fmtTime(const Time& t);
std::string fmtTimePtr(const std::optional<Time>& t);
Time parseTime(std::string_view s);
std::optional<Time> parseTimePtr(std::string_view s);

class Store {
 public:
  explicit Store(std::shared_ptr<db::DB> database) : db_(std::move(database)) {}

  Result<void> Save(const Routine& r);
  Result<void> Delete(const std::string& id);
  Result<Routine> Get(const std::string& id);
  Result<std::vector<Routine>> List();
  Result<void> SaveRun(const Run& run);
  // Newest first; a limit of 0 or less means 50. An iteration error after the
  // last row comes back with the runs read so far through `partial`.
  Result<std::vector<Run>> Runs(const std::string& routine_id, int limit,
                                std::vector<Run>* partial = nullptr);
  Result<void> PruneRuns(const std::string& routine_id, int keep);
  Result<WatchState> GetWatch(const std::string& routine_id);
  Result<void> SaveWatch(const std::string& routine_id, const WatchState& st, const Time& now);
  Result<void> MarkInterrupted(const Time& now);

 private:
  Result<void> ready() const;
  Result<std::map<std::string, Run>> lastRuns();

  std::shared_ptr<db::DB> db_;
};

std::unique_ptr<Store> NewStore(std::shared_ptr<db::DB> database);

}  // namespace deck::routine
