// The job most storage tests start from: due now, three retries, a one-second
// timeout and the payload 1 2 3. Shared by the conformance suite and the
// backends' own tests.
#pragma once

#include <string>
#include <utility>

#include "core/records/clock.hpp"
#include "core/records/job.hpp"

namespace orvane::storage::testing {

inline NewJob sample_job(std::string queue = "default", std::string task = "task") {
  NewJob j;
  j.queue = std::move(queue);
  j.task_name = std::move(task);
  j.payload = {1, 2, 3};
  j.scheduled_at = now_ms();
  j.max_retries = 3;
  j.timeout_ms = 1000;
  return j;
}

}  // namespace orvane::storage::testing
