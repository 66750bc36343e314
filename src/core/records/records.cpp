// JSON document forms of the operational records. Pure functions.
#include "core/records/records.hpp"

#include <fmt/format.h>

namespace orvane {
namespace {

// Parses `text` and runs `read` over the record's fields; no partial record
// escapes on error.
template <class R, size_t N, class F>
json::Expected<R> read_record(std::string_view text, std::string_view name, const std::string_view (&names)[N],
                              F&& read) {
  // The order is parse, read, finish. The read callbacks return nothing, so a problem with a field
  // can only come out through finish(); returning r without that call would pass off a half-filled
  // record as a good one.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Starts from R's member initialisers, so a member that the callback leaves alone keeps its
  // default, such as attempt 0 in a JobError.
  R r;
  json::Fields f(doc->root(), name, names);
  read(f, r);
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return r;
}

// A name's position is the index that from_json passes for it, so index 2 here is "attempt".
// Inserting or moving a name shifts the indexes after it, and the matching reader must change in
// the same edit. The same holds for each table below.
constexpr std::string_view kJobErrorFields[] = {"id", "job_id", "attempt", "error", "failed_at"};
constexpr std::string_view kAuditFields[] = {"id",       "namespace", "at_ms",     "principal_kind",
                                             "token_id", "principal", "operation", "target_kind",
                                             "target",   "outcome",   "access"};
constexpr std::string_view kBreakerFields[] = {"task_name",
                                               "state",
                                               "failure_count",
                                               "last_failure_at",
                                               "opened_at",
                                               "half_open_at",
                                               "threshold",
                                               "window_ms",
                                               "cooldown_ms",
                                               "half_open_max_probes",
                                               "half_open_success_rate",
                                               "half_open_probe_count",
                                               "half_open_success_count",
                                               "half_open_failure_count"};
// Here job_id is index 1 and task_name index 2, while kMetricFields has them the other way round.
// Both are strings, so indexes copied from one reader to the other would compile and swap the two
// values.
constexpr std::string_view kLogFields[] = {"id",      "job_id", "task_name", "level",
                                           "message", "extra",  "logged_at", "namespace"};
constexpr std::string_view kMetricFields[] = {"id",           "task_name", "job_id",      "wall_time_ns",
                                              "memory_bytes", "succeeded", "recorded_at", "namespace"};
constexpr std::string_view kReplayFields[] = {"id",
                                              "original_job_id",
                                              "replay_job_id",
                                              "replayed_at",
                                              "original_result",
                                              "replay_result",
                                              "original_error",
                                              "replay_error"};
constexpr std::string_view kSubFields[] = {
    "topic",      "subscription_name", "task_name",   "queue",      "active", "durable", "owner_worker_id",
    "created_at", "priority",          "max_retries", "timeout_ms", "mode",   "cursor"};

}  // namespace

// --- JobError

std::string JobError::to_json() const {
  std::string out;
  // The writer is a temporary bound to out and is destroyed at the end of this statement, so out
  // is returned only after the whole chain has run. The keys are spelled out here as well as in
  // kJobErrorFields; renaming one in a single place would leave to_json and from_json disagreeing
  // about the document.
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("job_id", job_id)
      .field("attempt", attempt)
      .field("error", error)
      .field("failed_at", failed_at)
      .end_object();
  return out;
}

json::Expected<JobError> JobError::from_json(std::string_view text) {
  // The array reference lets the compiler deduce the field count, so only the record type is
  // named. The string "struct JobError" is the name used in shape errors, not a key of the
  // document.
  return read_record<JobError>(text, "struct JobError", kJobErrorFields, [](json::Fields& f, JobError& r) {
    f.req(0, r.id).req(1, r.job_id).req(2, r.attempt).req(3, r.error);
    f.req(4, r.failed_at);
  });
}

// --- AuditRecord

std::string AuditRecord::to_json() const {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("namespace", namespace_)
      .field("at_ms", at_ms)
      .field("principal_kind", principal_kind)
      .field("token_id", token_id)
      .field("principal", principal)
      .field("operation", operation)
      .field("target_kind", target_kind)
      .field("target", target)
      .field("outcome", outcome)
      .field("access", access)
      .end_object();
  return out;
}

json::Expected<AuditRecord> AuditRecord::from_json(std::string_view text) {
  return read_record<AuditRecord>(text, "struct AuditRecord", kAuditFields, [](json::Fields& f, AuditRecord& r) {
    f.req(0, r.id).req(1, r.namespace_).req(2, r.at_ms);
    // The fallback repeats the member initialiser in records.hpp, as does "write" for access
    // below. If one is changed alone, a record built in code and one read from a document without
    // the key would differ.
    f.dflt(3, r.principal_kind, "token");
    f.req(4, r.token_id).req(5, r.principal).req(6, r.operation);
    // Each member read with opt is a std::optional, so a missing target stays distinct from an
    // empty string.
    f.opt(7, r.target_kind).opt(8, r.target).req(9, r.outcome);
    f.dflt(10, r.access, "write");
  });
}

// --- CircuitBreakerState

std::string_view circuit_state_word(int32_t state) {
  // State 0 has no case of its own: it shares the default with unknown values, so both 0 and 7
  // give "closed". A new state needs a case here, or it will show as closed.
  switch (state) {
    case 1:
      return "open";
    case 2:
      return "half_open";
    default:
      return "closed";
  }
}

std::string CircuitBreakerState::to_json() const {
  std::string out;
  // The state goes out as its number, not as the word from circuit_state_word, because from_json
  // reads it back into an int32_t. An open breaker is therefore written with state 1.
  json::Writer(out)
      .begin_object()
      .field("task_name", task_name)
      .field("state", state)
      .field("failure_count", failure_count)
      .field("last_failure_at", last_failure_at)
      .field("opened_at", opened_at)
      .field("half_open_at", half_open_at)
      .field("threshold", threshold)
      .field("window_ms", window_ms)
      .field("cooldown_ms", cooldown_ms)
      .field("half_open_max_probes", half_open_max_probes)
      .field("half_open_success_rate", half_open_success_rate)
      .field("half_open_probe_count", half_open_probe_count)
      .field("half_open_success_count", half_open_success_count)
      .field("half_open_failure_count", half_open_failure_count)
      .end_object();
  return out;
}

json::Expected<CircuitBreakerState> CircuitBreakerState::from_json(std::string_view text) {
  return read_record<CircuitBreakerState>(
      text, "struct CircuitBreakerState", kBreakerFields, [](json::Fields& f, CircuitBreakerState& r) {
        // The number is stored as read, with no check here that it lies in 0 to 2.
        f.req(0, r.task_name).req(1, r.state).req(2, r.failure_count);
        // The three instants are optional because a breaker may never have failed or opened; 0
        // would be a real time in milliseconds.
        f.opt(3, r.last_failure_at).opt(4, r.opened_at).opt(5, r.half_open_at);
        f.req(6, r.threshold).req(7, r.window_ms).req(8, r.cooldown_ms);
        // The half-open settings and counters from index 9 on have fallbacks, unlike the required
        // threshold and windows before them. The values 5 and 0.8 must stay equal to the member
        // initialisers, and the zeros start a breaker with no probes counted.
        f.dflt(9, r.half_open_max_probes, 5).dflt(10, r.half_open_success_rate, 0.8);
        f.dflt(11, r.half_open_probe_count, 0).dflt(12, r.half_open_success_count, 0);
        f.dflt(13, r.half_open_failure_count, 0);
      });
}

// --- LogEntry

std::string LogEntry::to_json() const {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("job_id", job_id)
      .field("task_name", task_name)
      .field("level", level)
      .field("message", message)
      .field("extra", extra)
      .field("logged_at", logged_at)
      .field("namespace", namespace_)
      .end_object();
  return out;
}

json::Expected<LogEntry> LogEntry::from_json(std::string_view text) {
  return read_record<LogEntry>(text, "struct LogEntry", kLogFields, [](json::Fields& f, LogEntry& r) {
    f.req(0, r.id).req(1, r.job_id).req(2, r.task_name);
    // Index 5, extra, is the first optional field here; level and message before it are required,
    // so a line without text must still carry an empty message.
    f.req(3, r.level).req(4, r.message).opt(5, r.extra);
    f.req(6, r.logged_at).opt(7, r.namespace_);
  });
}

// --- MetricEntry

std::string MetricEntry::to_json() const {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("task_name", task_name)
      .field("job_id", job_id)
      .field("wall_time_ns", wall_time_ns)
      .field("memory_bytes", memory_bytes)
      .field("succeeded", succeeded)
      .field("recorded_at", recorded_at)
      .field("namespace", namespace_)
      .end_object();
  return out;
}

json::Expected<MetricEntry> MetricEntry::from_json(std::string_view text) {
  return read_record<MetricEntry>(text, "struct MetricEntry", kMetricFields, [](json::Fields& f, MetricEntry& r) {
    // The task name comes before the job id in this record, the reverse of LogEntry, and the
    // indexes follow kMetricFields.
    f.req(0, r.id).req(1, r.task_name).req(2, r.job_id);
    f.req(3, r.wall_time_ns).req(4, r.memory_bytes);
    f.req(5, r.succeeded).req(6, r.recorded_at);
    f.opt(7, r.namespace_);
  });
}

// --- ReplayHistoryEntry

std::string ReplayHistoryEntry::to_json() const {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("original_job_id", original_job_id)
      .field("replay_job_id", replay_job_id)
      .field("replayed_at", replayed_at)
      .field("original_result", original_result)
      .field("replay_result", replay_result)
      .field("original_error", original_error)
      .field("replay_error", replay_error)
      .end_object();
  return out;
}

json::Expected<ReplayHistoryEntry> ReplayHistoryEntry::from_json(std::string_view text) {
  return read_record<ReplayHistoryEntry>(
      text, "struct ReplayHistoryEntry", kReplayFields, [](json::Fields& f, ReplayHistoryEntry& r) {
        f.req(0, r.id).req(1, r.original_job_id).req(2, r.replay_job_id).req(3, r.replayed_at);
        // Originals and replays alternate: 4 and 5 are the two results as bytes, 6 and 7 the two
        // errors as text. Swapping the indexes within a pair would still compile and would
        // silently attribute one run's outcome to the other.
        f.opt(4, r.original_result).opt(5, r.replay_result);
        f.opt(6, r.original_error).opt(7, r.replay_error);
      });
}

// --- TopicMode and SubEntry

std::string_view topic_mode_text(TopicMode m) { return m == TopicMode::Log ? "log" : "fanout"; }

// For display only: parse_topic_mode compares case and all, so "Log" from here is refused there.
// Text that must be read back comes from topic_mode_text.
std::string_view topic_mode_name(TopicMode m) { return m == TopicMode::Log ? "Log" : "Fanout"; }

std::expected<TopicMode, std::string> parse_topic_mode(std::string_view text) {
  // These two words must match what topic_mode_text returns, so that a stored mode reads back as
  // the same value. A new mode needs both functions changed, since topic_mode_text gives "fanout"
  // for whatever is not Log.
  if (text == "fanout") return TopicMode::Fanout;
  if (text == "log") return TopicMode::Log;
  return std::unexpected(fmt::format("unknown subscription mode '{}' (expected 'fanout' or 'log')", text));
}

std::string SubEntry::to_json() const {
  std::string out;
  // The mode is written as the string the record holds, without passing through TopicMode.
  json::Writer(out)
      .begin_object()
      .field("topic", topic)
      .field("subscription_name", subscription_name)
      .field("task_name", task_name)
      .field("queue", queue)
      .field("active", active)
      .field("durable", durable)
      .field("owner_worker_id", owner_worker_id)
      .field("created_at", created_at)
      .field("priority", priority)
      .field("max_retries", max_retries)
      .field("timeout_ms", timeout_ms)
      .field("mode", mode)
      .field("cursor", cursor)
      .end_object();
  return out;
}

json::Expected<SubEntry> SubEntry::from_json(std::string_view text) {
  return read_record<SubEntry>(text, "struct SubEntry", kSubFields, [](json::Fields& f, SubEntry& r) {
    f.req(0, r.topic).req(1, r.subscription_name).req(2, r.task_name);
    f.req(3, r.queue).req(4, r.active).req(5, r.durable);
    f.opt(6, r.owner_worker_id).req(7, r.created_at);
    f.opt(8, r.priority).opt(9, r.max_retries).opt(10, r.timeout_ms);
    // The mode is kept as text and not checked against TopicMode here, so an unknown word survives
    // reading; code that needs the enum has to call parse_topic_mode and handle its error.
    f.dflt(11, r.mode, "fanout").opt(12, r.cursor);
  });
}

}  // namespace orvane
