// A job built from its enqueue input, with the dependency ids the input
// named (Job keeps only whether it has any). Pure values; thread-safe as
// any value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage::sql_common {

struct BuiltJob {
  Job job;
  std::vector<std::string> deps;
};

inline BuiltJob build_job(NewJob input) {
  std::vector<std::string> deps = input.depends_on;
  return BuiltJob{Job::create(std::move(input)), std::move(deps)};
}

}  // namespace orvane::storage::sql_common
