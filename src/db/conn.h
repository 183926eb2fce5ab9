// Internal to package db: one SQLite connection, the read pool and the
// migration list. Other packages use db.h only.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

struct sqlite3;

namespace deck::db::detail {

// The SQLite error of the connection's last failed call.
Error LastError(sqlite3* handle, int rc);

class Connection {
 public:
  enum class Mode { kWriter, kReader };

  // Opens the handle; SQLite reads the file only on first use.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, Mode mode);
  // The per-connection settings, the first use of the file: busy timeout,
  // synchronous NORMAL, and for readers foreign keys and query-only.
  Result<void> Configure();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every statement of sql, each taking its share of args in order.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args = {});
  // Exactly one statement, bound and ready to step. The Rows hold owner.
  Result<Rows> Query(std::string_view sql, std::span<const Arg> args, std::shared_ptr<void> owner);
  Result<Rows> QueryRow(std::string_view sql, std::span<const Arg> args, std::shared_ptr<void> owner);
  // First column of the first row as text ("" for no row), for pragmas.
  Result<std::string> QueryText(std::string_view sql);

  // The statement and keeper of a Rows, for wrappers inside this package.
  static sqlite3_stmt* StatementOf(const Rows& rows) { return rows.stmt_; }
  static std::shared_ptr<void>& OwnerOf(Rows& rows) { return rows.owner_; }

  // True while a transaction is open on the connection.
  bool InTransaction() const;
  // Closes the handle; the object stays but is unusable.
  Result<void> Close();

 private:
  Connection(sqlite3* handle, Mode mode) : handle_(handle), mode_(mode) {}
  Result<sqlite3_stmt*> PrepareOne(std::string_view sql, std::span<const Arg> args);

  sqlite3* handle_;
  Mode mode_;
};

// Idle read connections kept open between queries; more open on demand.
inline constexpr std::size_t kMaxIdleReaders = 4;

struct ReadPool {
  explicit ReadPool(std::string p) : path(std::move(p)) {}
  ~ReadPool();

  Result<std::unique_ptr<Connection>> Acquire();
  void Release(std::unique_ptr<Connection> conn);
  // Refuses further Acquire and closes the idle connections.
  Result<void> Close();

  const std::string path;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  bool closed = false;
};

// The migration scripts; script i (from 0) is schema version i + 1.
std::span<const std::string_view> Migrations();

}  // namespace deck::db::detail
