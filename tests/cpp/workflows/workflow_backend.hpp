// What a backend brings to the workflow store conformance suite: a database
// of the test's own (SQLite: a file in a temporary directory; PostgreSQL: a
// schema; Redis: a key prefix), its storage facade with the core schema
// applied and the workflow schema not yet, and a factory of workflow stores
// on it. Reading stored records back, or setting up states no operation
// makes, goes through the raw helpers below, which each backend carries out
// on a session of the facade (SQL statements, or Redis commands), so they
// need nothing of the backend. A backend joins by adding its factory to
// workflow_backends() (workflow_backends.cpp).
//
// Thread-safety: a WorkflowBackend belongs to one test; its stores may be
// used from any thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/storage/storage.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::workflows::testing {

class WorkflowBackend {
 public:
  virtual ~WorkflowBackend() = default;  // removes the database
  virtual const storage::Storage& storage() const = 0;

  // A store on the test's database scoped to `ns`; with `migrate` the
  // workflow schema is brought up to date first. A failed open fails the test
  // (it throws, which ends the test).
  WorkflowStore store(std::optional<std::string> ns = std::nullopt, bool migrate = true) const;
  // Whether the backend speaks SQL (the schema cases, and the few places
  // where the SQL stores and Redis differ by design).
  virtual bool has_sql() const { return true; }

  // Raw writes of one stored field, around the store: `value` replaces what
  // the record's field holds (the SQL column or the Redis hash field).
  virtual void overwrite_definition_field(const std::string& id, const std::string& field,
                                          const std::string& value) const;
  virtual void overwrite_run_field(const std::string& run_id, const std::string& field, const std::string& value) const;
  virtual void overwrite_node_field(const std::string& run_id, const std::string& node_name, const std::string& field,
                                    const std::string& value) const;
  // The field emptied (SQL NULL; the hash field removed on Redis), as a
  // record written before the field existed holds it.
  virtual void clear_node_field(const std::string& run_id, const std::string& node_name,
                                const std::string& field) const;
  // The namespace stored with a run; none when it has none.
  virtual std::optional<std::string> run_namespace(const std::string& run_id) const;
  // How many definitions, runs and nodes are stored, whatever their scope.
  virtual int64_t count_definitions() const;
  virtual int64_t count_runs() const;
  virtual int64_t count_nodes() const;
  // How many jobs the queue holds (through the facade, on every backend);
  // with `statuses`, only those in one of them.
  int64_t count_jobs(const std::vector<int32_t>& statuses = {}) const;

  // A statement on a session of the store's pool; a failure fails the test.
  void exec(const std::string& sql) const;
  // The rows of a query, every cell as text ("NULL" for null).
  std::vector<std::vector<std::string>> query(const std::string& sql) const;
  std::string scalar(const std::string& sql) const;
};

struct WorkflowBackendFactory {
  std::string name;
  std::function<std::unique_ptr<WorkflowBackend>()> open;  // null on a failed open (reported)
};

inline void PrintTo(const WorkflowBackendFactory& factory, std::ostream* os) { *os << factory.name; }

const std::vector<WorkflowBackendFactory>& workflow_backends();
// The backends with SQL: the cases of the workflow schema.
const std::vector<WorkflowBackendFactory>& sql_workflow_backends();

// The fixture of every conformance test: a fresh database per test.
class WorkflowStoreTest : public ::testing::TestWithParam<WorkflowBackendFactory> {
 protected:
  void SetUp() override {
    backend_ = GetParam().open();
    ASSERT_NE(backend_, nullptr);
  }
  const WorkflowBackend& backend() const { return *backend_; }

 private:
  std::unique_ptr<WorkflowBackend> backend_;
};

// A case on the backend's default store (migrated, in no namespace), opened
// before the fixture's own SetUp writes the records it starts from.
class WorkflowStoreCase : public WorkflowStoreTest {
 protected:
  void SetUp() override {
    WorkflowStoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.emplace(backend().store());
  }
  const WorkflowStore& store() const { return *store_; }

 private:
  std::optional<WorkflowStore> store_;
};

#define ORVANE_WORKFLOW_SUITE(suite) ORVANE_WORKFLOW_SUITE_ON(suite, workflow_backends())

#define ORVANE_WORKFLOW_SUITE_ON(suite, backends)   \
  INSTANTIATE_TEST_SUITE_P(                         \
      Stores, suite, ::testing::ValuesIn(backends), \
      [](const ::testing::TestParamInfo<WorkflowBackendFactory>& info) { return info.param.name; })

}  // namespace orvane::workflows::testing
