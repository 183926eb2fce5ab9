/*
 * Runs the SQLite wrapper against real database files and checks what a caller can observe:
 * migrations, schema, connection settings, locking, shutdown, argument binding and cancellation. A
 * test typically opens the database with MustOpen, writes through ExecWrite or WriteTx, and reads
 * back through Conn(), often with QueryInt. Where the wrapper refuses a file, or a test needs a
 * starting state of its own, RawExec and RawInt go to SQLite directly. Migrations run during Open,
 * so their tests alter tables or schema_version rows, close the database and open it again. The
 * threaded tests coordinate through promises and atomics, with timeouts so that a blocked wait
 * ends in a failure.
 */
#include "db/db.h"
#include "db/interrupt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fmt.h"

namespace deck::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper limit for the waits in the reader and writer test. A passing run gets its signals long
// before this, so the value affects just how long a broken run takes to fail.
constexpr auto kWait = std::chrono::seconds(10);

// Gives every test its own temporary root. Tests hold their DB handles in local variables, so
// these are released before TearDown removes the files.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/db-test-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and root_
    // may be set only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // This folder does not exist yet: the first Open, or RawExec, has to create it.
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::filesystem::remove_all(root_, ec);
  }

  std::string DBPath() const { return dir_ + "/deck.db"; }

  // Records a test failure and returns null when Open fails. It cannot use ASSERT because it
  // returns a value, so callers check the pointer with ASSERT_TRUE before they use it.
  std::shared_ptr<DB> MustOpen() {
    auto db = Open(dir_);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }

  // Returns -1 after recording a failure. The callers compare against counts and sums of zero or
  // more, so the fallback cannot pass for a real result.
  static int64_t QueryInt(DB& db, const std::string& sql) {
    auto row = db.Conn().QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << (row ? "" : row.error().message());
    return row ? row->Int(0) : -1;
  }

  // A failed step ends the loop just like the end of the rows, so an error halfway gives a shorter
  // list, which then fails the comparison with Range.
  static std::vector<int64_t> Versions(DB& db) {
    std::vector<int64_t> out;
    auto rows = db.Conn().Query("SELECT version FROM schema_version ORDER BY version");
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->Next().value_or(false)) out.push_back(rows->Int(0));
    return out;
  }

  // Reads the file behind the package's back, for databases it refuses to open.
  int64_t RawInt(const std::string& sql) const {
    sqlite3* h = nullptr;
    // Read-write so that closing folds back the log like any last connection.
    EXPECT_EQ(sqlite3_open_v2(DBPath().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Stays -1 if the statement does not compile or gives no row. This lets a caller tell a
    // missing table (-1) from an empty one (count 0).
    int64_t v = -1;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    // The statement must be finalized first, because sqlite3_close refuses to close a handle that
    // still has one. Finalizing a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return v;
  }

  // Builds a database without running any migration, creating the folder itself since Open has not
  // done so yet.
  void RawExec(const std::string& sql) const {
    std::filesystem::create_directories(dir_);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(DBPath().c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    // SQLite allocates the error text, so it must be released with sqlite3_free, which accepts
    // null when there was no error.
    sqlite3_free(msg);
    sqlite3_close(h);
  }

  std::string root_;
  std::string dir_;
};

// Both ends are included: Range(1, 17) holds 17 values. If from is greater than to, the result is
// empty.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(DBTest, NewFolderGetsAllMigrationsInWalMode) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::is_regular_file(DBPath()));
  // The latest migration number. Adding a migration means changing this, the Range(1, 17) checks,
  // the row counts and the text of the newer-version warning below.
  EXPECT_EQ(db->SchemaVersion().value_or(-1), 17);
  EXPECT_EQ(Versions(*db), Range(1, 17));
  EXPECT_TRUE(db->Warnings().empty());
  EXPECT_TRUE(db->FullTextSearch().has_value());

  auto mode = db->Conn().QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Text(0), "wal");

  // SQLite's UTC text form, which the stores compare and sort as text.
  auto at = db->Conn().QueryRow("SELECT applied_at FROM schema_version WHERE version = 1");
  ASSERT_TRUE(at.has_value());
  // regex_match has to cover the whole string, so a form such as 2024-01-02T03:04:05Z fails on
  // both the T and the trailing Z.
  EXPECT_TRUE(std::regex_match(at->Text(0), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << at->Text(0);
}

// Dropping a table while keeping its version row leaves a marker: the recorded versions, not the
// tables present, decide which steps run.
TEST_F(DBTest, ReopeningAppliesNothing) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // Had version 2 run again, the table would come back.
    ASSERT_TRUE(db->ExecWrite("DROP TABLE projects").has_value());
    ASSERT_TRUE(db->Close().has_value());
  }
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(Versions(*db), Range(1, 17));
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'projects'"), 0);
}

