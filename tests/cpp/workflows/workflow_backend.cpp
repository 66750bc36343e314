// The backend-independent helpers of the conformance suite.
#include "workflows/workflow_backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::workflows::testing {
namespace {

std::string cell_text(const storage::SqlCell& c) {
  using K = storage::SqlCell::Kind;
  switch (c.kind) {
    case K::Null:
      return "NULL";
    case K::Integer:
      return std::to_string(c.integer);
    case K::Real:
      return std::to_string(c.real);
    case K::Text:
    case K::Blob:
      return c.bytes;
  }
  return "";
}

}  // namespace

WorkflowStore WorkflowBackend::store(std::optional<std::string> ns, bool migrate) const {
  auto s = WorkflowStore::open(storage(), std::move(ns), migrate);
  if (!s) {
    throw std::runtime_error("opening the workflow store: " + s.error().message());
  }
  return *std::move(s);
}

void WorkflowBackend::exec(const std::string& sql) const {
  auto session = storage().sql_session();
  ASSERT_TRUE(session) << session.error().message();
  auto n = (*session)->execute(sql, {});
  ASSERT_TRUE(n) << sql << ": " << n.error().message();
}

std::vector<std::vector<std::string>> WorkflowBackend::query(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  auto session = storage().sql_session();
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return out;
  auto rows = (*session)->query(sql, {});
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::vector<std::string> row;
    for (const auto& c : r) row.push_back(cell_text(c));
    out.push_back(std::move(row));
  }
  return out;
}

std::string WorkflowBackend::scalar(const std::string& sql) const {
  auto rows = query(sql);
  if (rows.empty() || rows.front().empty()) {
    ADD_FAILURE() << sql << " returned no value";
    return "";
  }
  return rows.front().front();
}

}  // namespace orvane::workflows::testing
