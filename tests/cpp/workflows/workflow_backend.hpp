// What a backend brings to the workflow store conformance suite: a database
// of the test's own (SQLite: a file in a temporary directory; PostgreSQL: a
// schema), its storage facade with the core schema applied and the workflow
// schema not yet, and a factory of workflow stores on it. Raw statements for
// reading rows back or setting up states no operation makes run on a
// session of the facade, so they need nothing of the backend. A backend
// joins by adding its factory to workflow_backends() (workflow_backends.cpp).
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

#define ORVANE_WORKFLOW_SUITE(suite)                           \
  INSTANTIATE_TEST_SUITE_P(                                    \
      Stores, suite, ::testing::ValuesIn(workflow_backends()), \
      [](const ::testing::TestParamInfo<WorkflowBackendFactory>& info) { return info.param.name; })

}  // namespace orvane::workflows::testing