// Each column as "name TYPE [nn] [=default] [pkN]".
std::string Describe(DB& db, const std::string& table) {
  auto rows =
      db.Conn().Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table);
  EXPECT_TRUE(rows.has_value());
  std::string out;
  while (rows && rows->Next().value_or(false)) {
    if (!out.empty()) out += ", ";
    out += rows->Text(0) + " " + rows->Text(1);
    if (rows->Int(2) != 0) out += " nn";
    // dflt_value is the SQL text of the default, so an empty-string default shows as ='' with its
    // quotes, while a column with no default gives NULL and adds nothing.
    if (!rows->IsNull(3)) out += " =" + rows->Text(3);
    // pk is the column's position in the primary key counted from 1, or 0 outside it. The
    // two-column key of budget_usage therefore reads agent_id pk1, date pk2.
    if (rows->Int(4) != 0) out += " pk" + std::to_string(rows->Int(4));
  }
  return out;
}

TEST_F(DBTest, SchemaHasEveryTableColumnAndIndex) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // SQLite reports an expression default without the parentheses that surround it in the CREATE
  // statement.
  const std::string now = "=datetime('now')";
  // Compared as a whole map, so a missing table, an extra table or a column in another position
  // fails as surely as a wrong type. A new migration that touches the schema has to be reflected
  // here.
  const std::map<std::string, std::string> want = {
      {"schema_version", "version INTEGER pk1, applied_at TEXT nn " + now},
      {"agents",
       "id TEXT pk1, name TEXT nn, icon TEXT nn ='\xF0\x9F\xA4\x96', tags TEXT nn ='[]', "
       "tool_type TEXT nn, model_id TEXT nn, system_prompt TEXT nn ='', mcp_servers TEXT nn ='[]', "
       "permissions TEXT nn ='{}', budget_limit_tokens INTEGER, budget_limit_currency REAL, "
       "budget_period TEXT ='monthly', budget_policy TEXT ='pause', project_id TEXT, "
       "status TEXT nn ='created', config_dir TEXT, created_at TEXT nn " + now +
           ", updated_at TEXT nn " + now + ", work_dir TEXT"},
      {"projects",
       "id TEXT pk1, name TEXT nn, description TEXT nn ='', context_dir TEXT, created_at TEXT nn " + now +
           ", updated_at TEXT nn " + now},
      {"budget_usage",
       "agent_id TEXT nn pk1, date TEXT nn pk2, tokens_used INTEGER nn =0, cost_usd REAL nn =0"},
      {"audit_log",
       "id INTEGER pk1, event_type TEXT nn, agent_id TEXT, detail TEXT nn ='{}', timestamp TEXT nn " + now},
      {"assist_threads",
       "id TEXT pk1, session_id TEXT nn, cwd TEXT nn, assistant_id TEXT nn ='', title TEXT nn ='', "
       "status TEXT nn, first_prompt TEXT nn ='', last_prompt TEXT nn ='', cost_usd REAL nn =0, "
       "turns INTEGER nn =0, budget_usd REAL nn =0, preflight TEXT nn ='', checkpoint TEXT nn ='', "
       "changes TEXT nn ='', forked_from TEXT nn ='', started_at TEXT nn, updated_at TEXT nn, "
       "resumed INTEGER nn =0"},
      {"routines",
       "id TEXT pk1, name TEXT nn, enabled INTEGER nn =1, schedule TEXT nn, action TEXT nn, "
       "notify INTEGER nn =1, next_run_at TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"routine_runs",
       "id TEXT pk1, routine_id TEXT nn, trigger TEXT nn, status TEXT nn, started_at TEXT nn, "
       "finished_at TEXT nn ='', thread_id TEXT nn ='', cost_usd REAL nn =0, summary TEXT nn ='', "
       "error TEXT nn =''"},
      {"routine_run_meta",
       "run_id TEXT pk1, routine_id TEXT nn, trigger_detail TEXT nn ='', pending_id TEXT nn =''"},
      {"routine_watch",
       "routine_id TEXT pk1, watch_key TEXT nn ='', last_seen TEXT nn ='', last_fired_at TEXT nn ='', "
       "updated_at TEXT nn =''"},
      {"team",
       "id INTEGER pk1, name TEXT nn ='', message TEXT nn ='', reach TEXT nn ='lan', "
       "public_url TEXT nn ='', paused INTEGER nn =0, pause_reason TEXT nn ='', budget_usd REAL nn =0, "
       "budget_synced_usd REAL nn =0, budget_synced_at TEXT nn ='', default_member_quota_usd REAL nn =0, "
       "default_models TEXT nn ='[]', min_balance_cny REAL nn =0, min_balance_usd REAL nn =0, "
       "keep_awake INTEGER nn =0, public_risk_ack_at TEXT nn ='', last_gate TEXT nn ='', "
       "created_at TEXT nn ='', updated_at TEXT nn ='', pack_json TEXT nn ='', "
       "budget_engine_id TEXT nn ='', deck_priced_json TEXT nn ='', last_digest_at TEXT nn ='', "
       "spike_state_json TEXT nn ='', funnel_json TEXT nn =''"},
      {"team_links",
       "code TEXT pk1, max_joins INTEGER nn =0, joins INTEGER nn =0, per_member_quota_usd REAL nn =0, "
       "expires_at TEXT nn ='', models TEXT nn ='[]', created_at TEXT nn ='', revoked INTEGER nn =0"},
      {"team_members",
       "id INTEGER pk1, token_id INTEGER nn, nickname TEXT nn ='', link_code TEXT nn ='', "
       "first_ip TEXT nn ='', key_hash TEXT nn, claim_hash TEXT nn ='', quota_usd REAL nn =0, "
       "status TEXT nn ='active', joined_at TEXT nn ='', last_seen_at TEXT nn =''"},
      {"team_channels",
       "id INTEGER pk1, source_id TEXT nn, name TEXT nn ='', preset_id TEXT nn ='', base_url TEXT nn ='', "
       "engine_channel_id INTEGER nn =0, models TEXT nn ='[]', balance_acked INTEGER nn =0, "
       "gate TEXT nn ='', created_at TEXT nn ='', updated_at TEXT nn =''"},
      {"team_device_enroll",
       "token_hash TEXT pk1, link_code TEXT nn ='', expires_at TEXT nn ='', used_at TEXT nn ='', "
       "created_at TEXT nn =''"},
      {"team_devices",
       "id TEXT pk1, member_id INTEGER nn, device_class TEXT nn ='other', label TEXT nn ='', "
       "fingerprint_hash TEXT nn ='', secret_hash TEXT nn ='', status TEXT nn ='active', "
       "enrolled_at TEXT nn ='', last_heartbeat_at TEXT nn =''"},
  };
  std::map<std::string, std::string> got;
  {
    // The name filter drops SQLite's internal tables, such as sqlite_sequence. Describe runs its
    // own query while these rows are still open, so this loop also relies on several reads being
    // possible at once.
    auto rows = db->Conn().Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(rows.has_value());
    while (rows->Next().value_or(false)) got[rows->Text(0)] = Describe(*db, rows->Text(0));
  }
  EXPECT_EQ(got, want);

  // Index name -> "table(columns)".
  const std::map<std::string, std::string> want_idx = {
      {"idx_agents_status", "agents(status)"},
      {"idx_agents_tool", "agents(tool_type)"},
      {"idx_agents_project", "agents(project_id)"},
      {"idx_audit_ts", "audit_log(timestamp)"},
      {"idx_audit_agent", "audit_log(agent_id)"},
      {"idx_assist_threads_updated", "assist_threads(updated_at)"},
      {"idx_assist_threads_session", "assist_threads(session_id)"},
      {"idx_assist_threads_cwd", "assist_threads(cwd)"},
      {"idx_routine_runs_routine", "routine_runs(routine_id,started_at)"},
      {"idx_routine_run_meta_routine", "routine_run_meta(routine_id)"},
      {"idx_team_members_key", "team_members(key_hash)"},
      {"idx_team_members_claim", "team_members(link_code,claim_hash)"},
      {"idx_team_devices_fp", "team_devices(fingerprint_hash)"},
      {"idx_team_devices_member", "team_devices(member_id)"},
  };
  std::map<std::string, std::string> got_idx;
  // Indexes that SQLite creates itself for PRIMARY KEY and UNIQUE rules have no sql text and are
  // left out. The columns are joined with a comma, as in routine_runs(routine_id,started_at).
  auto idx = db->Conn().Query(
      "SELECT m.name, m.tbl_name, group_concat(i.name, ',') "
      "FROM sqlite_master m, pragma_index_info(m.name) i "
      "WHERE m.type = 'index' AND m.sql IS NOT NULL GROUP BY m.name");
  ASSERT_TRUE(idx.has_value());
  while (idx->Next().value_or(false)) got_idx[idx->Text(0)] = idx->Text(1) + "(" + idx->Text(2) + ")";
  EXPECT_EQ(got_idx, want_idx);

  // No foreign keys anywhere; the single-row and unique rules hold.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) WHERE "
                          "m.type = 'table'"),
            0);
  // Every other column of team has a default, so the id value is what the constraint refuses here.
  auto two = db->ExecWrite("INSERT INTO team (id) VALUES (2)");
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(IsConstraintError(two.error())) << two.error().message();
  ASSERT_TRUE(db->ExecWrite("INSERT INTO team_channels (source_id) VALUES ('a')").has_value());
  // The same insert has just succeeded, so the repeated source_id is what makes this one fail.
  auto dup = db->ExecWrite("INSERT INTO team_channels (source_id) VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  // Leaves icon out so that the column default fills it. Its four UTF-8 bytes must come back
  // unchanged.
  ASSERT_TRUE(db->ExecWrite("INSERT INTO agents (id, name, tool_type, model_id) VALUES (?, ?, ?, ?)", "a",
                            "n", "t", "m"));
  auto icon = db->Conn().QueryRow("SELECT icon FROM agents WHERE id = 'a'");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->Text(0), "\xF0\x9F\xA4\x96");
}

