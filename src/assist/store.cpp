#include "assist/store.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "db/db.h"

namespace deck::assist {

namespace {

constexpr std::string_view kSelect =
    "SELECT id, session_id, cwd, assistant_id, title, status, first_prompt, last_prompt,\n"
    "\tcost_usd, turns, budget_usd, preflight, checkpoint, changes, forked_from, started_at, updated_at, resumed "
    "FROM assist_threads";

constexpr std::string_view kUpsert =
    "INSERT INTO assist_threads\n"
    "\t\t(id, session_id, cwd, assistant_id, title, status, first_prompt, last_prompt,\n"
    "\t\t cost_usd, turns, budget_usd, preflight, checkpoint, changes, forked_from, started_at, updated_at, resumed)\n"
    "\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
    "\t\tON CONFLICT(id) DO UPDATE SET\n"
    "\t\t session_id=excluded.session_id, cwd=excluded.cwd, assistant_id=excluded.assistant_id,\n"
    "\t\t title=excluded.title, status=excluded.status, first_prompt=excluded.first_prompt,\n"
    "\t\t last_prompt=excluded.last_prompt, cost_usd=excluded.cost_usd, turns=excluded.turns,\n"
    "\t\t budget_usd=excluded.budget_usd, preflight=excluded.preflight, checkpoint=excluded.checkpoint,\n"
    "\t\t changes=excluded.changes, forked_from=excluded.forked_from, updated_at=excluded.updated_at,\n"
    "\t\t resumed=excluded.resumed";

std::string Stamp(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

Time ParseStamp(const std::string& s) {
  auto t = ParseRFC3339(s);
  return t ? *t : Time();
}

Thread Scan(const db::Rows& r) {
  Thread t;
  t.ID = r.Text(0);
  t.SessionID = r.Text(1);
  t.Cwd = r.Text(2);
  t.AssistantID = r.Text(3);
  t.Title = r.Text(4);
  t.Status = r.Text(5);
  t.FirstPrompt = r.Text(6);
  t.LastPrompt = r.Text(7);
  t.CostUSD = r.Float(8);
  t.Turns = r.Int(9);
  t.BudgetUSD = r.Float(10);
  // A column that no longer decodes leaves an empty record rather than failing the read.
  if (std::string s = r.Text(11); !s.empty()) {
    auto rep = ParseReport(s);
    t.Preflight = rep ? *rep : Report{};
  }
  if (std::string s = r.Text(12); !s.empty()) {
    auto cp = ParseCheckpoint(s);
    t.Checkpoint = cp ? *cp : assist::Checkpoint{};
  }
  if (std::string s = r.Text(13); !s.empty()) {
    if (auto ch = ParseChanges(s)) t.Changes = *ch;
  }
  t.ForkedFrom = r.Text(14);
  t.StartedAt = ParseStamp(r.Text(15));
  t.UpdatedAt = ParseStamp(r.Text(16));
  t.Resumed = r.Int(17) != 0;
  return t;
}

Result<SessionSet> SessionSetOf(db::DB& d, std::string_view sql) {
  auto rows = d.Conn().Query(sql);
  if (!rows) return Fail(rows.error());
  SessionSet out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    out[ToLowerASCII(rows->Text(0))] = true;
  }
  return out;
}

}  // namespace

const Error& ErrThreadNotFound() {
  static const Error& e = *new Error("assist: thread not found");
  return e;
}

const Error& ErrStoreNotInitialised() {
  static const Error& e = *new Error("assist: store not initialised");
  return e;
}

std::string ThreadJSON(const Thread& t) {
  using OJ = nlohmann::ordered_json;
  OJ o = {{"id", t.ID},
          {"sessionId", t.SessionID},
          {"cwd", t.Cwd},
          {"assistantId", t.AssistantID},
          {"title", t.Title},
          {"status", t.Status},
          {"firstPrompt", t.FirstPrompt},
          {"lastPrompt", t.LastPrompt},
          {"costUsd", t.CostUSD},
          {"turns", t.Turns},
          {"budgetUsd", t.BudgetUSD}};
  if (t.Preflight) o["preflight"] = OJ::parse(ReportJSON(*t.Preflight));
  if (t.Checkpoint) o["checkpoint"] = OJ::parse(CheckpointJSON(*t.Checkpoint));
  if (!t.Changes.empty()) o["changes"] = OJ::parse(ChangesJSON(t.Changes));
  if (!t.ForkedFrom.empty()) o["forkedFrom"] = t.ForkedFrom;
  o["startedAt"] = FormatRFC3339Nano(t.StartedAt);
  o["updatedAt"] = FormatRFC3339Nano(t.UpdatedAt);
  o["live"] = t.Live;
  return json::Marshal(o, {.indent = ""});
}

Result<void> Store::Save(const Thread& t) const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  std::string preflight = t.Preflight ? ReportJSON(*t.Preflight) : "";
  std::string checkpoint = t.Checkpoint ? CheckpointJSON(*t.Checkpoint) : "";
  std::string changes = t.Changes.empty() ? "" : ChangesJSON(t.Changes);
  std::string started = Stamp(t.StartedAt), updated = Stamp(t.UpdatedAt);
  auto r = db_->ExecWrite(kUpsert, t.ID, t.SessionID, t.Cwd, t.AssistantID, t.Title, t.Status, t.FirstPrompt,
                          t.LastPrompt, t.CostUSD, t.Turns, t.BudgetUSD, preflight, checkpoint, changes,
                          t.ForkedFrom, started, updated, t.Resumed);
  if (!r) return Fail(r.error());
  return {};
}

