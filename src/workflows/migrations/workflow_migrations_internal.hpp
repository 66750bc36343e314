// What the workflow migration files share. Not for use outside this directory.
#pragma once

#include <string>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/migrations/migration_definition.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations::workflow {

// Gives the migrations a short form for index statements and declares the accessors the migration
// list uses to reach them. Column order is kept and matters: an index on run_id, status helps a
// lookup by run_id alone, but hardly one by status alone.
inline std::string index(std::string name, std::string table, std::vector<std::string> columns, bool unique = false) {
  IndexDef def{std::move(name), std::move(table), {}, unique, {}};
  for (auto& c : columns) def.columns.push_back(IndexColumn{std::move(c), false});
  return create_index(def);
}

// Joins the id and "_instance", so a new migration needs a line below as well as its entry in the
// list.
#define ORVANE_WORKFLOW_MIGRATION_ACCESSOR(id) const Migration& id##_instance();
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0001_workflow_initial)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0002_workflow_indexes)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0003_workflow_run_namespace)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0004_workflow_drop_fan_in_data)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0005_workflow_run_trace_context)
ORVANE_WORKFLOW_MIGRATION_ACCESSOR(m0006_workflow_fan_out_settled)
#undef ORVANE_WORKFLOW_MIGRATION_ACCESSOR

}  // namespace orvane::migrations::workflow