// A column added again by a re-run ALTER step counts as applied.
TEST_F(DBTest, DuplicateColumnCountsAsApplied) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // Forgets versions 10 to 17 but keeps the tables they changed, so the next open runs those
    // eight steps against a schema that already has their columns.
    ASSERT_TRUE(db->ExecWrite("DELETE FROM schema_version WHERE version > ?", 9).has_value());
    ASSERT_EQ(db->SchemaVersion().value_or(-1), 9);
    ASSERT_TRUE(db->Close().has_value());
  }
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(Versions(*db), Range(1, 17));
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM pragma_table_info('team') WHERE name = 'pack_json'"), 1);
}

TEST_F(DBTest, FailedAlterStepKeepsEarlierStepsAndIsRetried) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // With the newer version rows gone, the next open starts again at version 10. Dropping team
    // then gives version 11 a table it cannot find.
    ASSERT_TRUE(db->ExecWrite("DELETE FROM schema_version WHERE version >= 10").has_value());
    ASSERT_TRUE(db->ExecWrite("DROP TABLE team").has_value());
    ASSERT_TRUE(db->Close().has_value());
  }
  // The first attempt records version 10 and fails at 11. The second starts at 11 and must fail
  // with the same message, which shows that a failed step is tried again rather than skipped.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = Open(dir_);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), "migrate: migration v11: execute DDL: no such table: team");
    // The message has gained prefixes on its way up, yet the underlying SQLite error can still be
    // reached by type, so callers need not parse text.
    const SQLiteError* e = db.error().As<SQLiteError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, SQLITE_ERROR);
    // The failed open closed its handle and with it the log.
    EXPECT_FALSE(std::filesystem::exists(DBPath() + "-wal"));
    // Version 10 (a duplicate column) was committed; 11 was rolled back.
    EXPECT_EQ(RawInt("SELECT max(version) FROM schema_version"), 10) << "attempt " << attempt;
  }
}

