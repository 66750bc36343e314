/*
 * Turns a prefix and a few parts into the strings that address Redis, with no connection and no
 * state, so builders may be called in any order. The single-key builders pass their literal words
 * and arguments to one joining helper, after namespaces, status numbers and index families have
 * been turned into text. The list builders near the end do the same for a whole vector of ids. The
 * literals and their order are the storage layout itself: changing one makes entries written under
 * the old name unreachable.
 */
#include "core/storage/redis_backend/keys.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace orvane::storage::redis_backend {
namespace {

using SV = std::string_view;
using Ns = std::optional<std::string>;

// The prefix, the first part, then ":" and each further part.
std::string join(SV prefix, std::initializer_list<SV> parts) {
  // No separator goes between the prefix and the first part: "app:" with {"job", "7"} gives
  // "app:job:7", while "app" would give "appjob:7".
  std::string out(prefix);
  bool first = true;
  for (SV p : parts) {
    // A flag decides this, not the content, so an empty part still gets its colon. The prefix
    // builders rely on that: {"job", ""} ends as "job:".
    if (!first) out += ':';
    out.append(p);
    first = false;
  }
  return out;
}

// Passed to join as a temporary, which lives until the whole call expression ends, so the view of
// it stays valid while the key is built.
std::string number_of(JobStatus s) { return std::to_string(job_status_number(s)); }

SV family_name(IndexedFamily f) {
  switch (f) {
    case IndexedFamily::Archived:
      return "archived";
    case IndexedFamily::DeadLetters:
      return "dlq";
    // Jobs leaves the switch for the final return, which also gives the function a value on every
    // path. An enumerator added without a case would share the "jobs" keys.
    case IndexedFamily::Jobs:
      break;
  }
  return "jobs";
}

// Result i belongs to ids[i]: duplicates are kept and an empty list gives an empty vector, so
// replies can be matched to ids by position.
std::vector<std::string> each(SV prefix, SV family, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(join(prefix, {family, id}));
  return out;
}

}  // namespace

std::string namespace_segment(const Ns& ns) {
  // An absent namespace and an empty one differ: the first gives "-", the second "0:". A namespace
  // really named "-" gives "1:-".
  if (!ns) return "-";
  // The length shows where the name ends, even if it contains colons. Namespace "a" with name
  // "b:c" gives "1:a:b:c", namespace "a:b" with name "c" gives "3:a:b:c". The size counts bytes,
  // not characters.
  return fmt::format("{}:{}", ns->size(), *ns);
}

std::string job_key(SV p, SV id) { return join(p, {"job", id}); }
// The dependents and depends_on keys start with this text too, so a match on it alone does not
// single out job documents.
std::string job_key_prefix(SV p) { return join(p, {"job", ""}); }
std::string job_dependents_key(SV p, SV id) { return join(p, {"job", id, "dependents"}); }
// Built from job_key and the shared suffix, so a script that appends the suffix to a job key
// reaches the same string.
std::string job_depends_on_key(SV p, SV id) { return job_key(p, id).append(depends_on_suffix()); }
SV depends_on_suffix() { return ":depends_on"; }
std::string status_key(SV p, JobStatus s) { return join(p, {"jobs", "status", number_of(s)}); }
// The plural "jobs" keeps the indexes apart from the documents: a job with id "all" lives at
// job:all, not here.
std::string jobs_all_key(SV p) { return join(p, {"jobs", "all"}); }
std::string cancel_requested_key(SV p) { return join(p, {"jobs", "cancel_requested"}); }
std::string jobs_by_queue_key(SV p, SV queue) { return join(p, {"jobs", "by_queue", queue}); }
std::string jobs_by_queue_prefix(SV p) { return join(p, {"jobs", "by_queue", ""}); }
std::string jobs_by_task_key(SV p, SV task) { return join(p, {"jobs", "by_task", task}); }
std::string jobs_by_task_prefix(SV p) { return join(p, {"jobs", "by_task", ""}); }
std::string by_ns_key(SV p, const Ns& ns) { return join(p, {"jobs", "by_ns", namespace_segment(ns)}); }
std::string pending_key(SV p, SV queue) { return join(p, {"queue", queue, "pending"}); }
std::string unique_key(SV p, const Ns& ns, SV unique) {
  return join(p, {"jobs", "unique", namespace_segment(ns), unique});
}
// Must stay in step with unique_key: for "acme" this ends in "jobs:unique:4:acme:", and appending
// "nightly" gives exactly the key built there.
std::string unique_prefix(SV p, const Ns& ns) { return join(p, {"jobs", "unique", namespace_segment(ns), ""}); }
std::string debounce_key(SV p, const Ns& ns, SV debounce) {
  return join(p, {"jobs", "debounce", namespace_segment(ns), debounce});
}
std::string debounce_prefix(SV p, const Ns& ns) { return join(p, {"jobs", "debounce", namespace_segment(ns), ""}); }
std::string job_steps_key(SV p, SV id) { return join(p, {"job_steps", id}); }
std::string job_errors_key(SV p, SV id) { return join(p, {"job_errors", id}); }
std::string job_errors_prefix(SV p) { return join(p, {"job_errors", ""}); }
// The index has its own first word, so job_errors_prefix does not cover it and no job id can
// produce its name.
std::string job_errors_by_ns_key(SV p, const Ns& ns) { return join(p, {"job_errors_by_ns", namespace_segment(ns)}); }

