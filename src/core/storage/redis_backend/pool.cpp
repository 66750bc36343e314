#include "core/storage/redis_backend/pool.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "core/runtime/mutex.hpp"
#include "core/storage/redis_backend/sigpipe_guard.hpp"

namespace orvane::storage::redis_backend {
namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

int current_pid() { return static_cast<int>(::getpid()); }

}  // namespace

std::string ConnectInfo::address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Pool::Pool(ConnectInfo info) : info_(std::move(info)), owner_pid_(current_pid()) {}

Pool::~Pool() = default;

Result<Client> Pool::connect() const {
  // The server is away (stopped, restarting, unreachable), just as when a
  // command fails on an open connection.
  auto failed = [&](std::string_view text) {
    return std::unexpected(
        CoreError::store_unavailable(fmt::format("Redis connection error: {}: {}", info_.address(), text)));
  };
  // The server answered and refused us (a wrong password, a database number
  // it does not have): asking again gives the same answer.
  auto refused = [&](std::string_view text) {
    return std::unexpected(CoreError::config(fmt::format("Redis connection error: {}: {}", info_.address(), text)));
  };
  redisContext* raw = redisConnectWithTimeout(info_.host.c_str(), info_.port, to_timeval(info_.connect_timeout));
  if (raw == nullptr) return failed("cannot allocate a client");
  Client client{std::unique_ptr<redisContext, Client::Free>(raw), info_.address(), info_.command_timeout};
  if (raw->err) {
    std::string text = raw->errstr;
    if (text == "Resource temporarily unavailable" || text == "Connection timed out") {
      text = fmt::format("connect timed out after {} ms", info_.connect_timeout.count());
    }
    return failed(text);
  }
  // Bounds every later write and read, the handshake below included: a
  // server that accepts and then stalls must not hang the caller.
  if (redisSetTimeout(raw, to_timeval(info_.command_timeout)) != REDIS_OK) return failed(raw->errstr);
  struct Answer {
    std::string text;
    bool refusal = false;  // an error reply, rather than no reply at all
  };
  auto simple = [&](std::vector<std::string> words) -> std::optional<Answer> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(raw, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (reply == nullptr) {
      const std::string text = raw->errstr[0] ? raw->errstr : "I/O error";
      if (text == "Resource temporarily unavailable") {
        return Answer{fmt::format("command timed out after {} ms", info_.command_timeout.count())};
      }
      return Answer{text};
    }
    std::optional<Answer> error;
    if (reply->type == REDIS_REPLY_ERROR) error = Answer{std::string(reply->str, reply->len), true};
    freeReplyObject(reply);
    return error;
  };
  const SigpipeGuard no_sigpipe;  // the handshake writes too
  auto answered = [&](const Answer& e) { return e.refusal ? refused(e.text) : failed(e.text); };
  if (info_.password) {
    auto e = info_.username ? simple({"AUTH", *info_.username, *info_.password}) : simple({"AUTH", *info_.password});
    if (e) return answered(*e);
  }
  if (info_.db != 0) {
    if (auto e = simple({"SELECT", std::to_string(info_.db)})) return answered(*e);
  }
  return client;
}

Result<Connection> Pool::get() {
  const int pid = current_pid();
  if (!mutex_.try_lock()) {
    if (pid != owner_pid_.load()) {
      // A forked child whose parent held the mutex at the fork: the mutex
      // may never be released here, so go past the pool.
      auto client = connect();
      ORVANE_TRY(client);
      return Connection(nullptr, std::move(*client), pid);
    }
    mutex_.lock();
  }
  runtime::MutexLock lock(mutex_, std::adopt_lock);
  if (pid != owner_pid_.load()) {
    // The parent's sockets are its own: closing our copies here would not
    // disturb it, but sending on them would.
    idle_.clear();
    owner_pid_.store(pid);
  }
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    Idle entry = std::move(idle_.back());
    idle_.pop_back();
    if (entry.client.closed()) continue;
    if (now > entry.since && now - entry.since >= kMaxIdleAge) continue;
    lock.unlock();
    return Connection(shared_from_this(), std::move(entry.client), pid);
  }
  lock.unlock();
  auto client = connect();
  ORVANE_TRY(client);
  return Connection(shared_from_this(), std::move(*client), pid);
}

void Pool::give_back(Client client, bool broken) {
  runtime::MutexLock lock(mutex_);
  if (broken || client.closed()) {
    idle_.clear();
    return;
  }
  if (idle_.size() < kMaxIdle) idle_.push_back(Idle{std::move(client), std::chrono::steady_clock::now()});
}

size_t Pool::idle_count() {
  runtime::MutexLock lock(mutex_);
  return idle_.size();
}

void Pool::set_fault_hook(FaultHook hook) {
  runtime::MutexLock lock(fault_mutex_);
  fault_ = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
}

std::optional<CoreError> Pool::fault_for(std::string_view what) const {
  std::shared_ptr<const FaultHook> hook;
  {
    runtime::MutexLock lock(fault_mutex_);
    hook = fault_;
  }
  if (!hook) return std::nullopt;
  return (*hook)(what);
}

}  // namespace orvane::storage::redis_backend