TEST_F(DBTest, FailedCreateStepRecordsNothing) {
  // A table left by someone else without the column version 1 indexes.
  RawExec("CREATE TABLE agents (id TEXT)");
  auto db = Open(dir_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "migrate: migration v1: execute DDL: no such column: status");
  EXPECT_NE(db.error().As<SQLiteError>(), nullptr);
  // Zero rather than -1 means that schema_version exists and is empty: the version table outlives
  // the failed step, which left no row in it.
  EXPECT_EQ(RawInt("SELECT count(*) FROM schema_version"), 0);
  EXPECT_EQ(RawInt("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_agents_%'"), 0);
  // The projects table belongs to version 2, so its absence shows that migration stops at the
  // first failing step.
  EXPECT_EQ(RawInt("SELECT count(*) FROM sqlite_master WHERE name = 'projects'"), 0);
}

TEST_F(DBTest, NewerDatabaseIsReportedNotDowngraded) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // Version 20 is recorded without 18 and 19, so the check covers a database ahead of this
    // program with a gap in its numbers.
    ASSERT_TRUE(db->ExecWrite("INSERT INTO schema_version (version) VALUES (?)", 20).has_value());
    ASSERT_TRUE(db->ExecWrite("CREATE TABLE future_things (id TEXT)").has_value());
    ASSERT_TRUE(db->Close().has_value());
  }
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->SchemaVersion().value_or(-1), 20);
  // The 17 known versions plus the row for 20. The gap at 18 and 19 is not filled.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM schema_version"), 18);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'future_things'"), 1);
  // A newer schema is no reason to refuse the file: Open succeeds, and the caller learns of the
  // mismatch through Warnings().
  ASSERT_EQ(db->Warnings().size(), 1u);
  EXPECT_EQ(db->Warnings()[0],
            "database: deck.db is at schema version 20, newer than version 17 that this program knows; it "
            "was left unchanged, and features that need the newer tables may not work");
}

