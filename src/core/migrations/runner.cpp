// The runner loop: ledger, sort, duplicate check, one transaction per missing
// migration, and the ledger re-read that lets concurrent migrators skip each
// other's work. Works on the caller's thread through the Dialect callbacks.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/migrations/runner_internal.hpp"

namespace orvane::migrations::internal {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::vector<std::string>> run(const Dialect& d, std::span<const Migration* const> list) {
  if (auto st = d.create_ledger(); !st) return std::unexpected(std::move(st.error()));
  auto loaded = d.load_versions();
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
    auto st = d.apply(*m);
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
    auto fresh = d.load_versions();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (std::find(fresh->begin(), fresh->end(), name) == fresh->end()) {
      return std::unexpected(std::move(st.error()));
    }
  }
  return applied;
}

}  // namespace orvane::migrations::internal
