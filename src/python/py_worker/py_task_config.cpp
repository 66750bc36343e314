// PyTaskConfig and its binding table. Construction runs in tp_new so that the
// object is complete the moment it exists; every attribute converts its new
// value the way the constructor converts that argument.
// Thread-safety: interpreter lock held.
#include "python/py_worker/py_task_config.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

#include "python/module_names.hpp"
#include "python/py_queue/arg_binder.hpp"
#include "python/py_queue/convert.hpp"

namespace orvane::python {
namespace {

using py_queue::to_i32;
using py_queue::to_i64;
using py_queue::to_opt_f64;
using py_queue::to_opt_i32;
using py_queue::to_opt_i64;
using py_queue::to_opt_text;
using py_queue::to_text;

constexpr const char* kClassDoc =
    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, "
    "queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, "
    "retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, "
    "on_excess=None)\n--\n\nTask configuration exposed to Python.";

constexpr const char* kRetryBudgetDoc =
    "Retry-rate cap for this task, in the same syntax as `rate_limit` (e.g. \"100/m\").";
constexpr const char* kOnExcessDoc =
    "What a saturated rate limit does to this task's jobs: \"defer\" (the default) or \"drop\".";

// None or a sequence of floats; a str is a sequence too, but never meant.
std::optional<std::vector<double>> to_opt_f64_list(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) py_queue::conversion_error(PyExc_TypeError, "Can't extract `str` to `Vec`", name);
  if (PySequence_Check(value.ptr()) == 0) {
    py_queue::conversion_error(PyExc_TypeError,
                               std::string("'") + Py_TYPE(value.ptr())->tp_name +
                                   "' object cannot be converted to 'Sequence'",
                               name);
  }
  std::vector<double> out;
  for (nb::handle item : nb::iter(value)) out.push_back(py_queue::to_f64(item, name));
  return out;
}

py_queue::Params* g_params = nullptr;

// Argument slots in signature order, which is also the attribute order.
enum Slot : size_t {
  kName,
  kMaxRetries,
  kRetryBackoff,
  kTimeout,
  kPriority,
  kRateLimit,
  kQueue,
  kBreakerThreshold,
  kBreakerWindow,
  kBreakerCooldown,
  kRetryDelays,
  kMaxRetryDelay,
  kMaxConcurrent,
  kHalfOpenProbes,
  kHalfOpenSuccessRate,
  kMaxInFlightPerTask,
  kRetryBudget,
  kOnExcess,
};

PyTaskConfig from_args(const std::vector<nb::handle>& a) {
  const auto& n = g_params->names;
  PyTaskConfig c;
  c.name = to_text(a[kName], n[kName]);
  c.max_retries = to_i32(a[kMaxRetries], n[kMaxRetries]);
  c.retry_backoff = py_queue::to_f64(a[kRetryBackoff], n[kRetryBackoff]);
  c.timeout = to_i64(a[kTimeout], n[kTimeout]);
  c.priority = to_i32(a[kPriority], n[kPriority]);
  c.rate_limit = to_opt_text(a[kRateLimit], n[kRateLimit]);
  c.queue = to_text(a[kQueue], n[kQueue]);
  c.circuit_breaker_threshold = to_opt_i32(a[kBreakerThreshold], n[kBreakerThreshold]);
  c.circuit_breaker_window = to_opt_i64(a[kBreakerWindow], n[kBreakerWindow]);
  c.circuit_breaker_cooldown = to_opt_i64(a[kBreakerCooldown], n[kBreakerCooldown]);
  c.retry_delays = to_opt_f64_list(a[kRetryDelays], n[kRetryDelays]);
  c.max_retry_delay = to_opt_i64(a[kMaxRetryDelay], n[kMaxRetryDelay]);
  c.max_concurrent = to_opt_i32(a[kMaxConcurrent], n[kMaxConcurrent]);
  c.circuit_breaker_half_open_probes = to_opt_i32(a[kHalfOpenProbes], n[kHalfOpenProbes]);
  c.circuit_breaker_half_open_success_rate = to_opt_f64(a[kHalfOpenSuccessRate], n[kHalfOpenSuccessRate]);
  c.max_in_flight_per_task = to_opt_i32(a[kMaxInFlightPerTask], n[kMaxInFlightPerTask]);
  c.retry_budget = to_opt_text(a[kRetryBudget], n[kRetryBudget]);
  c.on_excess = to_opt_text(a[kOnExcess], n[kOnExcess]);
  return c;
}

// tp_new receives a tuple and a dict; the binder takes the vectorcall form.
PyObject* new_task_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    std::vector<PyObject*> flat;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    nb::object kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      if (!kwnames.is_valid()) throw nb::python_error();
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t pos = 0, i = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
        flat.push_back(value);
      }
    }
    std::vector<nb::handle> bound;
    py_queue::bind_arguments(*g_params, flat.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr, bound);
    PyTaskConfig record = from_args(bound);
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<PyTaskConfig>(self)) PyTaskConfig(std::move(record));
    nb::inst_mark_ready(self);
    return self.release().ptr();
  } catch (...) {
    return py_queue::fail_from_current_exception();
  }
}