Result<Thread> Store::Get(std::string_view id) const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  std::string sql = std::string(kSelect) + " WHERE id = ?";
  auto row = db_->Conn().QueryRow(sql, id);
  if (!row) {
    if (row.error().Is(db::ErrNoRows())) return Fail(ErrThreadNotFound());
    return Fail(row.error());
  }
  return Scan(*row);
}

Result<std::vector<Thread>> Store::List(std::string_view search, int limit) const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  std::string q(TrimSpace(search));
  if (limit <= 0) limit = 200;
  std::string sql(kSelect);
  Result<db::Rows> rows = Fail("unreachable");
  if (!q.empty()) {
    sql += " WHERE lower(title) LIKE ? OR lower(first_prompt) LIKE ? OR lower(last_prompt) LIKE ? OR lower(cwd) LIKE ?";
    sql += " ORDER BY updated_at DESC LIMIT ?";
    std::string pat = "%" + ToLowerASCII(q) + "%";
    rows = db_->Conn().Query(sql, pat, pat, pat, pat, limit);
  } else {
    sql += " ORDER BY updated_at DESC LIMIT ?";
    rows = db_->Conn().Query(sql, limit);
  }
  if (!rows) return Fail(rows.error());
  std::vector<Thread> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    out.push_back(Scan(*rows));
  }
  return out;
}

Result<void> Store::Delete(std::string_view id) const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  auto r = db_->ExecWrite("DELETE FROM assist_threads WHERE id = ?", id);
  if (!r) return Fail(r.error());
  return {};
}

Result<SessionSet> Store::SessionIDs() const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  return SessionSetOf(*db_, "SELECT DISTINCT session_id FROM assist_threads WHERE session_id <> ''");
}

Result<SessionSet> Store::OwnSessionIDs() const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  return SessionSetOf(*db_,
                      "SELECT DISTINCT session_id FROM assist_threads\n"
                      "\t\tWHERE session_id <> '' AND resumed = 0 AND session_id <> forked_from");
}

Result<std::pair<std::vector<Sample>, std::vector<Sample>>> Store::Samples(std::string_view cwd) const {
  if (!db_) return Fail(ErrStoreNotInitialised());
  auto rows =
      db_->Conn().Query("SELECT cwd, cost_usd, turns FROM assist_threads WHERE turns > 0 ORDER BY updated_at DESC LIMIT 500");
  if (!rows) return Fail(rows.error());
  std::pair<std::vector<Sample>, std::vector<Sample>> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    Sample s{.CostUSD = rows->Float(1), .HasCost = true, .Turns = rows->Int(2), .Tokens = 0};
    out.second.push_back(s);
    if (SamePath(rows->Text(0), cwd)) out.first.push_back(s);
  }
  return out;
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto clean = [](std::string_view p) {
    std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return clean(a) == clean(b);
}

}  // namespace deck::assist
