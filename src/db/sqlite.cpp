// The thin layer over the SQLite C library: connections, statements with
// bound parameters, typed column reads and errors carrying SQLite's codes.
#include <sqlite3.h>

#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "db/conn.h"

namespace deck::db {

bool IsConstraintError(const Error& err) {
  const SQLiteError* e = err.As<SQLiteError>();
  return e != nullptr && e->Code == SQLITE_CONSTRAINT;
}

const Error& ErrNoRows() {
  static const Error& err = *new Error("db: no rows in result set");
  return err;
}

const Error& ErrClosed() {
  static const Error& err = *new Error("db: database is closed");
  return err;
}

namespace detail {

Error LastError(sqlite3* handle, int rc) {
  SQLiteError e;
  e.Code = rc & 0xff;
  e.ExtendedCode = rc;
  if (handle != nullptr) {
    e.ExtendedCode = sqlite3_extended_errcode(handle);
    e.Message = sqlite3_errmsg(handle);
  } else {
    e.Message = sqlite3_errstr(rc);
  }
  return Error::Typed(std::move(e));
}

namespace {

Result<void> BindAll(sqlite3* handle, sqlite3_stmt* stmt, std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const int pos = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, pos);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, pos, a.int_value());
        break;
      case Arg::Kind::kFloat:
        rc = sqlite3_bind_double(stmt, pos, a.float_value());
        break;
      case Arg::Kind::kText: {
        // A null data pointer would bind NULL, so an empty text needs a real one.
        const char* data = a.bytes().empty() ? "" : a.bytes().data();
        rc = sqlite3_bind_text64(stmt, pos, data, a.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob:
        if (a.bytes().empty()) {
          rc = sqlite3_bind_zeroblob(stmt, pos, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, pos, a.bytes().data(), a.bytes().size(), SQLITE_TRANSIENT);
        }
        break;
      case Arg::Kind::kOverflow:
        return Fail(Errorf("db: argument %d: unsigned value does not fit in a signed 64-bit integer", pos));
    }
    if (rc != SQLITE_OK) return Fail(LastError(handle, rc));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, Mode mode) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (mode == Mode::kWriter) flags |= SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(handle, rc);
    sqlite3_close_v2(handle);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Connection>(new Connection(handle, mode));
}

Result<void> Connection::Configure() {
  if (handle_ == nullptr) return Fail(ErrClosed());
  sqlite3_busy_timeout(handle_, 5000);
  if (auto r = Exec("PRAGMA synchronous=NORMAL"); !r) return Fail(r.error());
  if (mode_ == Mode::kReader) {
    // Writes must go through the one serialised writer, so readers cannot write.
    if (auto r = Exec("PRAGMA foreign_keys=ON; PRAGMA query_only=ON"); !r) return Fail(r.error());
  }
  return {};
}

Connection::~Connection() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Result<void> Connection::Close() {
  if (handle_ == nullptr) return {};
  const int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) return Fail(LastError(handle_, rc));
  handle_ = nullptr;
  return {};
}

bool Connection::InTransaction() const { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

Result<ExecResult> Connection::Exec(std::string_view sql, std::span<const Arg> args) {
  if (handle_ == nullptr) return Fail(ErrClosed());
  ExecResult result;
  std::size_t next_arg = 0;
  const char* p = sql.data();
  const char* const end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(LastError(handle_, rc));
    p = tail;
    if (stmt == nullptr) continue;  // only white space or a comment was left
    const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    if (next_arg + wanted > args.size()) {
      sqlite3_finalize(stmt);
      return Fail(Errorf("db: statement takes %d arguments, %d left", wanted, args.size() - next_arg));
    }
    if (auto b = BindAll(handle_, stmt, args.subspan(next_arg, wanted)); !b) {
      sqlite3_finalize(stmt);
      return Fail(b.error());
    }
    next_arg += wanted;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error err = LastError(handle_, rc);
      sqlite3_finalize(stmt);
      return Fail(std::move(err));
    }
    sqlite3_finalize(stmt);
    result.RowsAffected = sqlite3_changes64(handle_);
    result.LastInsertId = sqlite3_last_insert_rowid(handle_);
  }
  if (next_arg != args.size()) {
    return Fail(Errorf("db: %d arguments given, the statements take %d", args.size(), next_arg));
  }
  return result;
}

Result<sqlite3_stmt*> Connection::PrepareOne(std::string_view sql, std::span<const Arg> args) {
  if (handle_ == nullptr) return Fail(ErrClosed());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(LastError(handle_, rc));
  if (stmt == nullptr) return Fail(Error("db: empty query"));
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!TrimSpace(rest).empty()) {
    sqlite3_finalize(stmt);
    return Fail(Error("db: query holds more than one statement"));
  }
  const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
  if (wanted != args.size()) {
    sqlite3_finalize(stmt);
    return Fail(Errorf("db: query takes %d arguments, %d given", wanted, args.size()));
  }
  if (auto b = BindAll(handle_, stmt, args); !b) {
    sqlite3_finalize(stmt);
    return Fail(b.error());
  }
  return stmt;
}

Result<Rows> Connection::Query(std::string_view sql, std::span<const Arg> args, std::shared_ptr<void> owner) {
  auto stmt = PrepareOne(sql, args);
  if (!stmt) return Fail(stmt.error());
  return Rows(*stmt, std::move(owner));
}

Result<Rows> Connection::QueryRow(std::string_view sql, std::span<const Arg> args,
                                  std::shared_ptr<void> owner) {
  auto rows = Query(sql, args, std::move(owner));
  if (!rows) return rows;
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  if (!*more) return Fail(ErrNoRows());
  return rows;
}

Result<std::string> Connection::QueryText(std::string_view sql) {
  auto rows = Query(sql, {}, nullptr);
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  return *more ? rows->Text(0) : std::string();
}

}  // namespace detail

Rows::Rows(Rows&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(std::move(other.owner_)), done_(other.done_) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Reset();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = std::move(other.owner_);
    done_ = other.done_;
  }
  return *this;
}

Rows::~Rows() { Reset(); }

void Rows::Reset() {
  // The statement goes before the connection that owns it.
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  owner_.reset();
}

Result<bool> Rows::Next() {
  if (stmt_ == nullptr || done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(detail::LastError(sqlite3_db_handle(stmt_), rc));
}

int Rows::ColumnCount() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string Rows::ColumnName(int col) const {
  if (stmt_ == nullptr || col < 0 || col >= sqlite3_column_count(stmt_)) return {};
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

bool Rows::Valid(int col) const {
  return stmt_ != nullptr && !done_ && col >= 0 && col < sqlite3_data_count(stmt_);
}

bool Rows::IsNull(int col) const { return !Valid(col) || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Rows::Int(int col) const { return Valid(col) ? sqlite3_column_int64(stmt_, col) : 0; }

double Rows::Float(int col) const { return Valid(col) ? sqlite3_column_double(stmt_, col) : 0; }

std::string Rows::Text(int col) const {
  if (!Valid(col)) return {};
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string Rows::Bytes(int col) const {
  if (!Valid(col)) return {};
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<int64_t> Rows::NullInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Rows::NullFloat(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Float(col);
}

std::optional<std::string> Rows::NullText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

}  // namespace deck::db
