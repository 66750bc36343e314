// Per-task and per-queue settings of a worker run. Every value is judged here,
// before anything is registered, so a bad option fails run_worker with a
// ValueError instead of surfacing later inside the scheduler.
// Thread-safety: interpreter lock held (see the header).
#include "python/py_worker/task_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/quota/namespace_quota.hpp"
#include "core/records/debug_text.hpp"
#include "core/scheduler/saturating.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_worker/py_task_config.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

namespace {

constexpr int64_t kDefaultMaxRetryDelayMs = 300000;

// Negative, NaN and infinite give 0; otherwise truncated toward zero and
// saturated at the largest 64-bit value.
int64_t ms_from_float_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  const double ms = seconds * 1000.0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

int64_t ms_from_seconds(int64_t seconds) { return scheduler::sat_mul(seconds, 1000); }

scheduler::TaskConfig task_settings(const PyTaskConfig& c) {
  scheduler::TaskConfig t;
  scheduler::RetryPolicy& p = t.retry_policy;
  if (c.retry_delays) {
    std::vector<int64_t> delays;
    delays.reserve(c.retry_delays->size());
    for (double d : *c.retry_delays) delays.push_back(ms_from_float_seconds(d));
    p.retry_delays = std::move(delays);
  }
  p.base_ms = ms_from_float_seconds(c.retry_backoff);
  p.cap_ms = c.max_retry_delay ? ms_from_seconds(*c.max_retry_delay) : kDefaultMaxRetryDelayMs;
  // Judged as enqueue judges a job's own: a negative count allows no retry,
  // a time-out of 0 or less is none.
  p.max_retries = c.max_retries;
  if (c.timeout) t.timeout_ms = py_queue::ms_from_seconds("timeout", *c.timeout);

  if (c.rate_limit) t.rate_limit = parse_rate("rate_limit", *c.rate_limit, "task", c.name);
  if (c.retry_budget) {
    const scheduler::RateLimit r = parse_rate("retry_budget", *c.retry_budget, "task", c.name);
    t.retry_budget = scheduler::RetryBudget{r.max_tokens, r.refill_per_sec};
  }
  if (c.circuit_breaker_threshold) {
    scheduler::BreakerSettings b;
    b.threshold = *c.circuit_breaker_threshold;
    if (c.circuit_breaker_window) b.window_ms = ms_from_seconds(*c.circuit_breaker_window);
    if (c.circuit_breaker_cooldown) b.cooldown_ms = ms_from_seconds(*c.circuit_breaker_cooldown);
    if (c.circuit_breaker_half_open_probes) b.half_open_max_probes = *c.circuit_breaker_half_open_probes;
    if (c.circuit_breaker_half_open_success_rate) b.half_open_success_rate = *c.circuit_breaker_half_open_success_rate;
    t.circuit_breaker = b;
  }
  t.on_excess_drop = parse_on_excess(c.on_excess, c.name);
  if (c.max_in_flight_per_task) {
    t.max_in_flight_per_task = static_cast<uint64_t>(std::max(*c.max_in_flight_per_task, 1));
  }
  t.max_concurrent = c.max_concurrent;
  return t;
}

// A task's rate-limit bucket is keyed by its bare name, beside the queue
// buckets ("queue:" and the queue) and the retry budgets ("retry::" and the
// namespace and task), so a task named like those would draw from another's
// bucket.
void refuse_bucket_prefix(const std::string& task) {
  for (std::string_view prefix : {"queue:", "retry::"}) {
    if (task.starts_with(prefix)) {
      py_queue::value_error(
          fmt::format("invalid task name {}: names beginning \"queue:\" or \"retry::\" are reserved for the queue and "
                      "retry-budget rate limits",
                      debug_quoted(task)));
    }
  }
}

// A sequence of PyTaskConfig, refused as a whole like any other argument of
// the wrong type.
std::vector<std::pair<std::string, scheduler::TaskConfig>> task_table(nb::handle task_configs) {
  constexpr const char* kArg = "task_configs";
  if (PyUnicode_Check(task_configs.ptr())) {
    py_queue::conversion_error(PyExc_TypeError, "Can't extract `str` to `Vec`", kArg);
  }
  if (PySequence_Check(task_configs.ptr()) == 0) {
    py_queue::conversion_error(
        PyExc_TypeError,
        std::string("'") + Py_TYPE(task_configs.ptr())->tp_name + "' object cannot be converted to 'Sequence'", kArg);
  }
  // Copies first: the objects may be changed once the run has started.
  std::vector<PyTaskConfig> configs;
  for (nb::handle item : nb::iter(task_configs)) {
    const PyTaskConfig* c = task_config_of(item);
    if (c == nullptr) {
      py_queue::conversion_error(
          PyExc_TypeError,
          std::string("'") + Py_TYPE(item.ptr())->tp_name + "' object cannot be converted to 'PyTaskConfig'", kArg);
    }
    configs.push_back(*c);
  }
  std::vector<std::pair<std::string, scheduler::TaskConfig>> out;
  out.reserve(configs.size());
  for (const PyTaskConfig& c : configs) {
    refuse_bucket_prefix(c.name);
    out.emplace_back(c.name, task_settings(c));
  }
  return out;
}

struct QueueTables {
  std::unordered_map<std::string, scheduler::QueueConfig> settings;
  std::unordered_map<std::string, scheduler::CodelSettings> codel;
  storage::LifoQueues lifo;
};

// Text that is not a JSON object is ignored as a whole: the option predates
// its validation and old deployments pass whatever they had.
QueueTables queue_tables(const std::optional<std::string>& text) {
  QueueTables out;
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->root().is_object()) return out;
  // A repeated queue name counts once, the last entry winning, as in a map.
  std::map<std::string, const json::Value*> entries;
  for (const json::Member& m : doc->root().as_object()) entries[m.key] = &m.value;
  for (const auto& [queue, entry] : entries) {
    py_queue::check_queue_name(queue);
    scheduler::QueueConfig qc;
    qc.rate_limit = parse_rate_limit(*entry, queue);
    if (entry->is_object()) {
      const json::Value* mc = entry->find("max_concurrent");
      if (mc != nullptr && mc->kind() == json::Kind::Int) {
        qc.max_concurrent = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mc->as_int())));
      }
      const json::Value* order = entry->find("dispatch_order");
      if (order != nullptr && order->is_string() && order->as_string() == "lifo") out.lifo[queue] = true;
    }
    if (auto codel = parse_codel(*entry)) out.codel[queue] = scheduler::CodelSettings{codel->first, codel->second};
    out.settings[queue] = qc;
  }
  return out;
}

}  // namespace

