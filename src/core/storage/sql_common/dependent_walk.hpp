// The first half of the dependents cascade, written once for both SQL
// backends: from the roots, level by level over `job_dependencies`, every
// dependent reachable, each charged to the root of the job that reached it
// first. A level is one statement (SQLite: one per 450 ids), so a pass of 500
// roots without dependents costs one round trip instead of 500. The backends
// then cancel the Pending ones.
//
// `Conn` is a backend connection: query(Statement) yields rows with a text
// reader, as Result. Runs on the caller's connection and thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"

namespace orvane::storage::sql_common {

inline constexpr std::string_view kReasonFailed = kReasonDependencyFailed;
inline constexpr std::string_view kReasonCancelled = kReasonDependencyCancelled;

struct CascadeRoot {
  std::string id;
  std::string_view reason;  // one of the two reasons above
};

struct DependentWalk {
  std::vector<std::string> found;                   // in walk order, the roots left out
  std::unordered_map<std::string, size_t> root_of;  // id (roots too) -> index of its root
};

template <class Conn>
Result<DependentWalk> walk_dependents(Conn& conn, Dialect d, const std::vector<CascadeRoot>& roots) {
  DependentWalk out;
  std::vector<std::string> level;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (out.root_of.emplace(roots[i].id, i).second) level.push_back(roots[i].id);
  }
  // Every id is met once, so a cycle or a diamond ends the walk.
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const Statement& st : dependent_edges_of_jobs_chunks(d, level)) {
      auto edges = conn.query(st);
      ORVANE_TRY(edges);
      for (const auto& row : *edges) {
        std::string id = row.text(0);
        const auto from = out.root_of.find(row.text(1));
        if (from == out.root_of.end()) continue;  // the statement names only this level's ids
        if (!out.root_of.emplace(id, from->second).second) continue;
        out.found.push_back(id);
        next.push_back(std::move(id));
      }
    }
    level = std::move(next);
  }
  return out;
}

}  // namespace orvane::storage::sql_common
