// The PostgreSQL arm of the workflow store suite: a core-migrated schema of
// the test's own on the server of pg_server.hpp, dropped at the end.
#include <gtest/gtest.h>

#include <optional>

#include "support/pg_server.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

// A small pool: the suite runs many stores at once on one server, and the
// concurrent cases need a few connections each.
constexpr uint32_t kPoolSize = 4;

class PostgresWorkflowBackend final : public WorkflowBackend {
 public:
  static std::unique_ptr<WorkflowBackend> open() {
    std::string schema = storage::testing::fresh_schema();
    auto opened = storage::Storage::open_postgres(storage::testing::pg_url(), kPoolSize, schema, true);
    if (!opened) {
      ADD_FAILURE() << "opening schema " << schema << ": " << opened.error().message();
      storage::testing::drop_schema(schema);
      return nullptr;
    }
    return std::unique_ptr<WorkflowBackend>(new PostgresWorkflowBackend(std::move(schema), std::move(*opened)));
  }

  ~PostgresWorkflowBackend() override {
    storage_.reset();  // the pool closes before its schema goes
    storage::testing::drop_schema(schema_);
  }

  const storage::Storage& storage() const override { return *storage_; }

 private:
  PostgresWorkflowBackend(std::string schema, storage::Storage storage)
      : schema_(std::move(schema)), storage_(std::move(storage)) {}
  std::string schema_;
  std::optional<storage::Storage> storage_;
};

}  // namespace

WorkflowBackendFactory postgres_workflow_backend() { return {"Postgres", &PostgresWorkflowBackend::open}; }

}  // namespace orvane::workflows::testing
