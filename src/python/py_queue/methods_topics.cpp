// PyQueue topic methods: publishing, declared topics, subscriptions, the log
// reads and leases, and the topic statistics. publish, declare_topic,
// list_declared_topics, the reap and the reading, lease and statistics
// methods release the interpreter lock around their storage work; the
// subscription writes and listing hold it (they are single quick statements).
// Every method but the reap sees the topics of the queue's namespace only.
// Thread-safety: the queue is borrowed shared; any thread may call.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/quota/publish.hpp"
#include "core/records/clock.hpp"
#include "core/records/topic_delivery_job.hpp"
#include "core/records/topic_records.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/results.hpp"

namespace orvane::py_queue {

// Turns Python calls on topics into storage requests and the rows that come back into lists of
// tuples. Publishing and subscribing build a record from the arguments, with mode texts going
// through one shared parser. A log is consumed in one of two ways: read_topic_messages followed by
// ack_topic_cursor moves a single position, while lease_topic_messages followed by ack_message or
// nack_message settles messages one by one. Where the interpreter lock is released, the lambda
// touches only C++ values, and unwrapping and building Python objects wait until the lock is held
// again.
TopicMode subscription_mode_from_str(std::string_view text) {
  auto mode = parse_topic_mode(text);
  if (!mode) value_error(mode.error());
  return *mode;
}

namespace {

using std::optional;
using std::string;

// Only an absent value becomes None; an empty string stays an empty str.
nb::object opt_str(const optional<string>& s) { return s ? nb::object(nb::str(s->c_str())) : nb::none(); }
// Tests presence, not the number, so a stored 0 reaches Python as 0 and not as None.
nb::object opt_int(const optional<int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

// Shared by the cursor read and the lease, so both hand Python the same five-field tuple in the
// order storage returned the messages. The payload is built from pointer and size because it is
// binary and may hold zero bytes.
nb::list message_list(const std::vector<storage::TopicMessage>& messages) {
  nb::list out;
  for (const storage::TopicMessage& m : messages) {
    out.append(nb::make_tuple(nb::str(m.id.c_str()),
                              nb::bytes(reinterpret_cast<const char*>(m.payload.data()), m.payload.size()),
                              opt_str(m.metadata), opt_str(m.notes), nb::int_(m.created_at)));
  }
  return out;
}

// Fills one PublishRequest and leaves the fan-out to quota_gate::publish. Arguments that fail
// conversion raise before storage is touched.
nb::object publish(PyQueue& q, string topic, string payload, optional<string> idempotency_key,
                   optional<string> metadata, optional<string> notes, optional<int32_t> priority,
                   optional<double> delay, optional<int32_t> max_retries, optional<int64_t> timeout,
                   optional<double> expires, optional<int64_t> result_ttl) {
  // One clock reading serves both delay and expires, so the two are measured from the same
  // instant. With a delay of 10 seconds and expires of 30, a job has 20 seconds left once it falls
  // due, not 30.
  const int64_t now = now_ms();
  storage::PublishRequest r;
  // Without a delay the jobs are due at once. The quoted name is the Python argument's, which
  // differs from the C++ parameter's, and is passed along for use in error texts.
  r.scheduled_at = delay ? deadline_from_seconds("delay_seconds", *delay, now) : now;
  // The optional limits are set only when given, so that the request can tell "not given" from a
  // zero.
  if (expires) r.expires_at = deadline_from_seconds("expires", *expires, now);
  if (result_ttl) r.result_ttl_ms = ms_from_seconds("result_ttl", *result_ttl);
  // This timeout arrives in seconds and is converted, unlike the timeout_ms of
  // register_subscription, which is stored as it comes.
  if (timeout) r.timeout_ms = ms_from_seconds("timeout", *timeout);
  r.topic = std::move(topic);
  r.payload = to_bytes(std::move(payload));
  r.idempotency_key = std::move(idempotency_key);
  r.metadata = std::move(metadata);
  r.notes = std::move(notes);
  r.namespace_ = q.ns();
  // The call's own values and the queue's defaults travel in separate fields. Merging them here
  // would hide whether the caller chose a value, which matters because a subscription can carry
  // delivery settings of its own.
  r.priority = priority;
  r.max_retries = max_retries;
  r.default_timeout_ms = q.default_timeout_ms();
  r.default_priority = q.default_priority();
  r.default_max_retries = q.default_retry();
  const storage::Storage& storage = q.storage();
  // `r` is captured by reference and outlives the call, since without_gil returns only after the
  // lambda has finished. Unwrapping and job_list stay outside the lambda because raising and
  // creating Python objects need the interpreter lock.
  return job_list(unwrap(without_gil([&] { return quota_gate::publish(storage, r); })));
}

nb::object declare_topic(PyQueue& q, string name, string mode, optional<int64_t> retention_ms) {
  // Parsed while the lock is still held, because an unknown mode raises a Python exception.
  const TopicMode parsed = subscription_mode_from_str(mode);
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  // The lambda reads `name` from the function's own std::string, so no Python object's memory is
  // touched while the lock is released.
  unwrap(without_gil([&] { return storage.declare_topic(ns, name, parsed, retention_ms); }));
  return nb::none();
}

nb::object list_declared_topics(PyQueue& q) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  auto topics = unwrap(without_gil([&] { return storage.list_declared_topics(ns); }));
  nb::list out;
  for (const auto& [name, entry] : topics) {
    // The mode goes out as text, the same form in which declare_topic takes it. A topic declared
    // without a retention shows None there.
    out.append(nb::make_tuple(nb::str(name.c_str()), nb::str(string(topic_mode_text(entry.mode)).c_str()),
                              opt_int(entry.retention_ms), nb::int_(entry.created_at)));
  }
  return out;
}

// Builds the whole entry first and writes it with a single storage call, so a refused argument
// leaves the stored subscription unchanged.
nb::object register_subscription(PyQueue& q, string topic, string subscription_name, string task_name, string queue,
                                 bool durable, optional<string> owner_worker_id, optional<int32_t> priority,
                                 optional<int32_t> max_retries, optional<int64_t> timeout_ms, string mode) {
  // An ephemeral subscription is removed once its owning worker is gone, so without an owner
  // nothing could tell when to drop it. A durable one may name an owner too, and the name is
  // stored.
  if (!durable && !owner_worker_id) value_error("an ephemeral subscription (durable=false) requires owner_worker_id");
  SubEntry s;
  // The text is parsed and written back from the parsed mode, so the stored spelling is the one
  // topic_mode_text produces, whatever form the parser accepted.
  s.mode = string(topic_mode_text(subscription_mode_from_str(mode)));
  s.topic = std::move(topic);
  s.subscription_name = std::move(subscription_name);
  s.task_name = std::move(task_name);
  s.queue = std::move(queue);
  // Registration sends the entry as active; pausing goes through set_subscription_active.
  s.active = true;
  s.durable = durable;
  s.owner_worker_id = std::move(owner_worker_id);
  s.created_at = now_ms();
  s.priority = priority;
  s.max_retries = max_retries;
  s.timeout_ms = timeout_ms;
  // Reads the entry's field because the `queue` parameter was moved from above, and must come
  // before the write.
  check_queue_name(s.queue);
  unwrap(q.storage().register_subscription(q.ns(), s));
  return nb::none();
}

// The topic and the subscription name together identify the row, so the same subscription name
// under another topic is not addressed.
nb::object unsubscribe(PyQueue& q, string topic, string subscription_name) {
  return nb::bool_(unwrap(q.storage().unsubscribe(q.ns(), topic, subscription_name)));
}

nb::object set_subscription_active(PyQueue& q, string topic, string subscription_name, bool active) {
  return nb::bool_(unwrap(q.storage().set_subscription_active(q.ns(), topic, subscription_name, active)));
}

// The two queries differ in more than the topic: without one, paused subscriptions are listed as
// well, and with one only the active ones are. The `active` field of the tuple therefore matters
// mainly for the full listing. Mode, owner and delivery settings are not part of the tuple.
nb::object list_subscriptions(PyQueue& q, optional<string> topic) {
  auto subs =
      unwrap(topic ? q.storage().list_topic_subscriptions(q.ns(), *topic) : q.storage().list_subscriptions(q.ns()));
  nb::list out;
  for (const SubEntry& s : subs) {
    out.append(nb::make_tuple(nb::str(s.topic.c_str()), nb::str(s.subscription_name.c_str()),
                              nb::str(s.task_name.c_str()), nb::str(s.queue.c_str()), nb::bool_(s.active),
                              nb::bool_(s.durable)));
  }
  return out;
}

// worker_id says who is asking, for the reaper election; it does not select whose subscriptions
// are dropped. The result is a count, and 0 can mean either that nothing was stale or that this
// worker is not the leader.
nb::object reap_ephemeral_subscriptions(PyQueue& q, optional<string> worker_id) {
  const storage::Storage& storage = q.storage();
  return nb::int_(unwrap(without_gil([&] { return storage.reap_ephemeral_subscriptions(worker_id); })));
}

// Takes no position from the caller, since storage looks up the subscription's cursor. Progress is
// recorded separately with ack_topic_cursor, so a consumer should ack after handling the messages,
// not before.
nb::object read_topic_messages(PyQueue& q, string topic, string subscription_name, int64_t limit) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  return message_list(
      unwrap(without_gil([&] { return storage.read_topic_messages(ns, topic, subscription_name, limit); })));
}

// The cursor only moves forward, so acking the same or an older position again gives False and is
// not an error.
nb::object ack_topic_cursor(PyQueue& q, string topic, string subscription_name, string cursor) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  return nb::bool_(unwrap(without_gil([&] { return storage.ack_topic_cursor(ns, topic, subscription_name, cursor); })));
}

