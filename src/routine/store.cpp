#include "routine/store.h"

namespace deck::routine {

namespace {

constexpr std::string_view kRoutineCols =
    "id, name, enabled, schedule, action, notify, next_run_at, created_at, updated_at";
constexpr std::string_view kRunSelect =
    "SELECT r.id, r.routine_id, r.trigger, r.status, r.started_at, r.finished_at, r.thread_id, r.cost_usd, "
    "r.summary, r.error, COALESCE(m.trigger_detail, ''), COALESCE(m.pending_id, '') "
    "FROM routine_runs r LEFT JOIN routine_run_meta m ON m.run_id = r.id ";

Routine scanRoutine(const db::Rows& rows) {
  Routine r;
  r.ID = rows.Text(0);
  r.Name = rows.Text(1);
  r.Enabled = rows.Int(2) != 0;
  r.Sched = Json::parse(rows.Text(3), nullptr, false).get<Schedule>();
  r.Act = Json::parse(rows.Text(4), nullptr, false).get<Action>();
  r.Notify = rows.Int(5) != 0;
  r.NextRunAt = parseTimePtr(rows.Text(6));
  r.CreatedAt = parseTime(rows.Text(7));
  r.UpdatedAt = parseTime(rows.Text(8));
  return r;
}

Run scanRun(const db::Rows& rows) {
  Run r;
  r.ID = rows.Text(0);
  r.RoutineID = rows.Text(1);
  r.Trigger = rows.Text(2);
  r.Status = rows.Text(3);
  r.StartedAt = parseTime(rows.Text(4));
  r.FinishedAt = parseTimePtr(rows.Text(5));
  r.ThreadID = rows.Text(6);
  r.CostUSD = rows.Float(7);
  r.Summary = rows.Text(8);
  r.Error = rows.Text(9);
  r.TriggerDetail = rows.Text(10);
  r.PendingID = rows.Text(11);
  return r;
}

template <class T>
Result<void> fail(const Result<T>& r) {
  return std::unexpected(r.error());
}

}  // namespace

const Error& ErrNotFound() {
  static const Error& e = *new Error("routine: not found");
  return e;
}
const Error& ErrNotInitialised() {
  static const Error& e = *new Error("routine: store not initialised");
  return e;
}

std::string fmtTime(const Time& t) { return FormatRFC3339Nano(t.UTC()); }
std::string fmtTimePtr(const std::optional<Time>& t) { return t ? fmtTime(*t) : std::string(); }
Time parseTime(std::string_view s) { return ParseTimeText(s); }
std::optional<Time> parseTimePtr(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return parseTime(s);
}

std::unique_ptr<Store> NewStore(std::shared_ptr<db::DB> database) {
  return std::make_unique<Store>(std::move(database));
}

Result<void> Store::ready() const {
  if (!db_) return std::unexpected(ErrNotInitialised());
  return {};
}

Result<void> Store::Save(const Routine& r) {
  if (auto ok = ready(); !ok) return ok;
  auto res = db_->ExecWrite(
      "INSERT INTO routines (id, name, enabled, schedule, action, notify, next_run_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, enabled = excluded.enabled, "
      "schedule = excluded.schedule, action = excluded.action, notify = excluded.notify, "
      "next_run_at = excluded.next_run_at, updated_at = excluded.updated_at",
      r.ID, r.Name, r.Enabled ? 1 : 0, Json(r.Sched).dump(), Json(r.Act).dump(), r.Notify ? 1 : 0,
      fmtTimePtr(r.NextRunAt), fmtTime(r.CreatedAt), fmtTime(r.UpdatedAt));
  if (!res) return fail(res);
  return {};
}

Result<void> Store::Delete(const std::string& id) {
  if (auto ok = ready(); !ok) return ok;
  return db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    for (std::string_view sql : {"DELETE FROM routine_runs WHERE routine_id = ?",
                                 "DELETE FROM routine_run_meta WHERE routine_id = ?",
                                 "DELETE FROM routine_watch WHERE routine_id = ?", "DELETE FROM routines WHERE id = ?"}) {
      if (auto r = tx.Exec(sql, id); !r) return fail(r);
    }
    return {};
  });
}

Result<Routine> Store::Get(const std::string& id) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  auto rows = db_->Conn().QueryRow("SELECT " + std::string(kRoutineCols) + " FROM routines WHERE id = ?", id);
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::unexpected(ErrNotFound());
    return std::unexpected(rows.error());
  }
  return scanRoutine(*rows);
}

