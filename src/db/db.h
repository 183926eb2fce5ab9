// The program's one SQLite database, deck.db in the data folder.
//
// Several stores share the file, so writes go through one serialised path
// (WriteTx / ExecWrite) and never race inside SQLite's busy handler; reads go
// through a pool of read-only connections (Conn) that run alongside each other
// and alongside the writer, which write-ahead logging allows. The stores own
// their tables and queries; this package owns the file, the connections, the
// write lock and the numbered list of schema migrations.
//
// SQL always arrives as fixed text with '?' placeholders; values are bound,
// never spliced into the text.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

struct sqlite3_stmt;

namespace deck::db {

// The schema version this program brings a database up to (the number of
// migrations it knows).
inline constexpr int kLatestVersion = 17;

// An error reported by SQLite; the text is SQLite's own message
// ("duplicate column name: pack_json"). Find it with As<SQLiteError>().
struct SQLiteError {
  int Code = 0;          // primary result code (SQLITE_BUSY is 5, SQLITE_CONSTRAINT 19)
  int ExtendedCode = 0;  // extended result code
  std::string Message;

  std::string Error() const { return Message; }
};

// True when err wraps an SQLiteError for a violated constraint (UNIQUE,
// NOT NULL, CHECK, PRIMARY KEY).
bool IsConstraintError(const Error& err);

// Returned by QueryRow when the query yields no row.
const Error& ErrNoRows();
// Returned by every call on a closed database.
const Error& ErrClosed();

// Bytes bound as a BLOB rather than as TEXT.
struct Blob {
  std::string_view bytes;
};

// One value bound to a '?' placeholder. Built implicitly from the usual C++
// values; it only views strings, which are copied into SQLite when bound.
class Arg {
 public:
  enum class Kind { kNull, kInt, kFloat, kText, kBlob, kOverflow };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : kind_(Kind::kInt), i_(b ? 1 : 0) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(v > static_cast<uint64_t>(INT64_MAX) ? Kind::kOverflow : Kind::kInt),
             i_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  Arg(const char* s) : kind_(s ? Kind::kText : Kind::kNull), s_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kText), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), s_(s) {}
  Arg(Blob b) : kind_(Kind::kBlob), s_(b.bytes) {}
  // An empty optional binds NULL.
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double float_value() const { return f_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
};

namespace detail {
class Connection;
}

// What a write statement did.
struct ExecResult {
  int64_t LastInsertId = 0;  // rowid of the last row inserted on the connection
  int64_t RowsAffected = 0;  // rows changed by the (last) statement
};

// The rows of one query, read one at a time. Column reads refer to the row
// the last successful Next() stopped on and follow SQLite's conversions (an
// INTEGER read as text gives its digits); an index out of range reads as NULL.
// Rows from Conn() keep their read connection until destroyed; Rows from a
// Tx must not outlive the transaction's callback.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: true on a row, false after the last one.
  Result<bool> Next();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Float(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;  // a BLOB's (or text's) bytes
  std::optional<int64_t> NullInt(int col) const;
  std::optional<double> NullFloat(int col) const;
  std::optional<std::string> NullText(int col) const;

 private:
  friend class detail::Connection;
  Rows(sqlite3_stmt* stmt, std::shared_ptr<void> owner) : stmt_(stmt), owner_(std::move(owner)) {}
  bool Valid(int col) const;
  void Reset();

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<void> owner_;  // what keeps the statement's connection open
  bool done_ = false;
};

namespace detail {
// Packs a call's values into the span the statement functions take.
template <class F, class... A>
auto WithArgs(F&& f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return f(std::span<const Arg>{});
  } else {
    const Arg list[] = {Arg(args)...};
    return f(std::span<const Arg>(list));
  }
}
}  // namespace detail

// The open write transaction handed to a WriteTx callback.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Runs every statement of sql; the arguments are taken by the statements in
  // order, each taking as many as it has placeholders.
  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return ExecArgs(sql, a); }, args...);
  }
  // One statement; reads inside the transaction see its own writes.
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return QueryArgs(sql, a); }, args...);
  }
  // As Query, positioned on the first row; ErrNoRows() when there is none.
  template <class... A>
  Result<Rows> QueryRow(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return QueryRowArgs(sql, a); }, args...);
  }

  Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryRowArgs(std::string_view sql, std::span<const Arg> args);

 private:
  friend class DB;
  explicit Tx(detail::Connection* conn) : conn_(conn) {}
  detail::Connection* conn_;
};

namespace detail {
struct ReadPool;
}

// The read side of the database: a pool of query-only connections. Reads
// take no lock; each query borrows an idle connection or opens another.
class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return QueryArgs(sql, a); }, args...);
  }
  template <class... A>
  Result<Rows> QueryRow(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return QueryRowArgs(sql, a); }, args...);
  }

  Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryRowArgs(std::string_view sql, std::span<const Arg> args);

 private:
  friend class DB;
  explicit Reader(std::shared_ptr<detail::ReadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::ReadPool> pool_;
};

class DB {
 public:
  using TxFunc = std::function<Result<void>(Tx&)>;

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // closes what Close has not

  // The full path of deck.db.
  const std::string& Path() const { return path_; }

  // The read side. Reads never wait for the writer.
  Reader& Conn() { return reader_; }

  // Runs fn inside one write transaction, one at a time across the process.
  // fn's error rolls back and is returned unchanged; otherwise the commit's
  // error (or none). Calling WriteTx from inside fn is refused.
  Result<void> WriteTx(const TxFunc& fn);

  // One statement (or script) in its own write transaction.
  template <class... A>
  Result<ExecResult> ExecWrite(std::string_view sql, const A&... args) {
    return detail::WithArgs([&](std::span<const Arg> a) { return ExecWriteArgs(sql, a); }, args...);
  }
  Result<ExecResult> ExecWriteArgs(std::string_view sql, std::span<const Arg> args);

  // The largest applied migration (0 for none).
  Result<int> SchemaVersion();

  // Whether this SQLite has the FTS5 module with the trigram tokenizer, which
  // conversation search needs; the error says plainly what is missing.
  Result<void> FullTextSearch() const;

  // Things found while opening that do not stop the database from working
  // but that the user should hear about (no full-text search, a schema newer
  // than this program), one sentence each.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // Waits for a running write transaction, then closes every connection; the
  // last one to close folds the write-ahead log back into deck.db and removes
  // it. Read connections still lent to live Rows close when those are
  // destroyed. A second call does nothing.
  Result<void> Close();

 private:
  friend Result<std::shared_ptr<DB>> Open(std::string_view dir);
  DB(std::string path, std::unique_ptr<detail::Connection> writer,
     std::shared_ptr<detail::ReadPool> pool);

  std::string path_;
  std::mutex mu_;  // held for the whole of every write transaction
  std::atomic<std::thread::id> writer_thread_{};
  std::unique_ptr<detail::Connection> writer_;
  std::shared_ptr<detail::ReadPool> pool_;
  Reader reader_;
  std::optional<Error> fts_error_;
  std::vector<std::string> warnings_;
};

// Opens (creating when needed) deck.db in dir and brings its schema up to
// date. The only constructor; the program calls it once, with the data folder.
Result<std::shared_ptr<DB>> Open(std::string_view dir);

namespace detail {
// Runs a CREATE VIRTUAL TABLE statement on a scratch in-memory database and
// turns a failure into the plain full-text-search message.
Result<void> CheckFullTextStatement(std::string_view create_stmt);
}  // namespace detail

}  // namespace deck::db
