// The key layout as stored: every builder against the key an existing store
// holds, so a refactor of the builders cannot move a family's data.
#include "core/storage/redis_backend/keys.hpp"

#include <gtest/gtest.h>

namespace orvane::storage::testing {
namespace {

namespace rb = redis_backend;

// Builds every key in this process and compares strings, so no server is needed. Besides the
// names, the rows fix numbers: status keys carry 0 for Pending, 1 for Running and 5 for Cancelled,
// so renumbering one of these fails here instead of leaving its stored index behind under the old
// number.
TEST(KeyLayout, EveryFamilyKeepsTheKeysAStoreAlreadyHolds) {
  // The prefix brings its own trailing colon and the builders add none: "p:" with job "j" gives
  // p:job:j, while a bare "p" would run into the family name.
  const std::string p = "p:";
  // No namespace is written as a lone "-", as in p:jobs:by_ns:-. A named one starts with its
  // length, so the two forms cannot meet in one index.
  const std::optional<std::string> none;
  // A namespace is stored as its length, a colon and its text, so "acme" becomes 4:acme. The
  // length tells where the name ends, which keeps a colon inside a name from passing for a
  // separator. An empty string is still a value: in the audit target row it gives 0:, and with the
  // type 3:job and the id the key ends in 0::3:job:j.
  const std::optional<std::string> acme = "acme";
  // Each pair holds the built key first and the expected one second. Rows that append a suffix to
  // a prefix builder compare it with the full builder instead of a literal, so the two cannot
  // drift apart. Ids go in unescaped, as the node "n:1" shows, and a breaker called "all" stays
  // clear of the set of breakers because cb and cbs are different families.
  const std::pair<std::string, std::string> cases[] = {
      {rb::job_key(p, "j"), "p:job:j"},
      {rb::job_key_prefix(p), "p:job:"},
      {rb::job_dependents_key(p, "j"), "p:job:j:dependents"},
      {rb::job_depends_on_key(p, "j"), "p:job:j:depends_on"},
      {rb::status_key(p, JobStatus::Pending), "p:jobs:status:0"},
      {rb::status_key(p, JobStatus::Running), "p:jobs:status:1"},
      {rb::jobs_all_key(p), "p:jobs:all"},
      {rb::cancel_requested_key(p), "p:jobs:cancel_requested"},
      {rb::jobs_by_queue_key(p, "q"), "p:jobs:by_queue:q"},
      {rb::jobs_by_task_key(p, "t"), "p:jobs:by_task:t"},
      {rb::by_ns_key(p, none), "p:jobs:by_ns:-"},
      {rb::by_ns_key(p, acme), "p:jobs:by_ns:4:acme"},
      {rb::pending_key(p, "q"), "p:queue:q:pending"},
      {rb::unique_key(p, acme, "u"), "p:jobs:unique:4:acme:u"},
      {rb::debounce_key(p, none, "d"), "p:jobs:debounce:-:d"},
      {rb::debounce_prefix(p, acme) + "d", rb::debounce_key(p, acme, "d")},
      {rb::unique_prefix(p, none) + "u", rb::unique_key(p, none, "u")},
      {rb::jobs_by_task_prefix(p) + "t", rb::jobs_by_task_key(p, "t")},
      {rb::jobs_by_queue_prefix(p) + "q", rb::jobs_by_queue_key(p, "q")},
      {rb::archived_by_queue_prefix(p) + "q", rb::archived_by_queue_key(p, "q")},
      {rb::job_steps_key(p, "j"), "p:job_steps:j"},
      {rb::job_errors_key(p, "j"), "p:job_errors:j"},
      {rb::job_errors_by_ns_key(p, acme), "p:job_errors_by_ns:4:acme"},
      {rb::exec_claim_key(p, "j"), "p:exec_claim:j"},
      {rb::exec_claims_by_time_key(p), "p:exec_claims:by_time"},
      {rb::claim_settle_key(p, "j"), "p:claim_settle:j"},
      {rb::archived_key(p, "j"), "p:archived:j"},
      {rb::archived_all_key(p), "p:archived:all"},
      {rb::archived_expiry_key(p), "p:archived:expiry"},
      {rb::archived_status_key(p, JobStatus::Cancelled), "p:archived:status:5"},
      {rb::archived_by_queue_key(p, "q"), "p:archived:by_queue:q"},
      {rb::archived_by_ns_key(p, none), "p:archived:by_ns:-"},
      {rb::ns_backfilled_key(p, rb::IndexedFamily::Jobs), "p:jobs:by_ns:backfilled"},
      {rb::ns_backfill_cursor_key(p, rb::IndexedFamily::DeadLetters), "p:dlq:by_ns:cursor"},
      {rb::ns_backfilled_key(p, rb::IndexedFamily::Archived), "p:archived:by_ns:backfilled"},
      {rb::dlq_key(p, "d"), "p:dlq:d"},
      {rb::dlq_all_key(p), "p:dlq:all"},
      {rb::dlq_by_ns_key(p, acme), "p:dlq:by_ns:4:acme"},
      {rb::metric_key(p, "m"), "p:metric:m"},
      {rb::metrics_all_key(p), "p:metrics:all"},
      {rb::metrics_by_task_key(p, "t"), "p:metrics:by_task:t"},
      {rb::breaker_key(p, "all"), "p:cb:all"},
      {rb::breakers_key(p), "p:cbs:all"},
      {rb::worker_key(p, "w"), "p:worker:w"},
      {rb::workers_all_key(p), "p:workers:all"},
      {rb::settings_key(p), "p:dashboard:settings"},
      {rb::rate_limit_key(p, "r"), "p:rate_limit:r"},
      {rb::lock_key(p, "l"), "p:lock:l"},
      {rb::lock_pattern(p), "p:lock:*"},
      {rb::replay_key(p, "r"), "p:replay:r"},
      {rb::replay_by_original_key(p, "j"), "p:replay:by_original:j"},
      {rb::log_key(p, "l"), "p:log:l"},
      {rb::logs_all_key(p), "p:logs:all"},
      {rb::logs_by_job_key(p, "j"), "p:logs:by_job:j"},
      {rb::paused_queues_key(p, none), "p:queues:paused"},
      {rb::paused_queues_key(p, acme), "p:queues:paused:4:acme"},
      {rb::periodic_key(p, acme, "n"), "p:periodic:4:acme:n"},
      {rb::periodic_due_key(p), "p:periodic:due"},
      {rb::topics_key(p), "p:topics"},
      {rb::topic_stream_key(p, "t"), "p:topic:t"},
      {rb::sub_key(p, "t", "s"), "p:sub:t:s"},
      {rb::sub_pending_key(p, "t", "s"), "p:sub:t:s:pending"},
      {rb::sub_running_key(p, "t", "s"), "p:sub:t:s:running"},
      {rb::sub_dead_key(p, "t", "s"), "p:sub:t:s:dead"},
      {rb::deliveries_key(p, "t", "s"), "p:pmdeliv:t:s"},
      {rb::subs_all_key(p), "p:subs:all"},
      {rb::subs_by_topic_key(p, "t"), "p:subs:by_topic:t"},
      {rb::subs_by_owner_key(p, "o"), "p:subs:by_owner:o"},
      {rb::audit_record_key(p, "a"), "p:audit:rec:a"},
      {rb::audit_all_key(p, "acme"), "p:audit:all:4:acme"},
      {rb::audit_target_key(p, "", "job", "j"), "p:audit:target:0::3:job:j"},
      {rb::notify_channel(p, none, "q"), "p:notify:-:q"},
      {rb::wf_definition_by_name_key(p, "n"), "p:wf:def:by_name:n"},
      {rb::wf_runs_all_key(p), "p:wf:runs:all"},
      {rb::wf_runs_by_state_prefix(p) + "running", rb::wf_runs_by_state_key(p, "running")},
      {rb::wf_runs_by_definition_key(p, "d"), "p:wf:runs:by_def:d"},
      {rb::wf_node_key(p, "r", "n:1"), "p:wf:node:r:n:1"},
      {rb::wf_run_nodes_key(p, "r"), "p:wf:run_nodes:r"},
  };
  // EXPECT rather than ASSERT, so one run reports every row that moved. A mismatch means data
  // already stored under the expected key would no longer be found, so editing the literal to
  // match is only right together with a move of that data.
  for (const auto& [built, stored] : cases) EXPECT_EQ(built, stored);
}

}  // namespace
}  // namespace orvane::storage::testing
