// A libpq connection confined to the queue's schema: opened from a conninfo
// string, the schema created when missing, and the search path set so that
// every statement resolves unqualified names there. A pool can hold these and
// hand `get()` to the migration runner or any statement code.
// One PgConnection is used by one thread at a time; distinct connections are
// independent.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::storage::postgres {

class PgConnection {
 public:
  // Connects and confines the session to `schema` ("orvane" unless given).
  // A failed connect is CoreError::ConnectionPool with libpq's message.
  static Result<PgConnection> open(const std::string& conninfo, std::string_view schema = "orvane");

  PGconn* get() const { return conn_.get(); }
  const std::string& schema() const { return schema_; }

  // Sets the search path again; for a pool to call on every checkout.
  Status reconfine();

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  PgConnection(PGconn* conn, std::string schema) : conn_(conn), schema_(std::move(schema)) {}

  std::unique_ptr<PGconn, Closer> conn_;
  std::string schema_;
};

// "SET search_path TO " and the schema as a quoted identifier.
std::string search_path_statement(std::string_view schema);

}  // namespace orvane::storage::postgres
