// The PyQueue method tables, one per area; each file holds its methods'
// bodies beside their declarations (method_table.hpp). Adding a method is one
// body and one def_method line in its area.
// Thread-safety: registration in the exec step only.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "core/records/records.hpp"

namespace orvane::py_queue {

namespace nb = nanobind;

void def_run_control_methods(nb::handle cls);  // migration and run control
void def_enqueue_methods(nb::handle cls);
void def_job_methods(nb::handle cls);       // job inspection and control
void def_listing_methods(nb::handle cls);   // listings and statistics
void def_periodic_methods(nb::handle cls);  // periodic (cron) tasks
// settings, contract floor, locks, worker listing, breakers
void def_operation_methods(nb::handle cls);
void def_dead_letter_methods(nb::handle cls);  // dead letters and replays
void def_history_methods(nb::handle cls);      // job errors, metrics, task logs
void def_topic_methods(nb::handle cls);        // topics, subscriptions, leases

// A subscription or topic mode text: exactly "fanout" or "log"; ValueError
// "unknown subscription mode '<text>' (expected 'fanout' or 'log')" otherwise.
TopicMode subscription_mode_from_str(std::string_view text);

}  // namespace orvane::py_queue

namespace orvane::python::py_worker {
void def_worker_methods(nanobind::handle cls);  // run_worker, heartbeats, worker status
}
