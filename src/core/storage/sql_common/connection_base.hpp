// What a connection of either SQL backend does the same way, written once
// over the backend's own connection (CRTP: `Conn` derives from
// ConnectionBase<Conn, Row>, `Row` its row type): the first row of a query,
// the transaction depth and the savepoints that nest inside a transaction,
// named by depth ("orvane_sp_2" is the first inside the transaction) and sent
// through the connection's own exec(text), and the pool's bookkeeping. Its
// begin, commit and rollback set the depth, as only they know whether the
// transaction opened or ended. A connection owns its handle and is never
// copied.
//
//   0 --begin()--> 1 --savepoint_open()--> 2 ... --savepoint_release()/savepoint_rollback()--> 1
//   1 --commit()/rollback()--> 0
//
// Thread-safety: as the connection (one thread at a time).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

template <class Conn, class Row>
class ConnectionBase {
 public:
  ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // The first row, or nullopt when the statement returned none.
  Result<std::optional<Row>> query_one(const Statement& st) {
    auto rows = conn().query(st);
    ORVANE_TRY(rows);
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>(std::move((*rows)[0]));
  }

  // 0 outside a transaction, 1 in it, +1 per open savepoint.
  int depth() const { return depth_; }

  Status savepoint_open() {
    if (depth_ < 1) return fail(CoreError::database("a savepoint needs an open transaction"));
    ORVANE_TRY(conn().exec(fmt::format("SAVEPOINT orvane_sp_{}", depth_ + 1)));
    ++depth_;
    return {};
  }
  Status savepoint_release() {
    const std::string name = fmt::format("orvane_sp_{}", depth_);
    --depth_;
    return conn().exec("RELEASE SAVEPOINT " + name);
  }
  // Back to the state at the savepoint (a PostgreSQL transaction aborted by
  // an error included: the server accepts ROLLBACK TO there), then out of it.
  Status savepoint_rollback() {
    const std::string name = fmt::format("orvane_sp_{}", depth_);
    --depth_;
    ORVANE_TRY(conn().exec("ROLLBACK TO SAVEPOINT " + name));
    return conn().exec("RELEASE SAVEPOINT " + name);
  }

  // Bookkeeping for the pool's lifetime and idle limits (steady-clock ms).
  int64_t opened_at = 0;
  int64_t returned_at = 0;

 protected:
  ~ConnectionBase() = default;

  int depth_ = 0;

 private:
  Conn& conn() { return static_cast<Conn&>(*this); }
};

}  // namespace orvane::storage::sql_common