std::string exec_claim_key(SV p, SV id) { return join(p, {"exec_claim", id}); }
std::string exec_claim_prefix(SV p) { return join(p, {"exec_claim", ""}); }
std::string exec_claims_by_time_key(SV p) { return join(p, {"exec_claims", "by_time"}); }
std::string claim_settle_key(SV p, SV id) { return join(p, {"claim_settle", id}); }
std::string claim_settle_prefix(SV p) { return join(p, {"claim_settle", ""}); }

std::string archived_key(SV p, SV id) { return join(p, {"archived", id}); }
// Unlike the live jobs, the archive keeps documents and indexes under one word, so this prefix
// also begins keys such as archived:all.
std::string archived_key_prefix(SV p) { return join(p, {"archived", ""}); }
std::string archived_all_key(SV p) { return join(p, {"archived", "all"}); }
std::string archived_expiry_key(SV p) { return join(p, {"archived", "expiry"}); }
std::string archived_status_key(SV p, JobStatus s) { return join(p, {"archived", "status", number_of(s)}); }
std::string archived_by_queue_key(SV p, SV queue) { return join(p, {"archived", "by_queue", queue}); }
std::string archived_by_queue_prefix(SV p) { return join(p, {"archived", "by_queue", ""}); }
std::string archived_by_ns_key(SV p, const Ns& ns) { return join(p, {"archived", "by_ns", namespace_segment(ns)}); }
std::string archived_by_created_key(SV p, JobStatus s) { return join(p, {"archived", "by_created", number_of(s)}); }
std::string listing_order_backfilled_key(SV p) { return join(p, {"jobs", "listing_order", "backfilled"}); }
std::string listing_order_mixed_key(SV p) { return join(p, {"jobs", "listing_order", "mixed"}); }
std::string listing_order_checked_key(SV p) { return join(p, {"jobs", "listing_order", "checked"}); }

// Shares the by_ns level with the namespace indexes without clashing: a segment is "-" or starts
// with a digit, so it can never read "cursor" or "backfilled".
std::string ns_backfill_cursor_key(SV p, IndexedFamily f) { return join(p, {family_name(f), "by_ns", "cursor"}); }
std::string ns_backfilled_key(SV p, IndexedFamily f) { return join(p, {family_name(f), "by_ns", "backfilled"}); }

std::string dlq_key(SV p, SV id) { return join(p, {"dlq", id}); }
std::string dlq_all_key(SV p) { return join(p, {"dlq", "all"}); }
std::string dlq_by_ns_key(SV p, const Ns& ns) { return join(p, {"dlq", "by_ns", namespace_segment(ns)}); }

std::string metric_key(SV p, SV id) { return join(p, {"metric", id}); }
std::string metrics_all_key(SV p) { return join(p, {"metrics", "all"}); }
std::string metrics_by_task_key(SV p, SV task) { return join(p, {"metrics", "by_task", task}); }
std::string breaker_key(SV p, SV task) { return join(p, {"cb", task}); }
std::string breakers_key(SV p) { return join(p, {"cbs", "all"}); }
std::string worker_key(SV p, SV id) { return join(p, {"worker", id}); }
std::string workers_all_key(SV p) { return join(p, {"workers", "all"}); }
std::string settings_key(SV p) { return join(p, {"dashboard", "settings"}); }
std::string rate_limit_key(SV p, SV name) { return join(p, {"rate_limit", name}); }
std::string lock_key(SV p, SV name) { return join(p, {"lock", name}); }
// The star also spans colons, so a lock named "a:b" is matched. This text is for commands that
// take patterns, not for addressing one key.
std::string lock_pattern(SV p) { return join(p, {"lock", "*"}); }
std::string replay_key(SV p, SV id) { return join(p, {"replay", id}); }
std::string replay_by_original_key(SV p, SV original) { return join(p, {"replay", "by_original", original}); }
std::string log_key(SV p, SV id) { return join(p, {"log", id}); }
std::string logs_all_key(SV p) { return join(p, {"logs", "all"}); }
std::string logs_by_job_key(SV p, SV job_id) { return join(p, {"logs", "by_job", job_id}); }
std::string paused_queues_key(SV p, const Ns& ns) {
  // The global set has no segment at all, where other builders would write "-". Dropping this
  // branch would look for it at queues:paused:- instead.
  if (!ns) return join(p, {"queues", "paused"});
  return join(p, {"queues", "paused", namespace_segment(ns)});
}

