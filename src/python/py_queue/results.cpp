// Result conversions. Thread-safety: interpreter lock held.
#include "python/py_queue/results.hpp"

#include <utility>

#include "python/py_job/py_job.hpp"

namespace orvane::py_queue {

// Builds new Python lists by appending in input order, so an empty vector gives an empty list.
nb::list str_list(const std::vector<std::string>& items) {
  nb::list out;
  // The explicit size keeps text that follows an embedded NUL.
  for (const auto& s : items) out.append(nb::str(s.data(), s.size()));
  return out;
}

nb::list job_list(std::vector<Job>&& jobs) {
  nb::list out;
  for (auto& job : jobs) out.append(python::new_py_job(std::move(job)));
  return out;
}

// Copies the bytes despite the rvalue parameter, since a vector cannot adopt a string's buffer.
std::vector<uint8_t> to_bytes(std::string&& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace orvane::py_queue
