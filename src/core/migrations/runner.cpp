// The runner loop: ledger, sort, duplicate check, one transaction per missing
// migration, and the ledger re-read that lets concurrent migrators skip each
// other's work; the migration transaction and the report shared by both
// dialects. Works on the caller's thread through the callbacks it is given.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/migrations/runner_internal.hpp"

namespace orvane::migrations::internal {

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<std::vector<std::string>> run(const Engine& engine, std::string_view ledger,
                                     std::span<const Migration* const> list) {
  if (auto st = engine.create(ledger_create_table(ledger, engine.is_postgres)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const std::string select = ledger_select_versions(ledger, engine.is_postgres);
  auto loaded = engine.load_versions(select);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::unordered_set<std::string> done(loaded->begin(), loaded->end());

  std::vector<const Migration*> sorted(list.begin(), list.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->name() < b->name(); });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      return fail(CoreError::config("duplicate migration version: " + std::string(sorted[i]->name())));
    }
  }

  std::vector<std::string> applied;
  for (const Migration* m : sorted) {
    const std::string name(m->name());
    if (done.contains(name)) continue;
    auto st = apply_in_transaction(engine, ledger, *m);
    if (st) {
      applied.push_back(name);
      continue;
    }
    const CoreError& err = st.error();
    if (err.code() != ErrorCode::Database || err.db_kind() != DbErrorKind::UniqueViolation) {
      return std::unexpected(std::move(st.error()));
    }
    // The ledger insert heads the transaction, so a unique violation usually
    // means another migrator committed this version first.
    auto fresh = engine.load_versions(select);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (std::find(fresh->begin(), fresh->end(), name) == fresh->end()) {
      return std::unexpected(std::move(st.error()));
    }
  }
  return applied;
}

Status apply_in_transaction(const Engine& conn, std::string_view ledger, const Migration& migration) {
  const std::string insert = ledger_insert(ledger, std::string(migration.name()), now_ms(), conn.is_postgres);
  ORVANE_TRY(conn.execute("BEGIN", Tolerance::None));
  Status outcome = conn.execute(insert, Tolerance::None);
  if (outcome) {
    for (const auto& stmt : migration.up(conn.is_postgres)) {
      outcome = conn.execute(stmt.sql, stmt.tolerance);
      if (!outcome) break;
    }
  }
  if (outcome) {
    if (auto st = conn.execute("COMMIT", Tolerance::None); !st) {
      // A failed COMMIT (e.g. busy) can leave the transaction open; end it so
      // the connection goes back to its pool clean.
      if (conn.in_transaction()) (void)conn.execute("ROLLBACK", Tolerance::None);
      return st;
    }
    return {};
  }
  // Some errors end the transaction by themselves; then there is nothing left
  // to undo and the first failure is what matters.
  if (!conn.in_transaction()) return outcome;
  if (auto rb = conn.execute("ROLLBACK", Tolerance::None); !rb) {
    if (!conn.in_transaction()) return outcome;
    return rb;
  }
  return outcome;
}

Result<MigrationReport> report_after(Result<std::vector<std::string>> applied, const ArchiveHook& archive) {
  if (!applied) return std::unexpected(std::move(applied.error()));
  MigrationReport report;
  report.applied = std::move(*applied);
  if (archive) {
    auto archived = archive();
    if (!archived) return std::unexpected(std::move(archived.error()));
    report.archived_jobs = *archived;
  }
  return report;
}

}  // namespace orvane::migrations::internal
