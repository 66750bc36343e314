// The suite's backends: one factory each. A backend joins with one line here.
#include "storage/backend.hpp"

namespace orvane::storage::testing {

BackendFactory sqlite_backend();    // sqlite_backend.cpp
BackendFactory postgres_backend();  // postgres_backend.cpp
BackendFactory redis_backend();     // redis_backend.cpp

const std::vector<BackendFactory>& backends() {
  static const std::vector<BackendFactory> all = {sqlite_backend(), postgres_backend(), redis_backend()};
  return all;
}

}  // namespace orvane::storage::testing
