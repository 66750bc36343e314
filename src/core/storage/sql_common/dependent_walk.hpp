// The first half of the dependents cascade, written once for both SQL
// backends: from each root, breadth first over `job_dependencies`, every
// dependent reachable, each charged to the first root that reaches it. The
// backends then cancel the Pending ones in a transaction of their own.
//
// `Conn` is a backend connection: query(Statement) yields rows with a text
// reader, as Result. Runs on the caller's connection and thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  std::vector<std::string> found;                   // in walk order
  std::unordered_map<std::string, size_t> root_of;  // dependent id -> index of its root
};

template <class Conn>
Result<DependentWalk> walk_dependents(Conn& conn, Dialect d, const std::vector<CascadeRoot>& roots) {
  DependentWalk out;
  std::unordered_set<std::string> seen;
  for (const CascadeRoot& r : roots) seen.insert(r.id);
  for (size_t ri = 0; ri < roots.size(); ++ri) {
    std::vector<std::string> work{roots[ri].id};
    for (size_t i = 0; i < work.size(); ++i) {
      auto next = conn.query(dependent_ids_of_job(d, work[i]));
      ORVANE_TRY(next);
      for (const auto& row : *next) {
        std::string id = row.text(0);
        if (!seen.insert(id).second) continue;
        out.root_of.emplace(id, ri);
        out.found.push_back(id);
        work.push_back(std::move(id));
      }
    }
  }
  return out;
}

}  // namespace orvane::storage::sql_common
