// What every source of the SQLite backend shares: the handle's shared state,
// the operation frame over the pool, the connection and transaction types,
// the statement builder and the short names the operation bodies use. Private
// to core/storage/sqlite: nothing outside this directory includes it (the
// backend's own tests aside), so SQLite's header stays inside the backend.
//
// Thread-safety: as SqliteStorage; the frame hands each body a connection
// that only the calling thread uses until the body returns.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/storage/sqlite/wake_handle.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using sc::CmpOp;
using sc::col;
using sc::Cond;
using sc::Statement;
using sc::val;
using sc::Value;
using sqlite::Connection;
using sqlite::kDialect;

struct SqliteStorage::Shared : sc::PooledBackend<sqlite::ConnectionPool, sqlite::FaultSlot> {
  sqlite::SqliteWakeHandle wake;
  std::string path;
};

template <class F>
auto SqliteStorage::with_connection(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&> {
  return sc::on_checkout(shared_->pool->get(), body);
}

template <class F>
auto SqliteStorage::with_writer(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&> {
  return sc::on_checkout(shared_->pool->get_writer(), body);
}

template <class F>
auto SqliteStorage::transaction(sqlite::Begin begin, F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&> {
  auto framed = [&](sqlite::Connection& conn) { return sqlite::run_in_transaction(conn, begin, body); };
  return sc::on_checkout(begin == sqlite::Begin::Deferred ? shared_->pool->get() : shared_->pool->get_writer(), framed);
}

template <class F>
auto SqliteStorage::write_tx(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&> {
  return transaction(sqlite::Begin::Immediate, std::forward<F>(body));
}

}  // namespace orvane::storage
