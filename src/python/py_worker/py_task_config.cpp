// PyTaskConfig and its binding table: each field declared once, as a
// constructor parameter and an attribute. Construction runs in tp_new so that
// the object is complete the moment it exists; every attribute converts its
// new value the way the constructor converts that argument.
// Thread-safety: interpreter lock held.
#include "python/py_worker/py_task_config.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

#include "python/module_names.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"

namespace orvane::python {
namespace {

constexpr const char* kRetryBudgetDoc =
    "Retry-rate cap for this task, in the same syntax as `rate_limit` (e.g. \"100/m\").";
constexpr const char* kOnExcessDoc =
    "What a saturated rate limit does to this task's jobs: \"defer\" (the default) or \"drop\".";

// None is the only value a priority may have here (see kPriorityRefusal).
std::optional<int32_t> refuse_priority(nb::handle value, const char*) {
  if (!value.is_none()) py_queue::value_error(kPriorityRefusal);
  return std::nullopt;
}

using RefusedPriority = py_queue::Kind<std::optional<int32_t>, &refuse_priority>;

}  // namespace

const PyTaskConfig* task_config_of(nb::handle obj) {
  if (!nb::isinstance<PyTaskConfig>(obj)) return nullptr;
  return &nb::cast<const PyTaskConfig&>(obj);
}

void register_py_task_config(nb::module_& m) {
  using namespace py_queue::kind;
  using py_queue::field;
  using C = PyTaskConfig;
  // Constructor parameters and attributes alike, in signature order; the
  // defaults are the record's own.
  static const auto ctor = py_queue::constructor(
      "PyTaskConfig",
      py_queue::params(
          field<Text, &C::name>("name").required(), field<OptI32, &C::max_retries>("max_retries"),
          field<F64, &C::retry_backoff>("retry_backoff"), field<OptI64, &C::timeout>("timeout"),
          // Kept in its place so that a positional call of old fails loudly.
          field<RefusedPriority, &C::priority>("priority"), field<OptText, &C::rate_limit>("rate_limit"),
          // The signature line has always shown `queue=...`; the value is "default".
          field<Text, &C::queue>("queue").shown_as("..."),
          field<OptI32, &C::circuit_breaker_threshold>("circuit_breaker_threshold"),
          field<OptI64, &C::circuit_breaker_window>("circuit_breaker_window"),
          field<OptI64, &C::circuit_breaker_cooldown>("circuit_breaker_cooldown"),
          field<OptF64Vec, &C::retry_delays>("retry_delays"), field<OptI64, &C::max_retry_delay>("max_retry_delay"),
          field<OptI32, &C::max_concurrent>("max_concurrent"),
          field<OptI32, &C::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes"),
          field<OptF64, &C::circuit_breaker_half_open_success_rate>("circuit_breaker_half_open_success_rate"),
          field<OptI32, &C::max_in_flight_per_task>("max_in_flight_per_task"),
          field<OptText, &C::retry_budget>("retry_budget").doc(kRetryBudgetDoc),
          field<OptText, &C::on_excess>("on_excess").doc(kOnExcessDoc)));

  add_name(m, "PyTaskConfig");
  auto cls = nb::class_<PyTaskConfig>(m, "PyTaskConfig", nb::is_final(),
                                      ctor.class_doc("Task configuration exposed to Python."));
  ctor.install_new(cls);
  ctor.install_attributes(cls);
}

}  // namespace orvane::python
