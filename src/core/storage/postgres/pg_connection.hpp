// A backend connection confined to the queue's schema: opened from a conninfo
// string, the schema created when missing, and the search path set so that
// every statement resolves unqualified names there. Its `session()` hands it
// to the migration runner, bounded as every statement of the backend is.
// One PgConnection is used by one thread at a time; distinct connections are
// independent.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/migration_session.hpp"

namespace orvane::storage::postgres {

class PgConnection {
 public:
  // Connects and confines the session to `schema` ("orvane" unless given).
  // A failed connect is CoreError::ConnectionPool with libpq's message.
  static Result<PgConnection> open(const std::string& conninfo, std::string_view schema = "orvane");

  PGconn* get() const { return conn_->raw(); }
  Connection& connection() const { return *conn_; }
  // The runner's session on it.
  migrations::PgSession& session() const { return *session_; }
  const std::string& schema() const { return schema_; }

  // Confines it to the schema again (after a statement moved its search
  // path elsewhere).
  Status reconfine() { return conn_->confine(schema_); }

 private:
  PgConnection(std::unique_ptr<Connection> conn, std::string schema)
      : conn_(std::move(conn)), session_(std::make_unique<MigrationSession>(*conn_)), schema_(std::move(schema)) {}

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<MigrationSession> session_;
  std::string schema_;
};

}  // namespace orvane::storage::postgres