nb::object lease_topic_messages(PyQueue& q, string topic, string subscription_name, int64_t limit,
                                int64_t visibility_ms) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  // The clock is read inside the lambda, right at the storage call, so the lease is counted from
  // there and not from the moment the Python call began. With visibility_ms at 30000, a message
  // neither acked nor nacked within 30 seconds of that reading becomes available again.
  return message_list(unwrap(without_gil(
      [&] { return storage.lease_topic_messages(ns, topic, subscription_name, limit, visibility_ms, now_ms()); })));
}

// Settles one message by id and leaves the others of the same lease alone, unlike
// ack_topic_cursor, which moves one position for the whole subscription.
nb::object ack_message(PyQueue& q, string topic, string subscription_name, string message_id) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  return nb::bool_(unwrap(without_gil([&] { return storage.ack_message(ns, topic, subscription_name, message_id); })));
}

// Gives the message back at once, where simply dropping it would make it wait for the lease to run
// out.
nb::object nack_message(PyQueue& q, string topic, string subscription_name, string message_id) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  return nb::bool_(unwrap(without_gil([&] { return storage.nack_message(ns, topic, subscription_name, message_id); })));
}

nb::object topic_log_stats(PyQueue& q) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  auto rows = unwrap(without_gil([&] { return storage.topic_log_stats(ns); }));
  nb::list out;
  for (const storage::TopicLogStat& r : rows) {
    // Callers read these fields by position, so a new one belongs at the end and the docstring
    // must follow. The cursor and the age are None when storage has no value for them, which is
    // different from an age of 0.
    out.append(nb::make_tuple(nb::str(r.topic.c_str()), nb::str(r.subscription_name.c_str()), opt_str(r.cursor),
                              nb::int_(r.lag), opt_int(r.oldest_unacked_age_ms)));
  }
  return out;
}

