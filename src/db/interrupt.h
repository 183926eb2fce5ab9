// Reads that give up once a context is cancelled or past its deadline, for
// queries whose cost depends on what the user typed.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace deck::db {

// As Reader::Query; while the Rows are read SQLite checks ctx every few
// thousand steps and stops the statement (SQLITE_INTERRUPT) once it is done.
// A context already done fails with its own error before SQLite is asked.
Result<Rows> QueryContextArgs(Reader& reader, const Context& ctx, std::string_view sql, std::span<const Arg> args);

template <class... A>
Result<Rows> QueryContext(Reader& reader, const Context& ctx, std::string_view sql, const A&... args) {
  return detail::WithArgs([&](std::span<const Arg> a) { return QueryContextArgs(reader, ctx, sql, a); }, args...);
}

}  // namespace deck::db
