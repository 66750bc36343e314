// PyQueue operational methods: the settings store and the contract floor,
// named locks, the worker registry listing and drain request, and the
// circuit-breaker listing. Settings and breakers are shared by every
// namespace; the lock and worker calls pass the queue's. Thread-safety: bodies run with
// the interpreter lock held throughout, storage calls included.
#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/storage.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/steps/worker_steps.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Gives Python the operational side of a queue: settings, named locks, workers, circuit breakers,
// the dashboard audit, durable steps and event sink counters. Most bodies make one storage call
// and convert its unwrapped value with the small helpers at the top, which map an absent value to
// None. The audit methods work through the queue's shared recorder instead: a start hands it a
// storage handle of its own, records are then passed to it, and a close ends it. Step and sink
// calls use objects outside plain storage, and two of them first require a current schema.
nb::object opt_str(const optional<string>& v) { return v ? nb::object(nb::str(v->c_str(), v->size())) : nb::none(); }
template <class I>
nb::object opt_int(const optional<I>& v) {
  // Tests for presence and not for the value, so a stored 0 arrives in Python as 0 and only a
  // missing number becomes None.
  return v ? nb::object(nb::int_(*v)) : nb::none();
}
// Passes the length explicitly, so text with a zero byte inside is converted whole and does not
// end at that byte.
nb::str str_of(const string& v) { return nb::str(v.c_str(), v.size()); }

// ---- Settings and the contract floor ------------------------------------------

nb::object get_setting(PyQueue& q, string key) { return opt_str(unwrap(q.storage().get_setting(key))); }

nb::object set_setting(PyQueue& q, string key, string value) {
  // Overwrites whatever is there. Two callers that each read, edit and write can lose an edit this
  // way; set_setting_if is the call for that case.
  unwrap(q.storage().set_setting(key, value));
  return nb::none();
}

nb::object set_setting_if(PyQueue& q, string key, optional<string> expected, string value) {
  // The comparison and the write are one storage call; a get_setting followed by a set_setting
  // would leave a gap for another writer. False means the value was not written, and is an
  // ordinary result rather than an error.
  return nb::bool_(unwrap(q.storage().set_setting_if(key, expected, value)));
}

nb::object delete_setting(PyQueue& q, string key) { return nb::bool_(unwrap(q.storage().delete_setting(key))); }

nb::object list_settings(PyQueue& q) {
  nb::dict out;
  // Keys and values are both text. A number kept as a setting, such as the contract floor, is
  // listed as a string.
  for (const auto& [key, value] : unwrap(q.storage().list_settings())) out[str_of(key)] = str_of(value);
  return out;
}

// Goes through contract_floor and not get_setting, so a store with no floor set still gives a
// number.
nb::object min_contract(PyQueue& q) { return nb::int_(unwrap(q.storage().contract_floor())); }

// Every failure here is a ValueError, storage errors included.
nb::object set_min_contract(PyQueue& q, uint32_t level) {
  using storage::kOldestContract;
  using storage::kStorageContract;
  // Both limits are inclusive. If this build spoke contract 5 and the oldest level were 2, then 2
  // to 5 would be accepted, while 1 and 6 would be refused before anything is written.
  if (level > kStorageContract) {
    // The error object is made only for its text, so the message reads like other configuration
    // errors while the exception type stays ValueError.
    value_error(CoreError::config(fmt::format("cannot require contract {}: this build speaks contract {}, so the "
                                              "write would lock it out of its own storage",
                                              level, kStorageContract))
                    .message());
  }
  if (level < kOldestContract) {
    value_error(CoreError::config(fmt::format("cannot require contract {}: {} is the oldest level any build speaks, "
                                              "so a lower floor admits nothing extra and only obscures the dial",
                                              level, kOldestContract))
                    .message());
  }
  // The result is examined by hand because unwrap would leave the choice of exception to the
  // error's own kind. The level is written as decimal text, since settings hold strings.
  if (auto s = q.storage().set_setting(storage::kContractFloorKey, std::to_string(level)); !s)
    value_error(s.error().message());
  return nb::none();
}

// ---- Locks --------------------------------------------------------------------

void check_ttl(int64_t ttl_ms) {
  // Zero is refused along with negative values: such a lock would already have expired when it was
  // taken.
  if (ttl_ms <= 0) value_error("ttl_ms must be positive");
}