// The segment's first character is "-" or a digit, so no task can land on periodic:due.
std::string periodic_key(SV p, const Ns& ns, SV name) { return join(p, {"periodic", namespace_segment(ns), name}); }
std::string periodic_key_prefix(SV p) { return join(p, {"periodic", ""}); }
std::string periodic_due_key(SV p) { return join(p, {"periodic", "due"}); }

std::string topics_key(SV p) { return join(p, {"topics"}); }
std::string topic_stream_key(SV p, SV topic) { return join(p, {"topic", topic}); }
std::string sub_key(SV p, SV topic, SV sub) { return join(p, {"sub", topic, sub}); }
std::string sub_pending_key(SV p, SV topic, SV sub) { return join(p, {"sub", topic, sub, "pending"}); }
std::string sub_running_key(SV p, SV topic, SV sub) { return join(p, {"sub", topic, sub, "running"}); }
std::string sub_dead_key(SV p, SV topic, SV sub) { return join(p, {"sub", topic, sub, "dead"}); }
std::string deliveries_key(SV p, SV topic, SV sub) { return join(p, {"pmdeliv", topic, sub}); }
std::string subs_all_key(SV p) { return join(p, {"subs", "all"}); }
std::string subs_by_topic_key(SV p, SV topic) { return join(p, {"subs", "by_topic", topic}); }
std::string subs_by_owner_key(SV p, SV owner) { return join(p, {"subs", "by_owner", owner}); }

namespace {
// The string always becomes a present optional, so "" gives "0:" here and never "-". Audit keys
// without a namespace therefore differ in form from those of the other families.
std::string audit_seg(SV ns) { return namespace_segment(std::string(ns)); }
}  // namespace

std::string audit_record_key(SV p, SV id) { return join(p, {"audit", "rec", id}); }
std::string audit_all_key(SV p, SV ns) { return join(p, {"audit", "all", audit_seg(ns)}); }
std::string audit_read_key(SV p, SV ns) { return join(p, {"audit", "read", audit_seg(ns)}); }
std::string audit_token_key(SV p, SV ns, SV token) { return join(p, {"audit", "token", audit_seg(ns), token}); }
// The kind is length-prefixed like a namespace because free text follows it: kind "a" with target
// "b:c" gives "1:a:b:c", kind "a:b" with target "c" gives "3:a:b:c".
std::string audit_target_key(SV p, SV ns, SV kind, SV target) {
  return join(p, {"audit", "target", audit_seg(ns), audit_seg(kind), target});
}

// The listener subscribes to exactly this name, so a publisher has to build it from the same
// prefix, namespace and queue. Redis channels are not divided by database number; only the prefix
// separates stores on one server.
std::string notify_channel(SV p, const Ns& ns, SV queue) { return join(p, {"notify", namespace_segment(ns), queue}); }

std::string wf_definition_key(SV p, SV id) { return join(p, {"wf", "def", id}); }
std::string wf_definition_by_name_key(SV p, SV name) { return join(p, {"wf", "def", "by_name", name}); }
std::string wf_run_key(SV p, SV id) { return join(p, {"wf", "run", id}); }
// "runs" holds the indexes and "run" the documents, so a run with id "all" does not meet this key.
std::string wf_runs_all_key(SV p) { return join(p, {"wf", "runs", "all"}); }
std::string wf_runs_by_state_key(SV p, SV state) { return join(p, {"wf", "runs", "by_state", state}); }
std::string wf_runs_by_state_prefix(SV p) { return join(p, {"wf", "runs", "by_state", ""}); }
std::string wf_runs_by_definition_key(SV p, SV id) { return join(p, {"wf", "runs", "by_def", id}); }
std::string wf_runs_by_name_key(SV p, SV name) { return join(p, {"wf", "runs", "by_name", name}); }
std::string wf_children_key(SV p, SV parent) { return join(p, {"wf", "children", parent}); }
std::string wf_node_key(SV p, SV run_id, SV node) { return join(p, {"wf", "node", run_id, node}); }
std::string wf_run_nodes_key(SV p, SV run_id) { return join(p, {"wf", "run_nodes", run_id}); }

// The family word repeats the one in job_key, and both must change together: id "7" has to give
// job:7 from either. The same holds for the two list builders below.
std::vector<std::string> job_keys(SV p, const std::vector<std::string>& ids) { return each(p, "job", ids); }
std::vector<std::string> exec_claim_keys(SV p, const std::vector<std::string>& ids) {
  return each(p, "exec_claim", ids);
}
std::vector<std::string> claim_settle_keys(SV p, const std::vector<std::string>& ids) {
  return each(p, "claim_settle", ids);
}

}  // namespace orvane::storage::redis_backend
