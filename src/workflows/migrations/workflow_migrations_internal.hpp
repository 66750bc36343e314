// What the workflow migration files share. Not for use outside this directory.
#pragma once

#include <string>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations::workflow {

inline MigrationStatement plain(std::string sql) { return {std::move(sql), Tolerance::None}; }

inline std::string index(std::string name, std::string table, std::vector<std::string> columns, bool unique = false) {
  IndexDef def{std::move(name), std::move(table), {}, unique, {}};
  for (auto& c : columns) def.columns.push_back(IndexColumn{std::move(c), false});
  return create_index(def);
}

#define ORVANE_WORKFLOW_MIGRATION_ACCESSOR(id) const Migration& id##_instance();
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0001_workflow_initial)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0002_workflow_indexes)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0003_workflow_run_namespace)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0004_workflow_drop_fan_in_data)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0005_workflow_run_trace_context)
#undef ORVANE_WORKFLOW_MIGRATION_ACCESSOR

// Defines the stateless migration class `id` with version `version`, whose
// up() is `up_fn(bool is_postgres)`, and its shared instance.
#define ORVANE_DEFINE_WORKFLOW_MIGRATION(id, version, up_fn)                                           \
  class id final : public Migration {                                                                  \
   public:                                                                                             \
    std::string_view name() const override { return version; }                                         \
    std::vector<MigrationStatement> up(bool is_postgres) const override { return up_fn(is_postgres); } \
  };                                                                                                   \
  const Migration& id##_instance() {                                                                   \
    static const id instance;                                                                          \
    return instance;                                                                                   \
  }

}  // namespace orvane::migrations::workflow