nb::object acquire_lock(PyQueue& q, string name, string owner, int64_t ttl_ms) {
  check_ttl(ttl_ms);
  // The namespace is part of the lock's identity, so the same name in two namespaces gives two
  // independent locks. A lock that is already taken gives False at once; waiting and retrying are
  // left to the caller.
  return nb::bool_(unwrap(q.storage().acquire_lock(q.ns(), name, owner, ttl_ms)));
}

nb::object extend_lock(PyQueue& q, string name, string owner, int64_t ttl_ms) {
  // The same rule as for taking a lock, so an extension cannot be used to end one early;
  // release_lock does that.
  check_ttl(ttl_ms);
  return nb::bool_(unwrap(q.storage().extend_lock(q.ns(), name, owner, ttl_ms)));
}

nb::object release_lock(PyQueue& q, string name, string owner) {
  // The owner goes along with the name, so a holder whose lock expired and passed to someone else
  // does not release the new holder's lock.
  return nb::bool_(unwrap(q.storage().release_lock(q.ns(), name, owner)));
}

nb::object get_lock_info(PyQueue& q, string name) {
  // Expiry is not tested here. A caller who wants to know whether the lock is still live must
  // compare expires_at with the current time.
  optional<storage::LockRow> row = unwrap(q.storage().get_lock_info(q.ns(), name));
  if (!row) return nb::none();
  nb::dict d;
  d["lock_name"] = str_of(row->lock_name);
  d["owner_id"] = str_of(row->owner_id);
  d["acquired_at"] = nb::int_(row->acquired_at);
  d["expires_at"] = nb::int_(row->expires_at);
  return d;
}

// ---- Workers and breakers -------------------------------------------------------

nb::object list_workers(PyQueue& q) {
  nb::list out;
  // Every dict carries the full set of keys; details a worker did not report are None. Callers can
  // index a key without testing for it first.
  for (const storage::WorkerRecord& w : unwrap(q.storage().list_workers(q.ns()))) {
    nb::dict d;
    d["worker_id"] = str_of(w.worker_id);
    d["last_heartbeat"] = nb::int_(w.last_heartbeat);
    // Handed over as the one string the worker record holds, not split into a Python list.
    d["queues"] = str_of(w.queues);
    d["status"] = str_of(w.status);
    d["tags"] = opt_str(w.tags);
    d["resources"] = opt_str(w.resources);
    d["resource_health"] = opt_str(w.resource_health);
    d["threads"] = nb::int_(w.threads);
    d["started_at"] = opt_int(w.started_at);
    d["hostname"] = opt_str(w.hostname);
    d["pid"] = opt_int(w.pid);
    d["pool_type"] = opt_str(w.pool_type);
    d["sdk"] = opt_str(w.sdk);
    d["sdk_version"] = opt_str(w.sdk_version);
    d["registry_fingerprint"] = opt_str(w.registry_fingerprint);
    out.append(d);
  }
  return out;
}

nb::object request_worker_drain(PyQueue& q, string worker_id) {
  // Only records the request in storage and returns; True does not mean that the worker has
  // finished its jobs or stopped.
  return nb::bool_(unwrap(q.storage().request_worker_drain(worker_id, q.ns())));
}

nb::object list_circuit_breakers(PyQueue& q) {
  nb::list out;
  for (const CircuitBreakerState& b : unwrap(q.storage().list_circuit_breakers())) {
    nb::dict d;
    d["task_name"] = str_of(b.task_name);
    const std::string_view word = circuit_state_word(b.state);
    // A string_view need not end in a zero byte, so the length has to be passed with the pointer.
    d["state"] = nb::str(word.data(), word.size());
    d["failure_count"] = nb::int_(b.failure_count);
    // None when the breaker has no such time recorded, which keeps "never" apart from a time of 0.
    d["last_failure_at"] = opt_int(b.last_failure_at);
    d["opened_at"] = opt_int(b.opened_at);
    d["threshold"] = nb::int_(b.threshold);
    d["window_ms"] = nb::int_(b.window_ms);
    d["cooldown_ms"] = nb::int_(b.cooldown_ms);
    out.append(d);
  }
  return out;
}

// ---- Dashboard audit -------------------------------------------------------------

