#include "python/prefork/worker_pool_adapter.hpp"

namespace orvane::prefork {

std::shared_ptr<worker_run::WorkerPool> make_worker_pool(size_t, std::string, std::string) { return nullptr; }

}  // namespace orvane::prefork
