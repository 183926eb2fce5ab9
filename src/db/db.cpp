// Opening deck.db, the schema migrations, the serialised writer and the pool
// of readers.
#include "db/db.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "db/conn.h"

namespace deck::db {

namespace detail {

ReadPool::~ReadPool() = default;

Result<std::unique_ptr<Connection>> ReadPool::Acquire() {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(ErrClosed());
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      return conn;
    }
  }
  auto conn = Connection::Open(path, Connection::Mode::kReader);
  if (conn) {
    if (auto r = (*conn)->Configure(); !r) conn = Fail(r.error());
  }
  if (!conn) return Fail(Errorf("db: open read connection: %w", conn.error()));
  return conn;
}

void ReadPool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu);
  if (!closed && idle.size() < kMaxIdleReaders) {
    idle.push_back(std::move(conn));
    return;
  }
  lock.unlock();
  (void)conn->Close();
}

Result<void> ReadPool::Close() {
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu);
    closed = true;
    conns.swap(idle);
  }
  std::optional<Error> first;
  for (auto& c : conns) {
    if (auto r = c->Close(); !r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  return {};
}

Result<void> CheckFullTextStatement(std::string_view create_stmt) {
  auto probe = [&]() -> Result<void> {
    auto conn = Connection::Open(":memory:", Connection::Mode::kWriter);
    if (!conn) return Fail(conn.error());
    if (auto r = (*conn)->Configure(); !r) return Fail(r.error());
    if (auto r = (*conn)->Exec(create_stmt); !r) return Fail(r.error());
    return {};
  };
  if (auto r = probe(); !r) {
    return Fail(Errorf(
        "database: the SQLite library %s has no FTS5 full-text search with the trigram tokenizer (%w); "
        "conversation search will not work until the program runs with an SQLite that has it",
        sqlite3_libversion(), r.error()));
  }
  return {};
}

}  // namespace detail

namespace {

using detail::Connection;

// A lent read connection; it goes back to the pool with the last Rows using it.
struct Lease {
  Lease(std::shared_ptr<detail::ReadPool> p, std::unique_ptr<Connection> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  ~Lease() { pool->Release(std::move(conn)); }
  std::shared_ptr<detail::ReadPool> pool;
  std::unique_ptr<Connection> conn;
};

// Writers take the write lock at BEGIN, so waiting for another process's
// writer happens inside the busy timeout rather than failing at the first write.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";

void RollbackIfOpen(Connection& conn) {
  if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
}

Result<void> ApplyMigration(Connection& conn, int version, std::string_view script) {
  if (auto r = conn.Exec(kBegin); !r) return Fail(r.error());
  if (auto r = conn.Exec(script); !r) {
    // An ALTER step whose column exists already ran here (for example before
    // its version row was written): count it as applied.
    const bool duplicate_column =
        Contains(script, "ADD COLUMN") && Contains(r.error().message(), "duplicate column name");
    if (!duplicate_column) {
      RollbackIfOpen(conn);
      return Fail(Errorf("execute DDL: %w", r.error()));
    }
  }
  const Arg args[] = {version};
  if (auto r = conn.Exec("INSERT INTO schema_version (version) VALUES (?)", args); !r) {
    RollbackIfOpen(conn);
    return Fail(Errorf("record version: %w", r.error()));
  }
  if (auto r = conn.Exec("COMMIT"); !r) {
    RollbackIfOpen(conn);
    return Fail(r.error());
  }
  return {};
}

// Brings the schema up to date; returns the version recorded before.
Result<int64_t> Migrate(Connection& conn) {
  if (auto r = conn.Exec(
          "CREATE TABLE IF NOT EXISTS schema_version ("
          "version INTEGER PRIMARY KEY, "
          "applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
      !r) {
    return Fail(Errorf("create schema_version table: %w", r.error()));
  }
  int64_t current = 0;
  {
    auto row = conn.QueryRow("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, nullptr);
    if (!row) return Fail(Errorf("read schema version: %w", row.error()));
    current = row->Int(0);
  }

  const auto scripts = detail::Migrations();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const int version = static_cast<int>(i) + 1;
    if (version <= current) continue;
    if (auto r = ApplyMigration(conn, version, scripts[i]); !r) {
      return Fail(Errorf("migration v%d: %w", version, r.error()));
    }
  }
  return current;
}

}  // namespace

Result<Rows> Reader::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto lease = std::make_shared<Lease>(pool_, std::move(*conn));
  Connection* raw = lease->conn.get();
  return raw->Query(sql, args, std::move(lease));
}

Result<Rows> Reader::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto lease = std::make_shared<Lease>(pool_, std::move(*conn));
  Connection* raw = lease->conn.get();
  return raw->QueryRow(sql, args, std::move(lease));
}

Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  return conn_->Exec(sql, args);
}

Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  return conn_->Query(sql, args, nullptr);
}

Result<Rows> Tx::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  return conn_->QueryRow(sql, args, nullptr);
}