nb::object start_dashboard_audit(PyQueue& q, uint64_t retention_days) {
  // With zero days the pruning cutoff would be the present moment, and records would be due for
  // deletion as soon as they were written.
  if (retention_days == 0) value_error("audit retention must be at least 1 day");
  constexpr uint64_t kDay = 86400;
  // The count type of std::chrono::seconds is signed, so its largest value fits in uint64_t and
  // the comparison below stays unsigned.
  constexpr auto kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  // Divides before multiplying, because the product could wrap round to a short retention. 30 days
  // give 2,592,000 seconds. With a 64-bit count, 106,751,991,167,300 days is the last value that
  // is multiplied; one day more gives the maximum instead.
  const uint64_t seconds = retention_days > kMaxSeconds / kDay ? kMaxSeconds : retention_days * kDay;
  // The cast cannot change the value, since the line above keeps it within the signed range.
  const std::chrono::seconds retention(static_cast<std::chrono::seconds::rep>(seconds));
  // The recorder goes on working after this call returns, so it is given a handle of its own to
  // keep.
  storage::Storage storage = q.storage().clone_handle();
  // The lock is released while the recorder starts, so other Python threads are not held up by it.
  // unwrap runs after the lock is back and may then raise.
  unwrap(without_gil([&] { return q.audit_recorder().start(std::move(storage), q.ns(), retention); }));
  return nb::none();
}

// Never raises, a refused queue included: start_dashboard_audit, which is
// refused there, is what makes the recorder write, so nothing is stored.
nb::object record_dashboard_action(PyQueue& q, string method, string path, uint16_t status, optional<string> username) {
  // There is no result to unwrap: the request is handed to the recorder, and a record that is
  // dropped does not show up in the answer to the dashboard.
  q.audit_recorder().record(method, path, status, username);
  return nb::none();
}

nb::object close_dashboard_audit(PyQueue& q) {
  // Closing can wait for buffered records to be stored. Releasing the lock lets other Python
  // threads run during that wait.
  without_gil([&] { q.audit_recorder().close(); });
  return nb::none();
}

// Every backend of this build implements the durable-step store; a store
// behind this build is refused all the same, as every call on it is.
nb::object supports_steps(PyQueue& q) {
  // Must come before the answer: returning True first would promise steps on a store whose schema
  // is refused.
  q.require_current_schema();
  return nb::bool_(true);
}

nb::object inherited_worker_steps(PyQueue& q) {
  // The step handle gets its own storage handle and a namespace, so it does not borrow the storage
  // object of this queue.
  auto steps = python::steps::WorkerSteps::from_inherited_claim(q.storage().clone_handle(), q.ns());
  // No inherited claim is an expected case, reported as None so that the caller can tell it from a
  // failure.
  if (!steps) return nb::none();
  return python::steps::new_worker_steps(std::move(*steps));
}

nb::object event_sink_stats(PyQueue& q) {
  // No run can have started sinks on a refused queue; it refuses this read
  // too rather than answer for a store it runs nothing on.
  q.require_current_schema();
  nb::list out;
  // Holding a shared pointer keeps this hub alive until its rows are copied, even if a new worker
  // run puts another in its place meanwhile.
  const std::shared_ptr<events::EventHub> hub = q.latest_hub().get();
  // Without a hub there is nothing to count, so the list stays empty; dereferencing the pointer
  // below would be undefined.
  if (!hub) return out;
  for (const events::SinkStatsRow& r : hub->stats()) {
    nb::dict d;
    d["name"] = str_of(r.name);
    d["kind"] = str_of(r.kind);
    d["delivered"] = nb::int_(r.delivered);
    // Losses are split by cause. The events a sink lost are the sum of the four dropped counters:
    // 3, 0, 2 and 1 make 6. `queued` is not part of that sum.
    d["dropped_buffer_full"] = nb::int_(r.dropped_buffer_full);
    d["dropped_rejected"] = nb::int_(r.dropped_rejected);
    d["dropped_failed"] = nb::int_(r.dropped_failed);
    d["dropped_shutdown"] = nb::int_(r.dropped_shutdown);
    d["queued"] = nb::int_(r.queued);
    out.append(d);
  }
  return out;
}

}  // namespace

