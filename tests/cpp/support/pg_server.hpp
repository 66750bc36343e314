// The PostgreSQL server the tests run against: 127.0.0.1:5432, database
// `test` (ORVANE_TEST_PG_DSN names another), and the schemas each test makes
// for itself. A missing server fails the test; it never skips it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

namespace orvane::storage::testing {

inline std::string pg_url() {
  const char* env = std::getenv("ORVANE_TEST_PG_DSN");
  // Commits need not wait for the disk in tests: it saves most of the
  // migration time of each test's schema and changes nothing they observe.
  return env ? env : "postgresql://postgres@127.0.0.1:5432/test?options=-csynchronous_commit%3Doff";
}

// A schema name no other test (nor another process) uses.
inline std::string fresh_schema() {
  static std::atomic<int> seq{0};
  std::random_device rd;
  return "orvane_pgt_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_" + std::to_string(rd() % 100000);
}

// Drops a schema with everything in it, on a connection of its own.
inline void drop_schema(const std::string& schema) {
  PGconn* conn = PQconnectdb(pg_url().c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PQclear(PQexec(conn, "SET client_min_messages TO warning"));
    PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE").c_str()));
  }
  PQfinish(conn);
}

}  // namespace orvane::storage::testing