TEST_F(DBTest, OpenFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"file where the folder goes",
       [](const std::string& dir) { std::ofstream(dir) << "x"; }, "create data dir: "},
      {"database path is a folder",
       [](const std::string& dir) { std::filesystem::create_directories(dir + "/deck.db"); },
       "open database: unable to open database file"},
      {"not a database",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         // SQLite reads the file header on first use, not on opening, so garbage content shows up
         // at the ping step. The file must have content, because SQLite takes an empty file for a
         // new database.
         std::ofstream(dir + "/deck.db") << std::string(4096, 'z');
       },
       "ping database: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's index names a separate folder for each case. This works only while c is a
    // reference into the vector; the address of a copy would give a meaningless difference.
    const std::string dir = root_ + "/" + std::to_string(&c - cases.data());
    c.setup(dir);
    auto db = Open(dir);
    ASSERT_FALSE(db.has_value());
    // Just the start is compared, since the text after "create data dir: " comes from the
    // operating system.
    EXPECT_THAT(db.error().message(), StartsWith(c.want));
  }
}

TEST_F(DBTest, EveryConnectionHasTheSettings) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Apart from journal_mode, which is stored in the file, these settings belong to a single
  // connection and are lost if one is opened without them. That is why readers and the writer are
  // checked separately.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PRAGMA busy_timeout", "5000"}, {"PRAGMA synchronous", "1"},  // NORMAL
      {"PRAGMA foreign_keys", "1"},    {"PRAGMA journal_mode", "wal"}};
  // Hold one reader so the next query needs a second connection of the pool.
  auto held = db->Conn().QueryRow("SELECT 1");
  ASSERT_TRUE(held.has_value());
  for (const auto& [sql, value] : want) {
    auto row = db->Conn().QueryRow(sql);
    ASSERT_TRUE(row.has_value()) << sql;
    EXPECT_EQ(row->Text(0), value) << "reader: " << sql;
  }
  auto r = db->WriteTx([&](Tx& tx) -> Result<void> {
    for (const auto& [sql, value] : want) {
      auto row = tx.QueryRow(sql);
      if (!row) return Fail(row.error());
      EXPECT_EQ(row->Text(0), value) << "writer: " << sql;
    }
    return {};
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());

  // Foreign keys are enforced on the writer.
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                            "CREATE TABLE child (pid INTEGER REFERENCES parent(id))")
                  .has_value());
  // No parent row 42 exists. The real schema has no foreign keys, so the test needs its own pair
  // of tables to see them enforced.
  auto orphan = db->ExecWrite("INSERT INTO child (pid) VALUES (?)", 42);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(IsConstraintError(orphan.error())) << orphan.error().message();

  // Readers cannot write: writes go through the serialised path only.
  auto w = db->Conn().Query("INSERT INTO parent (id) VALUES (1)");
  // The refusal may come when the statement is prepared or at its first step, and either is
  // accepted. The row count below is what settles it.
  if (w) {
    auto step = w->Next();
    EXPECT_FALSE(step.has_value());
  }
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM parent"), 0);
}

TEST_F(DBTest, FailedCallbackLeavesNoChange) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (v INTEGER)").has_value());
  const Error boom("boom");
  auto r = db->WriteTx([&](Tx& tx) -> Result<void> {
    if (auto e = tx.Exec("INSERT INTO t (v) VALUES (1)"); !e) return Fail(e.error());
    return Fail(boom);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);  // the same error, not a wrapped copy

  // An exception from the callback does not reach the caller of WriteTx. It comes back as an error
  // carrying the exception's text.
  r = db->WriteTx([&](Tx& tx) -> Result<void> {
    (void)tx.Exec("INSERT INTO t (v) VALUES (2)");
    throw std::runtime_error("thrown");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("thrown"));

  // Covers both attempts: neither the row inserted before the returned error nor the one before
  // the exception remains.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 0);
  // The writer is usable afterwards: no transaction was left open.
  ASSERT_TRUE(db->ExecWrite("INSERT INTO t (v) VALUES (3)").has_value());
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 1);
}

TEST_F(DBTest, NestedWriteTxIsRefusedNotDeadlocked) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  Result<void> inner;
  auto r = db->WriteTx([&](Tx& tx) -> Result<void> {
    // The inner result is stored rather than returned, because returning it as an error would roll
    // back the outer transaction. The outer one goes on and commits its table, so the refusal does
    // no harm to it.
    inner = db->WriteTx([](Tx&) -> Result<void> { return {}; });
    return tx.Exec("CREATE TABLE t (v INTEGER)").has_value() ? Result<void>() : Fail(Error("exec"));
  });
  EXPECT_TRUE(r.has_value());
  ASSERT_FALSE(inner.has_value());
  EXPECT_THAT(inner.error().message(), HasSubstr("inside a write transaction"));
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
}

