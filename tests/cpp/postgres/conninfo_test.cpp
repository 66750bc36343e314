// The tests' server address given as a URL or as keywords: a setting the
// tests add reaches the server in either form. Each test had added its own
// settings in one form only (" user=..." to keywords, "?application_name="
// to a URL), so an address given in the other form broke it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

#include "support/pg_server.hpp"

namespace orvane::storage::testing {
namespace {

// The settings `conninfo` names, as keyword=value pairs.
std::vector<std::pair<std::string, std::string>> settings_of(const std::string& conninfo) {
  std::vector<std::pair<std::string, std::string>> out;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    ADD_FAILURE() << "unreadable address " << conninfo << ": " << (error ? error : "out of memory");
    PQfreemem(error);
    return out;
  }
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return out;
}

// The server's address in both forms, built from the one the tests were given.
std::vector<std::string> both_forms() {
  std::string keywords;
  std::string url = "postgresql://";
  for (const auto& [keyword, value] : settings_of(pg_url())) {
    keywords = pg_conninfo_with(keywords, keyword, value);
    url = pg_conninfo_with(url, keyword, value);
  }
  return {keywords, url};
}

std::string shown(PGconn* conn, const char* setting) {
  PGresult* r = PQexec(conn, (std::string("SHOW ") + setting).c_str());
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
  PQclear(r);
  return out;
}

TEST(PgConninfo, ASettingAddedToEitherFormReachesTheServer) {
  // Spaces, quotes, a backslash and URL delimiters survive the quoting of
  // either form.
  const std::string name = R"(orvane 'conninfo' \ test?&=%)";
  for (const std::string& form : both_forms()) {
    ASSERT_FALSE(form.empty());
    ASSERT_EQ(is_pg_url(form), form.starts_with("postgresql://")) << form;
    PGconn* conn = PQconnectdb(pg_conninfo_with(form, "application_name", name).c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << form << ": " << PQerrorMessage(conn);
    EXPECT_EQ(shown(conn, "application_name"), name) << form;
    PQfinish(conn);
    // A setting the address names already is overridden by the added one.
    const std::string twice =
        pg_conninfo_with(pg_conninfo_with(form, "application_name", "first"), "application_name", "second");
    conn = PQconnectdb(twice.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << twice << ": " << PQerrorMessage(conn);
    EXPECT_EQ(shown(conn, "application_name"), "second") << twice;
    PQfinish(conn);
  }
}

}  // namespace
}  // namespace orvane::storage::testing
