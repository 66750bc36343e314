// The operation frame of the PostgreSQL backend: a plain BEGIN, the body,
// COMMIT on success, ROLLBACK on failure. A failing ROLLBACK's error is
// returned in place of the body's, and the connection is then broken, so the
// pool closes it rather than reuse a session in an unknown state.
//
// Thread-safety: runs on the caller's thread with a connection it holds.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sql_common/transaction_frame.hpp"

namespace orvane::storage::postgres {

using sql_common::abort_signal;
using sql_common::is_result;
using sql_common::kDependencyRefused;

// `begin` opens the transaction: "BEGIN", or BEGIN with settings of the
// transaction's own in the same round trip.
template <class F>
auto run_in_transaction(Connection& conn, F&& body, std::string_view begin = "BEGIN")
    -> std::invoke_result_t<F&, Connection&> {
  return sql_common::in_transaction(conn, begin, std::forward<F>(body));
}

}  // namespace orvane::storage::postgres