TEST_F(DBTest, ExecWriteReportsInsertIdAndRowsAffected) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto first = db->ExecWrite("INSERT INTO audit_log (event_type) VALUES (?)", "a");
  auto second = db->ExecWrite("INSERT INTO audit_log (event_type) VALUES (?)", "b");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The table has just been created and nothing is deleted from it, so consecutive inserts get
  // consecutive ids.
  EXPECT_EQ(second->LastInsertId, first->LastInsertId + 1);
  EXPECT_EQ(second->RowsAffected, 1);
  auto upd =
      db->ExecWrite("UPDATE audit_log SET detail = ? WHERE event_type IN (?, ?)", "{\"x\":1}", "a", "b");
  ASSERT_TRUE(upd.has_value());
  // Both rows match the IN list, so the count covers the whole statement and not just one row.
  EXPECT_EQ(upd->RowsAffected, 2);
}

TEST_F(DBTest, WriteTransactionsNeverOverlap) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (thread INTEGER, n INTEGER)").has_value());
  constexpr int kThreads = 4, kEach = 25;
  // inside counts the callbacks running at this moment, and most keeps the highest value it
  // reached. Proper serialising keeps most at 1.
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        auto r = db->WriteTx([&](Tx& tx) -> Result<void> {
          const int now = ++inside;
          int seen = most.load();
          // Raises most to now unless another thread has already stored as much. A failed exchange
          // reloads seen, so the loop compares against the current value. With seen 0 and now 1,
          // it stores 1 and ends.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          auto e = tx.Exec("INSERT INTO t (thread, n) VALUES (?, ?)", t, n);
          // Gives other threads a chance to run while inside is still raised, so a missing lock is
          // more likely to show up as a count of 2.
          std::this_thread::yield();
          // Lowered before either return, so a failed insert cannot leave the count too high for
          // later transactions.
          --inside;
          if (!e) return Fail(e.error());
          return {};
        });
        if (!r) ++failures;
        // The one-statement path shares the same lock.
        if (!db->ExecWrite("UPDATE t SET n = n WHERE thread = ?", t)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 1);
  // 4 threads with 25 inserts each make 100 rows. The updates in between set n to itself and add
  // none.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), kThreads * kEach);
}

TEST_F(DBTest, ReadersDoNotWaitForTheWriter) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (v INTEGER)").has_value());
  ASSERT_TRUE(db->ExecWrite("INSERT INTO t (v) VALUES (1)").has_value());

  // wrote tells the test that the uncommitted insert has happened; release tells the writer that
  // it may commit. Between the two, the transaction is known to be open.
  std::promise<void> wrote, release;
  auto released = release.get_future().share();
  auto writer = std::async(std::launch::async, [&] {
    return db->WriteTx([&](Tx& tx) -> Result<void> {
      if (auto e = tx.Exec("INSERT INTO t (v) VALUES (2)"); !e) return Fail(e.error());
      wrote.set_value();
      // The time limit matters if an assertion ends the test early: the future from std::async
      // waits for its task when destroyed, and without a limit that would hang forever.
      if (released.wait_for(kWait) != std::future_status::ready) return Fail(Error("not released"));
      return {};
    });
  });
  ASSERT_EQ(wrote.get_future().wait_for(kWait), std::future_status::ready);

  // While the write transaction is open, reads finish and see the committed state.
  auto reader = std::async(std::launch::async, [&] { return QueryInt(*db, "SELECT count(*) FROM t"); });
  // The outcome is stored first and checked after release. Asserting here would leave the writer
  // waiting out its full time limit.
  const bool finished = reader.wait_for(kWait) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished);
  // The reader sees the one committed row, not the second one that the writer has inserted but not
  // yet committed.
  EXPECT_EQ(reader.get(), 1);

  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  auto r = writer.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 2);
}

TEST_F(DBTest, SeveralReadsAtOnce) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto a = db->Conn().Query("SELECT version FROM schema_version ORDER BY version");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Next().value_or(false));
  // A second query while the first is still stepping.
  auto b = db->Conn().QueryRow("SELECT count(*) FROM schema_version");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Int(0), 17);
  // The first query continues where it stood: the count that ran in between used another
  // connection and did not move it from version 1.
  ASSERT_TRUE(a->Next().value_or(false));
  EXPECT_EQ(a->Int(0), 2);

  // A single-row query that finds nothing is an error with its own value, so callers can tell an
  // absent row from a failed query.
  auto none = db->Conn().QueryRow("SELECT version FROM schema_version WHERE version > ?", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNoRows());
}