template <auto Member, auto Convert>
void attribute(nb::class_<PyTaskConfig>& cls, const char* name, const char* doc = nullptr) {
  auto get = [](const PyTaskConfig& c) { return c.*Member; };
  // Converted before the assignment, so a refused value leaves the old one.
  auto set = [name](PyTaskConfig& c, nb::handle value) { c.*Member = Convert(value, name); };
  // A plain property over two bound functions: the setter must take None,
  // which nanobind's own property setters refuse before any conversion.
  nb::object getter = nb::cpp_function(get, nb::is_method());
  nb::object setter = nb::cpp_function(set, nb::is_method(), nb::arg("value").none());
  nb::object property = nb::module_::import_("builtins").attr("property");
  cls.attr(name) = property(getter, setter, nb::none(), doc != nullptr ? nb::object(nb::str(doc)) : nb::none());
}

}  // namespace

const PyTaskConfig* task_config_of(nb::handle obj) {
  if (!nb::isinstance<PyTaskConfig>(obj)) return nullptr;
  return &nb::cast<const PyTaskConfig&>(obj);
}

void register_py_task_config(nb::module_& m) {
  g_params = new py_queue::Params{
      "PyTaskConfig",
      {"name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
       "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
       "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
       "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess"},
      {py_queue::required(), nb::int_(3), nb::float_(1.0), nb::int_(300), nb::int_(0), nb::none(),
       nb::str("default"), nb::none(), nb::none(), nb::none(), nb::none(), nb::none(), nb::none(), nb::none(),
       nb::none(), nb::none(), nb::none(), nb::none()}};

  add_name(m, "PyTaskConfig");
  auto cls = nb::class_<PyTaskConfig>(m, "PyTaskConfig", nb::is_final(), kClassDoc);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
  type->tp_new = &new_task_config;
  // The object is complete after tp_new; nanobind's inherited tp_init would
  // refuse the call for want of a nanobind constructor.
  type->tp_init = [](PyObject*, PyObject*, PyObject*) -> int { return 0; };
  // The ordinary type call (tp_new, then tp_init) rather than nanobind's fast
  // path, which would look for a nanobind __init__.
  type->tp_vectorcall = nullptr;
  PyType_Modified(type);

  using C = PyTaskConfig;
  attribute<&C::name, &to_text>(cls, "name");
  attribute<&C::max_retries, &to_i32>(cls, "max_retries");
  attribute<&C::retry_backoff, &py_queue::to_f64>(cls, "retry_backoff");
  attribute<&C::timeout, &to_i64>(cls, "timeout");
  attribute<&C::priority, &to_i32>(cls, "priority");
  attribute<&C::rate_limit, &to_opt_text>(cls, "rate_limit");
  attribute<&C::queue, &to_text>(cls, "queue");
  attribute<&C::circuit_breaker_threshold, &to_opt_i32>(cls, "circuit_breaker_threshold");
  attribute<&C::circuit_breaker_window, &to_opt_i64>(cls, "circuit_breaker_window");
  attribute<&C::circuit_breaker_cooldown, &to_opt_i64>(cls, "circuit_breaker_cooldown");
  attribute<&C::retry_delays, &to_opt_f64_list>(cls, "retry_delays");
  attribute<&C::max_retry_delay, &to_opt_i64>(cls, "max_retry_delay");
  attribute<&C::max_concurrent, &to_opt_i32>(cls, "max_concurrent");
  attribute<&C::circuit_breaker_half_open_probes, &to_opt_i32>(cls, "circuit_breaker_half_open_probes");
  attribute<&C::circuit_breaker_half_open_success_rate, &to_opt_f64>(cls, "circuit_breaker_half_open_success_rate");
  attribute<&C::max_in_flight_per_task, &to_opt_i32>(cls, "max_in_flight_per_task");
  attribute<&C::retry_budget, &to_opt_text>(cls, "retry_budget", kRetryBudgetDoc);
  attribute<&C::on_excess, &to_opt_text>(cls, "on_excess", kOnExcessDoc);
}

}  // namespace orvane::python