scheduler::RateLimit parse_rate(std::string_view option, std::string_view value, std::string_view owner_kind,
                                std::string_view owner) {
  auto rate = quota::parse_rate(value);
  if (!rate) {
    py_queue::value_error(
        fmt::format("invalid {} {} for {} {}: expected a count of at least 1 over a unit, as in \"100/m\"", option,
                    debug_quoted(value), owner_kind, owner));
  }
  return scheduler::RateLimit{rate->first, rate->second};
}

bool parse_on_excess(const std::optional<std::string>& value, std::string_view task) {
  if (!value || *value == "defer") return false;
  if (*value == "drop") return true;
  py_queue::value_error(
      fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"", debug_quoted(*value), task));
}

std::optional<scheduler::RateLimit> parse_rate_limit(const json::Value& entry, std::string_view queue) {
  if (!entry.is_object()) return std::nullopt;
  const json::Value* v = entry.find("rate_limit");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return parse_rate("rate_limit", v->as_string(), "queue", queue);
  py_queue::value_error(
      fmt::format("invalid rate_limit {} for queue {}: expected a rate string like \"100/m\"", v->dump(), queue));
}

std::optional<std::pair<int64_t, int64_t>> parse_codel(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json::Value* target = entry.find("codel_target_ms");
  const json::Value* interval = entry.find("codel_interval_ms");
  // Kind::Int is exactly "fits a signed 64-bit integer"; floats never count.
  if (target == nullptr || interval == nullptr) return std::nullopt;
  if (target->kind() != json::Kind::Int || interval->kind() != json::Kind::Int) return std::nullopt;
  if (target->as_int() <= 0 || interval->as_int() <= 0) return std::nullopt;
  return std::pair{target->as_int(), interval->as_int()};
}

std::function<void(scheduler::Scheduler&)> scheduler_settings(nb::handle task_configs,
                                                              const std::optional<std::string>& queue_configs) {
  auto tasks = task_table(task_configs);
  auto queues = queue_tables(queue_configs);
  return [tasks = std::move(tasks), queues = std::move(queues)](scheduler::Scheduler& s) {
    // In list order, so that a later entry for the same task replaces an earlier one.
    for (const auto& [name, config] : tasks) s.register_circuit_breaker(name, config);
    for (const auto& [queue, codel] : queues.codel) s.codel_settings[queue] = codel;
    for (const auto& [queue, flag] : queues.lifo) s.lifo_queues[queue] = flag;
    for (const auto& [queue, settings] : queues.settings) s.queue_configs[queue] = settings;
  };
}

std::optional<std::string> registry_fingerprint(nb::handle task_registry) {
  if (!PyDict_Check(task_registry.ptr())) return std::nullopt;
  std::vector<std::string> names;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(task_registry.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {  // lone surrogates: not a name any job can carry
      PyErr_Clear();
      continue;
    }
    names.emplace_back(data, static_cast<size_t>(size));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());  // char_traits<char> compares bytes unsigned
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const std::string& name : names) {
    const uint64_t len = name.size();
    for (int shift = 56; shift >= 0; shift -= 8) feed(static_cast<unsigned char>(len >> shift));
    for (char ch : name) feed(static_cast<unsigned char>(ch));
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace orvane::python::py_worker