// The argument kinds must match the integer widths in the C++ signatures: U32 for the contract
// level, U64 for the retention days, U16 for the HTTP status. Widening a parameter means changing
// both places.
void def_operation_methods(nb::handle cls) {
  using namespace kind;
  def_method<&get_setting>(cls, "get_setting", params(arg<Text>("key")),
                           "Get a dashboard setting; None when the key is unset.");
  def_method<&set_setting>(cls, "set_setting", params(arg<Text>("key"), arg<Text>("value")),
                           "Set a dashboard setting (last writer wins).");
  // `expected` has no default, unlike `username` further down. A caller has to write None to mean
  // that the key must be unset, and cannot ask for that by forgetting the argument.
  def_method<&set_setting_if>(cls, "set_setting_if",
                              params(arg<Text>("key"), arg<OptText>("expected"), arg<Text>("value")),
                              "Compare-and-set a setting: write `value` only while the key holds exactly\n"
                              "`expected` (None: while the key is unset). False when the stored state did\n"
                              "not match; re-read and retry instead of overwriting an edit never seen.");
  def_method<&delete_setting>(cls, "delete_setting", params(arg<Text>("key")),
                              "Delete a setting; True when the key existed.");
  def_method<&list_settings>(cls, "list_settings", "Every setting, as a dict of key to value.");
  def_method<&min_contract>(cls, "min_contract", "The storage contract floor (2 when none is stored).");
  def_method<&set_min_contract>(cls, "set_min_contract", params(arg<U32>("level")),
                                "Set the storage contract floor; only a level this build speaks is accepted.");
  def_method<&acquire_lock>(cls, "acquire_lock",
                            params(arg<Text>("lock_name"), arg<Text>("owner_id"), arg<I64>("ttl_ms", 30000)),
                            "Take a named lock for `ttl_ms` unless a live lock of that name exists\n"
                            "(its own holder included; the holder extends instead). True when taken.");
  // The default equals the one of acquire_lock, 30,000 ms or 30 seconds. A holder relying on it
  // has to extend more often than that to keep the lock.
  def_method<&extend_lock>(cls, "extend_lock",
                           params(arg<Text>("lock_name"), arg<Text>("owner_id"), arg<I64>("ttl_ms", 30000)),
                           "Move a held lock's expiry to now + `ttl_ms`; False unless `owner_id` holds it.");
  def_method<&release_lock>(cls, "release_lock", params(arg<Text>("lock_name"), arg<Text>("owner_id")),
                            "Release a lock; False unless `owner_id` holds it.");
  def_method<&get_lock_info>(cls, "get_lock_info", params(arg<Text>("lock_name")),
                             "The stored lock of that name, expired or not, or None.");
  def_method<&list_workers>(cls, "list_workers", "The workers registered in this queue's namespace.");
  def_method<&request_worker_drain>(cls, "request_worker_drain", params(arg<Text>("worker_id")),
                                    "Ask a worker to drain; False when no such worker is registered.");
  def_method<&list_circuit_breakers>(cls, "list_circuit_breakers", "Every stored circuit breaker.");
  def_method<&start_dashboard_audit>(cls, "start_dashboard_audit", params(arg<U64>("retention_days")),
                                     "Start recording the dashboard's state-changing requests in the audit log,\n"
                                     "pruning records older than `retention_days` every hour. A second start\n"
                                     "while recording changes nothing.");
  def_method<&record_dashboard_action>(
      cls, "record_dashboard_action",
      params(arg<Text>("method"), arg<Text>("path"), arg<U16>("status"), arg<OptText>("username", kNone)),
      "Report one answered dashboard request; it is recorded when it changed state.\n"
      "Never waits on storage and never raises: a full buffer drops the record with a warning.");
  def_method<&close_dashboard_audit>(cls, "close_dashboard_audit",
                                     "Stop recording and wait up to 10 seconds for the buffered records to be stored.");
  def_method<&supports_steps>(cls, "supports_steps", "Whether this backend records durable steps (always True).");
  def_method<&inherited_worker_steps>(cls, "inherited_worker_steps",
                                      "The step handle a prefork child inherits from its worker, or None.\n\n"
                                      "Built from the claim owner the worker passes in ORVANE_CLAIM_OWNER; in a "
                                      "process not started as a prefork child there is none, and durable steps "
                                      "refuse rather than run without memoisation.");
  def_method<&event_sink_stats>(cls, "event_sink_stats",
                                "The delivery counters of each event sink of the latest worker run that\n"
                                "started sinks, in configuration order: name, kind, delivered,\n"
                                "dropped_buffer_full, dropped_rejected, dropped_failed, dropped_shutdown and\n"
                                "queued. [] when no run has started sinks.");
}

}  // namespace orvane::py_queue