DB::DB(std::string path, std::unique_ptr<detail::Connection> writer, std::shared_ptr<detail::ReadPool> pool)
    : path_(std::move(path)), writer_(std::move(writer)), pool_(pool), reader_(std::move(pool)) {}

DB::~DB() { (void)Close(); }

Result<std::shared_ptr<DB>> Open(std::string_view dir) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create data dir: %w", r.error()));
  std::string path = JoinPath(dir, "deck.db");

  auto opened = Connection::Open(path, Connection::Mode::kWriter);
  if (!opened) return Fail(Errorf("open database: %w", opened.error()));
  // The database holds usage and request logs: owner only. Done before the
  // first write, so the -wal and -shm files SQLite makes take the same mode.
  (void)::chmod(path.c_str(), 0600);
  std::unique_ptr<Connection> conn = std::move(*opened);
  // The first use of the file: the settings, then reading the schema proves
  // it is a database we can use.
  auto ping = conn->Configure();
  if (ping) {
    if (auto r = conn->QueryText("SELECT count(*) FROM sqlite_master"); !r) ping = Fail(r.error());
  }
  if (!ping) return Fail(Errorf("ping database: %w", ping.error()));
  auto mode = conn->QueryText("PRAGMA journal_mode=WAL");
  if (!mode) return Fail(Errorf("enable WAL: %w", mode.error()));
  if (ToLowerASCII(*mode) != "wal") return Fail(Errorf("enable WAL: journal mode stayed %q", *mode));
  if (auto r = conn->Exec("PRAGMA foreign_keys=ON"); !r) {
    return Fail(Errorf("enable foreign keys: %w", r.error()));
  }
  auto before = Migrate(*conn);
  if (!before) return Fail(Errorf("migrate: %w", before.error()));

  auto pool = std::make_shared<detail::ReadPool>(path);
  std::shared_ptr<DB> db(new DB(std::move(path), std::move(conn), std::move(pool)));
  if (auto fts = detail::CheckFullTextStatement(
          "CREATE VIRTUAL TABLE fts_probe USING fts5(body, tokenize='trigram')");
      !fts) {
    db->fts_error_ = fts.error();
    db->warnings_.push_back(fts.error().message());
  }
  if (*before > kLatestVersion) {
    db->warnings_.push_back(
        Sprintf("database: deck.db is at schema version %d, newer than version %d that this program "
                "knows; it was left unchanged, and features that need the newer tables may not work",
                *before, kLatestVersion));
  }
  return db;
}

Result<void> DB::WriteTx(const TxFunc& fn) {
  // The lock is not recursive: a nested call would wait for itself forever.
  if (writer_thread_.load() == std::this_thread::get_id()) {
    return Fail(Error("db: WriteTx called inside a write transaction"));
  }
  std::lock_guard lock(mu_);
  if (!writer_) return Fail(ErrClosed());
  writer_thread_.store(std::this_thread::get_id());
  struct ClearOwner {
    std::atomic<std::thread::id>& owner;
    ~ClearOwner() { owner.store(std::thread::id()); }
  } clear{writer_thread_};

  if (auto r = writer_->Exec(kBegin); !r) return Fail(Errorf("begin tx: %w", r.error()));
  Tx tx(writer_.get());
  Result<void> result;
  try {
    result = fn(tx);
  } catch (const std::exception& e) {
    result = Fail(Errorf("db: write transaction callback threw: %s", e.what()));
  } catch (...) {
    result = Fail(Error("db: write transaction callback threw a non-standard exception"));
  }
  if (!result) {
    RollbackIfOpen(*writer_);
    return result;
  }
  if (auto r = writer_->Exec("COMMIT"); !r) {
    // A commit that failed (busy, full disk) can leave the transaction open.
    RollbackIfOpen(*writer_);
    return Fail(r.error());
  }
  return {};
}

Result<ExecResult> DB::ExecWriteArgs(std::string_view sql, std::span<const Arg> args) {
  ExecResult out;
  auto r = WriteTx([&](Tx& tx) -> Result<void> {
    auto res = tx.ExecArgs(sql, args);
    if (!res) return Fail(res.error());
    out = *res;
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<int> DB::SchemaVersion() {
  auto row = reader_.QueryRow("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!row) return Fail(row.error());
  return static_cast<int>(row->Int(0));
}

Result<void> DB::FullTextSearch() const {
  if (fts_error_) return Fail(*fts_error_);
  return {};
}

Result<void> DB::Close() {
  if (writer_thread_.load() == std::this_thread::get_id()) {
    return Fail(Error("db: Close called inside a write transaction"));
  }
  std::lock_guard lock(mu_);
  if (!writer_) return {};
  std::vector<Error> errs;
  // Readers first: the last connection to close checkpoints and removes the log.
  if (auto r = pool_->Close(); !r) errs.push_back(r.error());
  if (auto r = writer_->Close(); !r) errs.push_back(r.error());
  writer_.reset();
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error(errs[0].message() + "\n" + errs[1].message(), errs));
}

}  // namespace deck::db
