// What every source of the PostgreSQL backend shares and nothing outside it
// includes: the handle's shared state, the operation frame, the dialect, and
// small helpers over rows. Including it brings in libpq.
//
// Thread-safety: as PostgresStorage; the helpers run on the caller's
// connection, one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/lost_claims.hpp"
#include "core/storage/postgres/claim_vacuum.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/pool.hpp"
#include "core/storage/postgres/postgres_storage.hpp"
#include "core/storage/postgres/transaction.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::postgres {

inline constexpr sql_common::Dialect kDialect = sql_common::Dialect::Postgres;
inline constexpr std::string_view kLogTarget = "orvane_core::storage::postgres";

using sql_common::ns_view;
using sql_common::visible_in;

// How a claim's transaction begins. Its candidate read must walk the
// claim-order index and stop after its window, whatever the table's
// statistics say. Without them (a table never analysed, or grown by a bulk
// enqueue since) the planner tells the indexes apart by size alone and may
// read the queue's whole backlog through the (namespace, status) index and
// sort it, on every claim, so that a claim costs in proportion to the
// backlog. No statement of a claim needs a sort: the transaction turns
// sorting off for itself, in the BEGIN's own round trip.
// Sorting off prices any sort far above the server's threshold for compiling
// a plan, so compiling is turned off as well.
inline constexpr std::string_view kClaimBegin = "BEGIN; SET LOCAL enable_sort = off; SET LOCAL jit = off";

// A read of the jobs an operation is about to end, with their rows locked
// until its transaction ends. Claimers skip locked rows, and a row a claim
// holds is read again once the claim commits, so a job that was claimed
// meanwhile no longer matches (status Pending) and is never ended under the
// worker running it.
inline Statement for_update(Statement st) {
  st.sql += " FOR UPDATE";
  return st;
}

// The same, leaving out the rows another transaction holds locked instead
// of waiting for them: for the writes that must not wait on a lock held for
// as long as its holder likes (an operator's SELECT ... FOR UPDATE), which
// set those jobs aside (FenceCheck::Held).
inline Statement for_update_skipping_held(Statement st) {
  st.sql += " FOR UPDATE SKIP LOCKED";
  return st;
}

// Runs a statement whose changed-row count does not matter.
inline Status run(Connection& conn, const Statement& st) { return sql_common::run_on(conn, st); }

}  // namespace orvane::storage::postgres

namespace orvane::storage {

struct PostgresStorage::Shared : sql_common::PooledBackend<postgres::ConnectionPool, postgres::FaultSlot> {
  std::string schema;
  std::string db_url;
  std::string wake_channel;  // wake_notify.hpp, of the schema
  // Made at open; counts the jobs the claims of this process take.
  std::shared_ptr<postgres::ClaimVacuum> claim_vacuum;
  LostClaims lost_claims;
};

template <class F>
auto PostgresStorage::with_connection(F&& body) const -> std::invoke_result_t<F&, postgres::Connection&> {
  return sql_common::on_checkout(shared_->pool->get(), body);
}

template <class F>
auto PostgresStorage::transaction(F&& body) const -> std::invoke_result_t<F&, postgres::Connection&> {
  auto framed = [&](postgres::Connection& conn) { return postgres::run_in_transaction(conn, body); };
  return sql_common::on_checkout(shared_->pool->get(), framed);
}

}  // namespace orvane::storage