nb::object topic_backlog_stats(PyQueue& q) {
  const storage::Storage& storage = q.storage();
  const std::optional<string>& ns = q.ns();
  auto rows = unwrap(without_gil([&] { return storage.topic_backlog_stats(ns); }));
  nb::list out;
  for (const storage::TopicBacklogStat& r : rows) {
    // Ten positional fields under the same rule as topic_log_stats. Paused subscriptions can be
    // told apart by `active`, and a missing oldest pending age becomes None.
    out.append(nb::make_tuple(nb::str(r.topic.c_str()), nb::str(r.subscription_name.c_str()),
                              nb::str(r.task_name.c_str()), nb::str(r.queue.c_str()), nb::bool_(r.active),
                              nb::bool_(r.durable), nb::int_(r.pending), nb::int_(r.running), nb::int_(r.dead),
                              opt_int(r.oldest_pending_age_ms)));
  }
  return out;
}

}  // namespace

// Arguments are matched to the C++ parameters by position, not by name: "delay_seconds" here feeds
// the parameter called `delay`. Adding a parameter means changing both lists at the same place.
void def_topic_methods(nb::handle cls) {
  using namespace kind;
  def_method<&publish>(
      cls, "publish",
      params(arg<Text>("topic"), arg<Bytes>("payload"), arg<OptText>("idempotency_key", kNone),
             arg<OptText>("metadata", kNone), arg<OptText>("notes", kNone), arg<OptI32>("priority", kNone),
             arg<OptF64>("delay_seconds", kNone), arg<OptI32>("max_retries", kNone), arg<OptI64>("timeout", kNone),
             arg<OptF64>("expires", kNone), arg<OptI64>("result_ttl", kNone)),
      "Publish a payload to a topic: one job per active subscription.\n"
      "Returns the created jobs \u2014 empty when nothing is subscribed.");
  // The mode has no default here, whereas register_subscription falls back to "fanout".
  def_method<&declare_topic>(cls, "declare_topic",
                             params(arg<Text>("name"), arg<Text>("mode"), arg<OptI64>("retention_ms", kNone)),
                             "Declare a topic (idempotent). A declared log topic retains its publishes\n"
                             "even with no subscriber; `retention_ms` bounds a sub-less backlog.");
  def_method<&list_declared_topics>(cls, "list_declared_topics", params(),
                                    "Every declared topic: `(name, mode, retention_ms, created_at)`.");
  // `durable` defaults to true, so a caller who leaves out owner_worker_id passes the owner check;
  // only an explicit false makes the owner compulsory.
  def_method<&register_subscription>(
      cls, "register_subscription",
      params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<Text>("task_name"), arg<Text>("queue", "default"),
             arg<Flag>("durable", true), arg<OptText>("owner_worker_id", kNone), arg<OptI32>("priority", kNone),
             arg<OptI32>("max_retries", kNone), arg<OptI64>("timeout_ms", kNone), arg<Text>("mode", "fanout")),
      "Insert or update a topic subscription (idempotent on topic + name).\n\n"
      "`priority`/`max_retries`/`timeout_ms` (already in milliseconds) persist\n"
      "the subscriber task's own delivery settings so a producer-only process\n"
      "can apply them without loading the task.");
  def_method<&unsubscribe>(cls, "unsubscribe", params(arg<Text>("topic"), arg<Text>("subscription_name")),
                           "Remove a subscription. Returns false if none matched.");
  def_method<&set_subscription_active>(cls, "set_subscription_active",
                                       params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<Flag>("active")),
                                       "Pause (false) or resume (true) a subscription without unregistering it.");
  def_method<&list_subscriptions>(cls, "list_subscriptions", params(arg<OptText>("topic", kNone)),
                                  "List subscriptions \u2014 all of them, or only a topic's active ones.");
  def_method<&reap_ephemeral_subscriptions>(cls, "reap_ephemeral_subscriptions",
                                            params(arg<OptText>("worker_id", kNone)),
                                            "Drop ephemeral subscriptions whose owning worker is gone. Runs on the\n"
                                            "heartbeat cadence, after `reap_dead_workers` has pruned the registry.\n\n"
                                            "Gated behind the same reaper election as the dead-worker reap: only the\n"
                                            "leader sweeps, so the scan runs once per cluster rather than once per\n"
                                            "worker. A non-leader returns 0. `worker_id` is the election owner.");
  def_method<&read_topic_messages>(cls, "read_topic_messages",
                                   params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<I64>("limit")),
                                   "Messages after a log subscription's cursor, oldest first, `<= limit`:\n"
                                   "`(id, payload, metadata, notes, created_at)`. Cursor resolved server-side.");
  def_method<&ack_topic_cursor>(cls, "ack_topic_cursor",
                                params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<Text>("cursor")),
                                "Advance a log subscription's cursor to `cursor` (monotonic). Returns\n"
                                "false when nothing advanced.");
  // `limit` and `visibility_ms` are neighbours of the same type, so swapping them in one of the
  // two lists would still compile and exchange their meaning.
  def_method<&lease_topic_messages>(
      cls, "lease_topic_messages",
      params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<I64>("limit"), arg<I64>("visibility_ms")),
      "Lease up to `limit` available messages for `visibility_ms`, tracking\n"
      "per-message state so a nack or lease timeout redelivers just that message.\n"
      "Returns `(id, payload, metadata, notes, created_at)` tuples.");
  def_method<&ack_message>(cls, "ack_message",
                           params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<Text>("message_id")),
                           "Ack one leased message \u2014 done, never redelivered. False if nothing to ack.");
  def_method<&nack_message>(cls, "nack_message",
                            params(arg<Text>("topic"), arg<Text>("subscription_name"), arg<Text>("message_id")),
                            "Nack one leased message \u2014 redeliver it now. False if nothing to nack.");
  def_method<&topic_log_stats>(cls, "topic_log_stats", params(),
                               "Per-log-subscription lag snapshot:\n"
                               "`(topic, subscription, cursor, lag, oldest_unacked_age_ms)`.");
  def_method<&topic_backlog_stats>(cls, "topic_backlog_stats", params(),
                                   "Backlog/lag snapshot per subscription:\n"
                                   "`(topic, subscription, task_name, queue, active, durable, pending,\n"
                                   "running, dead, oldest_pending_age_ms)`.");
}

}  // namespace orvane::py_queue
