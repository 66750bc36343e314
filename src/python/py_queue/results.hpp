// Result conversions shared by the PyQueue method bodies: native values into
// new Python objects. Thread-safety: interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/job.hpp"

namespace orvane::py_queue {

namespace nb = nanobind;

nb::list str_list(const std::vector<std::string>& items);
// PyJob objects in storage order.
nb::list job_list(std::vector<Job>&& jobs);
std::vector<uint8_t> to_bytes(std::string&& s);

}  // namespace orvane::py_queue