TEST_F(DBTest, CloseFoldsTheLogBackAndStopsAllUse) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (v TEXT)").has_value());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->ExecWrite("INSERT INTO t (v) VALUES (?)", i).has_value());
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 20);
  // Makes the later check meaningful: the log must exist before Close for its absence afterwards
  // to prove anything.
  ASSERT_TRUE(std::filesystem::exists(DBPath() + "-wal"));

  ASSERT_TRUE(db->Close().has_value());
  EXPECT_FALSE(std::filesystem::exists(DBPath() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(DBPath() + "-shm"));
  // Closing a second time is allowed and reports success.
  EXPECT_TRUE(db->Close().has_value());

  auto w = db->ExecWrite("INSERT INTO t (v) VALUES ('late')");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrClosed());
  auto q = db->Conn().Query("SELECT 1");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), ErrClosed());

  // The rows reached the main file.
  EXPECT_EQ(RawInt("SELECT count(*) FROM t"), 20);
}

TEST_F(DBTest, ReadStillOpenAtCloseFinishesThenTheLogGoes) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  auto rows = db->Conn().Query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next().value_or(false));
  // Close returns although rows still holds a connection. If it waited for that read, the test
  // would hang, because the same thread finishes the read afterwards.
  EXPECT_TRUE(db->Close().has_value());
  ASSERT_TRUE(rows->Next().value_or(false));
  EXPECT_EQ(rows->Int(0), 2);
  // Assigning an error destroys the row set that was held. SQLite removes the log once no
  // connection is left.
  rows = Fail(ErrClosed());  // drops the last connection
  EXPECT_FALSE(std::filesystem::exists(DBPath() + "-wal"));
}

TEST_F(DBTest, ArgumentsKeepTheirTypeAndValue) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Column x has no declared type, so SQLite stores the values as they were bound and typeof shows
  // which type was used. A TEXT column, for one, would turn the integer 7 into text.
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE v (k INTEGER PRIMARY KEY, x)").has_value());
  // The explicit length keeps the zero byte inside the string. Built from the literal alone, it
  // would end after "a".
  const std::string nul("a\0b", 3);
  const std::string bin("\x00\xff\x01", 3);
  const std::string hostile = "x'); DROP TABLE v; --";
  struct Case {
    Arg arg;
    std::string type;
    std::string text;  // as read back with Bytes
  };
  // A case's position is also its key in the table. The checks after the loop read k = 3 (the
  // optional holding 7) and k = 0 (a null), so new cases belong at the end.
  const std::vector<Case> cases = {
      {nullptr, "null", ""},
      {std::nullopt, "null", ""},
      {std::optional<int>(), "null", ""},
      {std::optional<int>(7), "integer", "7"},
      {INT64_MIN, "integer", "-9223372036854775808"},
      {INT64_MAX, "integer", "9223372036854775807"},
      {true, "integer", "1"},
      {2.5, "real", "2.5"},
      {"", "text", ""},
      {std::string_view(nul), "text", nul},
      {hostile, "text", hostile},
      {Blob{bin}, "blob", bin},
      {Blob{}, "blob", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Arg args[] = {static_cast<int64_t>(i), cases[i].arg};
    auto w = db->ExecWriteArgs("INSERT INTO v (k, x) VALUES (?, ?)", args);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    auto row = db->Conn().QueryRow("SELECT typeof(x), x FROM v WHERE k = ?", i);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Text(0), cases[i].type);
    // Numbers are compared through their text form, so the real value 2.5 reads back as "2.5".
    EXPECT_EQ(row->Bytes(1), cases[i].text);
    // True for the null cases alone, so empty text and an empty blob must stay distinct from NULL.
    EXPECT_EQ(row->IsNull(1), cases[i].type == "null");
  }
  // Selecting x three times gives each accessor a column of its own, so a type conversion made for
  // one cannot influence what another reads.
  auto row = db->Conn().QueryRow("SELECT x, x, x FROM v WHERE k = 3");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->NullInt(0), std::optional<int64_t>(7));
  EXPECT_EQ(row->Text(1), "7");
  EXPECT_EQ(row->Float(2), 7.0);
  EXPECT_EQ(row->NullText(9), std::nullopt);  // out of range reads as NULL
  auto null_row = db->Conn().QueryRow("SELECT x FROM v WHERE k = 0");
  ASSERT_TRUE(null_row.has_value());
  EXPECT_EQ(null_row->NullInt(0), std::nullopt);
  EXPECT_EQ(null_row->NullText(0), std::nullopt);
}

