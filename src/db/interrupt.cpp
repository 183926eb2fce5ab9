#include "db/interrupt.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "db/conn.h"

namespace deck::db {

namespace {

int ContextDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

// Keeps the context the handler points at; removes the handler before the
// connection goes back to the pool (the statement is finalised first).
struct Watch {
  Watch(std::shared_ptr<void> o, sqlite3* h, const Context& c) : owner(std::move(o)), handle(h), ctx(c) {}
  ~Watch() { sqlite3_progress_handler(handle, 0, nullptr, nullptr); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::shared_ptr<void> owner;
  sqlite3* handle;
  Context ctx;
};

}  // namespace

Result<Rows> QueryContextArgs(Reader& reader, const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto rows = reader.QueryArgs(sql, args);
  if (!rows) return rows;
  sqlite3_stmt* stmt = detail::Connection::StatementOf(*rows);
  if (stmt == nullptr) return rows;
  sqlite3* handle = sqlite3_db_handle(stmt);
  std::shared_ptr<void>& owner = detail::Connection::OwnerOf(*rows);
  auto watch = std::make_shared<Watch>(std::move(owner), handle, ctx);
  sqlite3_progress_handler(handle, 4000, ContextDone, &watch->ctx);
  owner = std::move(watch);
  return rows;
}

}  // namespace deck::db