Result<std::vector<Routine>> Store::List() {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  std::vector<Routine> out;
  {
    auto rows = db_->Conn().Query("SELECT " + std::string(kRoutineCols) + " FROM routines ORDER BY created_at ASC");
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto more = rows->Next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back(scanRoutine(*rows));
    }
  }
  auto last = lastRuns();
  if (!last) return std::unexpected(last.error());
  for (auto& r : out) {
    if (auto it = last->find(r.ID); it != last->end()) r.LastRun = it->second;
  }
  return out;
}

Result<std::map<std::string, Run>> Store::lastRuns() {
  auto rows = db_->Conn().Query(
      std::string(kRunSelect) +
      "JOIN (SELECT routine_id AS rid, MAX(started_at) AS latest FROM routine_runs GROUP BY routine_id) l "
      "ON l.rid = r.routine_id AND l.latest = r.started_at");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, Run> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    Run run = scanRun(*rows);
    out[run.RoutineID] = std::move(run);
  }
  return out;
}

Result<void> Store::SaveRun(const Run& run) {
  if (auto ok = ready(); !ok) return ok;
  return db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(
        "INSERT INTO routine_runs (id, routine_id, trigger, status, started_at, finished_at, thread_id, cost_usd, "
        "summary, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET status = excluded.status, finished_at = excluded.finished_at, "
        "thread_id = excluded.thread_id, cost_usd = excluded.cost_usd, summary = excluded.summary, "
        "error = excluded.error",
        run.ID, run.RoutineID, run.Trigger, run.Status, fmtTime(run.StartedAt), fmtTimePtr(run.FinishedAt),
        run.ThreadID, run.CostUSD, run.Summary, run.Error);
    if (!r) return fail(r);
    if (!run.TriggerDetail.empty() || !run.PendingID.empty()) {
      auto m = tx.Exec(
          "INSERT INTO routine_run_meta (run_id, routine_id, trigger_detail, pending_id) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(run_id) DO UPDATE SET trigger_detail = excluded.trigger_detail, "
          "pending_id = excluded.pending_id",
          run.ID, run.RoutineID, run.TriggerDetail, run.PendingID);
      if (!m) return fail(m);
    }
    return {};
  });
}

Result<std::vector<Run>> Store::Runs(const std::string& routine_id, int limit, std::vector<Run>* partial) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  if (limit <= 0) limit = 50;
  auto rows = db_->Conn().Query(std::string(kRunSelect) + "WHERE r.routine_id = ? ORDER BY r.started_at DESC LIMIT ?",
                                routine_id, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Run> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) {
      if (partial) *partial = out;
      return std::unexpected(more.error());
    }
    if (!*more) break;
    out.push_back(scanRun(*rows));
  }
  return out;
}

Result<void> Store::PruneRuns(const std::string& routine_id, int keep) {
  if (auto ok = ready(); !ok) return ok;
  if (keep <= 0) keep = 100;
  return db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(
        "DELETE FROM routine_runs WHERE routine_id = ? AND id NOT IN "
        "(SELECT id FROM routine_runs WHERE routine_id = ? ORDER BY started_at DESC LIMIT ?)",
        routine_id, routine_id, keep);
    if (!r) return fail(r);
    auto m = tx.Exec(
        "DELETE FROM routine_run_meta WHERE routine_id = ? AND run_id NOT IN "
        "(SELECT id FROM routine_runs WHERE routine_id = ?)",
        routine_id, routine_id);
    if (!m) return fail(m);
    return {};
  });
}

Result<WatchState> Store::GetWatch(const std::string& routine_id) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  auto rows = db_->Conn().QueryRow("SELECT watch_key, last_seen, last_fired_at FROM routine_watch WHERE routine_id = ?",
                                   routine_id);
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return WatchState{};
    return std::unexpected(rows.error());
  }
  return WatchState{rows->Text(0), rows->Text(1), parseTimePtr(rows->Text(2))};
}

Result<void> Store::SaveWatch(const std::string& routine_id, const WatchState& st, const Time& now) {
  if (auto ok = ready(); !ok) return ok;
  auto r = db_->ExecWrite(
      "INSERT INTO routine_watch (routine_id, watch_key, last_seen, last_fired_at, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(routine_id) DO UPDATE SET watch_key = excluded.watch_key, last_seen = excluded.last_seen, "
      "last_fired_at = excluded.last_fired_at, updated_at = excluded.updated_at",
      routine_id, st.Key, st.LastSeen, fmtTimePtr(st.LastFiredAt), fmtTime(now));
  if (!r) return fail(r);
  return {};
}

Result<void> Store::MarkInterrupted(const Time& now) {
  if (auto ok = ready(); !ok) return ok;
  auto r = db_->ExecWrite(
      "UPDATE routine_runs SET status = 'failed', finished_at = ?, error = ? WHERE status = 'running'", fmtTime(now),
      std::string("应用在运行途中退出"));
  if (!r) return fail(r);
  return {};
}

}  // namespace deck::routine
