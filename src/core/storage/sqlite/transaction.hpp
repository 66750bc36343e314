// The operation frame of the SQLite backend: one begin statement, the body,
// COMMIT or ROLLBACK, and savepoints for nested scopes.
//
//   depth 0 --begin()--> 1 --savepoint_open()--> 2 ... --release/rollback to--> 1
//   depth 1 --commit()/rollback()--> 0
//   any    --ROLLBACK fails--> broken: every later begin() fails; the pool
//                              closes the connection when it comes back.
//
// Thread-safety: runs on the caller's thread with a connection it holds.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/transaction_frame.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace orvane::storage::sqlite {

enum class Begin { Immediate, Exclusive, Deferred };

constexpr std::string_view begin_text(Begin b) {
  switch (b) {
    case Begin::Immediate:
      return "BEGIN IMMEDIATE";
    case Begin::Exclusive:
      return "BEGIN EXCLUSIVE";
    case Begin::Deferred:
      return "BEGIN";
  }
  return "BEGIN";
}

using sql_common::abort_signal;
using sql_common::is_result;
using sql_common::kDependencyRefused;

// Runs `body(conn)` (returning Result<T> or Status) inside a transaction opened
// with `begin`. A failed COMMIT or ROLLBACK is returned as CoreError::Database
// in place of the body's outcome.
template <class F>
auto run_in_transaction(Connection& conn, Begin begin, F&& body) -> std::invoke_result_t<F&, Connection&> {
  return sql_common::in_transaction(conn, begin_text(begin), std::forward<F>(body));
}

// A nested scope inside an open transaction (depth >= 1): SAVEPOINT, then
// RELEASE on success or ROLLBACK TO on failure.
template <class F>
auto in_savepoint(Connection& conn, F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(is_result<R>::value, "the body returns Result<T> or Status");
  if (auto s = conn.savepoint_open(); !s) return std::unexpected(std::move(s.error()));
  R out = body(conn);
  if (out) {
    if (auto s = conn.savepoint_release(); !s) return std::unexpected(std::move(s.error()));
    return out;
  }
  if (auto s = conn.savepoint_rollback(); !s && !conn.broken()) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace orvane::storage::sqlite
