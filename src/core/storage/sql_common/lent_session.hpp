// The connection of a transaction a backend opened, lent as an SqlSession to
// a layer's own statements inside it (the claims of job_tie.hpp): the layer
// runs statements only, and every request to begin, end or nest a
// transaction, or to migrate, is refused with kBackendTransaction, so the
// backend alone decides whether the transaction commits.
//
// Thread-safety: used by the one thread that runs the transaction.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_session.hpp"

namespace orvane::storage::sql_common {

class LentSqlSession : public SqlSession {
 public:
  Status begin() final { return refuse(); }
  Status commit() final { return refuse(); }
  Status rollback() final { return refuse(); }
  bool in_transaction() const final { return true; }
  Status savepoint_open() final { return refuse(); }
  Status savepoint_release() final { return refuse(); }
  Status savepoint_rollback() final { return refuse(); }
  Result<std::vector<std::string>> run_migrations(std::string_view,
                                                  std::span<const migrations::Migration* const>) final {
    return fail(CoreError::database(std::string(kBackendTransaction)));
  }

 private:
  static Status refuse() { return fail(CoreError::database(std::string(kBackendTransaction))); }
};

}  // namespace orvane::storage::sql_common
