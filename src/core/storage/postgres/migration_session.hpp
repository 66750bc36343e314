// The migration runner's session on one of the backend's connections: every
// statement of a migration goes through the connection's own execution, so
// it is bounded as every other statement is (a reply that does not come
// within the connection's bound fails it, and the connection is dropped).
// Thread-safety: as the connection it wraps, one thread at a time.
#pragma once

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/connection.hpp"

namespace orvane::storage::postgres {

class MigrationSession final : public migrations::PgSession {
 public:
  explicit MigrationSession(Connection& conn) : conn_(conn) {}

  Status execute(std::string_view sql) override;
  Result<std::vector<std::string>> first_column(std::string_view select_sql,
                                                std::span<const std::string> params) override;
  bool in_transaction() const override;
  Status confine(std::string_view schema) override { return conn_.confine(schema); }

 private:
  Connection& conn_;
};

}  // namespace orvane::storage::postgres
