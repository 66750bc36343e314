// The PostgreSQL server the tests run against: 127.0.0.1:5432, database
// `test` (ORVANE_TEST_PG_DSN names another, as a URL or as keywords), and the
// schemas each test makes for itself. A missing server fails the test; it
// never skips it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace orvane::storage::testing {

// ORVANE_TEST_PG_DSN may be written as a URL ("postgresql://...") or as
// keywords ("host=... dbname=..."); every test takes it from here, and adds
// to it only through pg_url_with, so either form serves every test.
inline std::string pg_url() {
  const char* env = std::getenv("ORVANE_TEST_PG_DSN");
  // Commits need not wait for the disk in tests: it saves most of the
  // migration time of each test's schema and changes nothing they observe.
  return env && *env ? env : "postgresql://postgres@127.0.0.1:5432/test?options=-csynchronous_commit%3Doff";
}

// Whether `conninfo` is written as a URL rather than as keywords.
inline bool is_pg_url(std::string_view conninfo) {
  return conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
}

// `conninfo` with the setting `keyword` = `value` added in the form it is
// written in: a query parameter of a URL (percent-encoded), or one more
// keyword (quoted). A setting it names already is overridden, as libpq
// takes the last one given in either form.
inline std::string pg_conninfo_with(std::string conninfo, std::string_view keyword, std::string_view value) {
  if (is_pg_url(conninfo)) {
    conninfo += conninfo.find('?') == std::string::npos ? '?' : '&';
    conninfo += keyword;
    conninfo += '=';
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (const unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        conninfo += static_cast<char>(c);
      } else {
        conninfo += '%';
        conninfo += kHex[c >> 4];
        conninfo += kHex[c & 15];
      }
    }
    return conninfo;
  }
  conninfo += ' ';
  conninfo += keyword;
  conninfo += "='";
  for (const char c : value) {
    if (c == '\\' || c == '\'') conninfo += '\\';
    conninfo += c;
  }
  conninfo += '\'';
  return conninfo;
}

// The test server's connection string with one more setting.
inline std::string pg_url_with(std::string_view keyword, std::string_view value) {
  return pg_conninfo_with(pg_url(), keyword, value);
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
