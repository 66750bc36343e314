// The ledgers read at a queue's open, and the refusal of a queue whose store
// is behind this build.
#include "python/py_queue/schema_gate.hpp"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string_view>

#include "core/migrations/runner.hpp"
#include "workflows/migrations/workflow_migrations.hpp"

namespace orvane::py_queue {
namespace {

// The versions of `list` missing from `ledger`, which is left alone (not
// created) when the store has none.
Result<std::vector<std::string>> missing_from(storage::SqlSession& session, std::string_view ledger,
                                              const migrations::MigrationList& list) {
  const bool pg = session.dialect() == storage::SqlDialect::Postgres;
  // The ledger names are this build's own constants, so they stand inline.
  const std::string present =
      pg ? fmt::format(
               "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
               "AND table_name = '{}'",
               ledger)
         : fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", ledger);
  auto count = session.query(present, {});
  ORVANE_TRY(count);
  std::vector<std::string> missing;
  if (count->empty() || count->front().empty() || count->front().front().integer == 0) return missing;
  auto rows = session.query(migrations::ledger_select_versions(ledger, pg), {});
  ORVANE_TRY(rows);
  std::set<std::string, std::less<>> recorded;
  for (const storage::SqlRow& row : *rows) {
    if (!row.empty()) recorded.insert(row.front().bytes);
  }
  for (const migrations::Migration* m : list) {
    if (!recorded.contains(m->name())) missing.emplace_back(m->name());
  }
  return missing;
}

std::string joined(const std::vector<std::string>& versions) {
  std::string out;
  for (const std::string& v : versions) out += (out.empty() ? "" : ", ") + v;
  return out;
}

}  // namespace

Result<std::vector<std::string>> pending_migrations(const storage::Storage& storage) {
  if (!storage.sql_dialect()) return std::vector<std::string>();
  auto session = storage.sql_session();
  ORVANE_TRY(session);
  auto pending = missing_from(**session, migrations::kCoreLedger, migrations::core_migrations());
  ORVANE_TRY(pending);
  auto workflow = missing_from(**session, migrations::kWorkflowLedger, migrations::workflow_migrations());
  ORVANE_TRY(workflow);
  pending->insert(pending->end(), workflow->begin(), workflow->end());
  return pending;
}

SchemaGate::SchemaGate(const std::vector<std::string>& pending)
    : closed_(true),
      refusal_(CoreError::config(
          fmt::format("the store is behind this release, pending migrations: {}; a queue opened with "
                      "auto_migrate=False runs nothing on it: call migrate() on this queue first, or open it with "
                      "auto_migrate=True",
                      joined(pending)))) {}

}  // namespace orvane::py_queue