TEST_F(DBTest, ArgumentMismatchesAreErrors) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE TABLE t (a, b)").has_value());
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    const char* want;
  };
  // Returns a closure holding copies of the arguments. The statement runs when the loop calls run,
  // not while the table of cases is built.
  auto exec = [&](auto... args) {
    return [=]() -> Result<void> {
      auto r = db->ExecWrite(args...);
      if (!r) return Fail(r.error());
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"too few", exec("INSERT INTO t VALUES (?, ?)", 1), "db: statement takes 2 arguments, 1 left"},
      {"too many", exec("INSERT INTO t VALUES (?, ?)", 1, 2, 3),
       "db: 3 arguments given, the statements take 2"},
      {"unsigned overflow", exec("INSERT INTO t VALUES (?, 0)", UINT64_MAX),
       "db: argument 1: unsigned value does not fit in a signed 64-bit integer"},
      {"query of two statements",
       [&]() -> Result<void> {
         auto r = db->Conn().Query("SELECT 1; SELECT 2");
         if (!r) return Fail(r.error());
         return {};
       },
       "db: query holds more than one statement"},
      {"query argument count",
       [&]() -> Result<void> {
         auto r = db->Conn().Query("SELECT ?", 1, 2);
         if (!r) return Fail(r.error());
         return {};
       },
       "db: query takes 1 arguments, 2 given"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Nothing of the refused statements stayed behind.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 0);

  // A script hands each statement its own share of the arguments.
  auto ok = db->ExecWrite("INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, 'z'); -- done", 1, "x", 2);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(QueryInt(*db, "SELECT sum(a) FROM t"), 3);
}

TEST_F(DBTest, TrigramFullTextSearchWorks) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecWrite("CREATE VIRTUAL TABLE IF NOT EXISTS s USING fts5(body, tokenize='trigram')"));
  ASSERT_TRUE(db->ExecWrite("INSERT INTO s (body) VALUES (?), (?)", "refactor the gateway", "fix tests"));
  // "atewa" lies in the middle of "gateway", where a tokenizer that splits into words would not
  // find it. Trigrams match it through ate, tew and ewa.
  auto row = db->Conn().QueryRow("SELECT body FROM s WHERE s MATCH ?", "atewa");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->Text(0), "refactor the gateway");
}

TEST_F(DBTest, ContextQueriesStopWhenTheContextIsDone) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Without a WHERE clause the recursion has no end, so count(*) can give no row and the query
  // stops only when interrupted. kLong has a limit: x runs from 1 to 300000, which makes the count
  // 300000.
  constexpr std::string_view kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  constexpr std::string_view kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c";
  {
    // Starting the query succeeds even though the time limit will pass. The work happens in Next,
    // so that is where the interruption appears.
    auto rows = QueryContext(db->Conn(), Context().WithTimeout(std::chrono::milliseconds(100)), kEndless);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto next = rows->Next();
    ASSERT_FALSE(next.has_value());
    ASSERT_NE(next.error().As<SQLiteError>(), nullptr);
    EXPECT_EQ(next.error().As<SQLiteError>()->Code, SQLITE_INTERRUPT);
  }
  // The connection goes back to the pool without the expired context's handler.
  auto row = db->Conn().QueryRow(kLong);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->Int(0), 300000);
  // A context already done refuses before touching SQLite.
  std::stop_source stop;
  stop.request_stop();
  // The error is the context's own cancellation, not SQLITE_INTERRUPT, so callers can tell a query
  // that was never started from one stopped halfway.
  auto refused = QueryContext(db->Conn(), Context(stop.get_token()), "SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrContextCanceled()));
  // A context with no time limit or stop request must let a long query run to its end.
  auto live = QueryContext(db->Conn(), Context(), kLong);
  ASSERT_TRUE(live.has_value());
  auto more = live->Next();
  ASSERT_TRUE(more.has_value() && *more);
  EXPECT_EQ(live->Int(0), 300000);
}

TEST(FullTextCheck, MissingTokenizerIsSaidPlainly) {
  // An unknown tokenizer name makes the statement fail even on a library that has FTS5, so the
  // error path can be tested on any build.
  auto r = detail::CheckFullTextStatement("CREATE VIRTUAL TABLE p USING fts5(body, tokenize='no_such')");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            Sprintf("database: the SQLite library %s has no FTS5 full-text search with the trigram tokenizer "
                    "(no such tokenizer: no_such); conversation search will not work until the program runs "
                    "with an SQLite that has it",
                    sqlite3_libversion()));
  EXPECT_NE(r.error().As<SQLiteError>(), nullptr);
  // With the real tokenizer the same statement passes, so the failure above came from the name and
  // not from the check itself.
  EXPECT_TRUE(detail::CheckFullTextStatement("CREATE VIRTUAL TABLE p USING fts5(body, tokenize='trigram')"));
}

}  // namespace
}  // namespace deck::db
