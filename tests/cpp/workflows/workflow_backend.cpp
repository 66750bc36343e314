// The backend-independent helpers of the conformance suite.
#include "workflows/workflow_backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::workflows::testing {
namespace {

// Turns a cell into the text that query() hands out. Numbers go through std::to_string, so a real
// has six decimals: 0.5 becomes 0.500000. Text and blobs come out byte for byte.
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
  // Throws because a function that returns a value cannot use the fatal assertions, which need a
  // void return.
  if (!s) {
    throw std::runtime_error("opening the workflow store: " + s.error().message());
  }
  return *std::move(s);
}

void WorkflowBackend::overwrite_definition_field(const std::string& id, const std::string& field,
                                                 const std::string& value) const {
  // A column name cannot be a bound parameter, so the statement is built as text. The value is
  // quoted whatever the column's type: 7 is written as '7'.
  exec(fmt::format("UPDATE workflow_definitions SET {} = '{}' WHERE id = '{}'", field, value, id));
}

void WorkflowBackend::overwrite_run_field(const std::string& run_id, const std::string& field,
                                          const std::string& value) const {
  exec(fmt::format("UPDATE workflow_runs SET {} = '{}' WHERE id = '{}'", field, value, run_id));
}

void WorkflowBackend::overwrite_node_field(const std::string& run_id, const std::string& node_name,
                                           const std::string& field, const std::string& value) const {
  // The node's name alone is not enough, because different runs have nodes of the same name.
  exec(fmt::format("UPDATE workflow_nodes SET {} = '{}' WHERE run_id = '{}' AND node_name = '{}'", field, value, run_id,
                   node_name));
}

void WorkflowBackend::clear_node_field(const std::string& run_id, const std::string& node_name,
                                       const std::string& field) const {
  // NULL has to stand here without quotes; overwrite_node_field would store the word as text.
  exec(fmt::format("UPDATE workflow_nodes SET {} = NULL WHERE run_id = '{}' AND node_name = '{}'", field, run_id,
                   node_name));
}

std::optional<std::string> WorkflowBackend::run_namespace(const std::string& run_id) const {
  auto rows = query(fmt::format("SELECT namespace FROM workflow_runs WHERE id = '{}'", run_id));
  // A missing run is reported as a test failure, while a run without a namespace is a normal
  // answer. Both return nullopt, so only the failure tells them apart.
  if (rows.empty() || rows.front().empty()) {
    ADD_FAILURE() << "no run " << run_id;
    return std::nullopt;
  }
  if (rows.front().front() == "NULL") return std::nullopt;
  return rows.front().front();
}

int64_t WorkflowBackend::count_definitions() const {
  return std::stoll(scalar("SELECT COUNT(*) FROM workflow_definitions"));
}
int64_t WorkflowBackend::count_runs() const { return std::stoll(scalar("SELECT COUNT(*) FROM workflow_runs")); }
int64_t WorkflowBackend::count_nodes() const { return std::stoll(scalar("SELECT COUNT(*) FROM workflow_nodes")); }

int64_t WorkflowBackend::count_jobs(const std::vector<int32_t>& statuses) const {
  auto count = [&](std::optional<int32_t> status) -> int64_t {
    auto jobs = storage().list_jobs(status, std::nullopt, std::nullopt, 1'000'000, 0, std::nullopt);
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs ? static_cast<int64_t>(jobs->size()) : 0;
  };
  // An empty list means no filter, not zero jobs.
  if (statuses.empty()) return count(std::nullopt);
  int64_t n = 0;
  // Each status is a listing of its own, so one that is given twice is counted twice.
  for (int32_t s : statuses) n += count(s);
  return n;
}

void WorkflowBackend::exec(const std::string& sql) const {
  auto session = storage().sql_session();
  // A fatal assertion returns from this function only; the calling test goes on, marked as failed.
  ASSERT_TRUE(session) << session.error().message();
  auto n = (*session)->execute(sql, {});
  ASSERT_TRUE(n) << sql << ": " << n.error().message();
}

std::vector<std::vector<std::string>> WorkflowBackend::query(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  auto session = storage().sql_session();
  EXPECT_TRUE(session) << session.error().message();
  // The expectation above does not stop the function, so it returns here before the missing
  // session is used. Callers see a failed query as one with no rows.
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
  // Takes the first cell of the first row and ignores the rest, so it suits queries with a single
  // value, such as a COUNT.
  if (rows.empty() || rows.front().empty()) {
    ADD_FAILURE() << sql << " returned no value";
    return "";
  }
  return rows.front().front();
}

}  // namespace orvane::workflows::testing
