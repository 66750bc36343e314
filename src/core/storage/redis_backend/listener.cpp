// The push-dispatch wake listener; see listener.hpp.
//
// The thread waits on its socket and on a stop descriptor together, so the
// feed's destructor ends a read or a back-off at once instead of waiting for
// the read time-out; the descriptor stays readable once raised, so every
// later wait ends too. The read time-out (1 s) bounds each wait otherwise, so
// the thread still notices a closed channel on its own. A reader that asked
// for ready calls is called from this thread after each wake-up it queues.
#include "core/storage/redis_backend/listener.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend::listener {
namespace {

using Wake = std::optional<int64_t>;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBackoffSlice{250};

// Raised once by the feed's destructor; never lowered.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() const {
    const uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The reader's ready call, shared by the feed (which sets it) and its
// listening thread (which calls it, outside the lock).
class ReadyCall {
 public:
  void set(std::function<void()> ready) {
    runtime::MutexLock lock(mutex_);
    ready_ = std::make_shared<const std::function<void()>>(std::move(ready));
  }
  void operator()() const {
    std::shared_ptr<const std::function<void()>> ready;
    {
      runtime::MutexLock lock(mutex_);
      ready = ready_;
    }
    if (ready && *ready) (*ready)();
  }

 private:
  mutable runtime::Mutex mutex_;
  std::shared_ptr<const std::function<void()>> ready_ GUARDED_BY(mutex_);
};

// Waits until `fd` is readable, the stop signal is raised or `timeout`
// passes. True when `fd` is readable.
bool wait_readable(int fd, const StopSignal& stop, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  const int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
  if (ready <= 0 || (fds[0].revents & POLLIN)) return false;
  return n == 2 && fds[1].revents != 0;
}

std::string context_error(const redisContext* c) {
  if (c->errstr[0] == '\0') return "I/O error";
  return c->errstr;
}

class Listener {
 public:
  Listener(ConnectInfo info, std::vector<std::string> channels, runtime::Sender<Wake> tx,
           std::shared_ptr<const StopSignal> stop, std::shared_ptr<const ReadyCall> ready)
      : info_(std::move(info)),
        channels_(std::move(channels)),
        tx_(std::move(tx)),
        stop_(std::move(stop)),
        ready_(std::move(ready)) {
    info_.connect_timeout = kConnectTimeout;
    info_.command_timeout = kReadTimeout;
  }

  void run() {
    const Pool connector(info_);
    while (!tx_.is_closed()) {
      auto client = connector.connect();
      if (!client) {
        backoff("connect", client.error().message());
        continue;
      }
      redisContext* c = client->context.get();
      if (auto failed = subscribe(c)) {
        backoff("SUBSCRIBE", *failed);
        continue;
      }
      backoff_ = {};
      // Jobs may have come due while nobody listened.
      Wake now;
      if (tx_.try_send(now) == runtime::SendStatus::Sent) (*ready_)();
      auto failed = read_loop(c);
      if (!failed) return;
      backoff("pub/sub read", *failed);
    }
  }

 private:
  // Forwards a published message; other pushes (subscription confirmations)
  // are not wake-ups. False once the receiving end is gone.
  bool forward(const redisReply* r) {
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return true;
    const redisReply* kind = r->element[0];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return true;
    const redisReply* payload = r->element[2];
    Wake wake =
        payload->type == REDIS_REPLY_STRING ? parse_wake(std::string_view(payload->str, payload->len)) : std::nullopt;
    // A full channel drops the wake-up: the scheduler polls the queue anyway.
    const auto sent = tx_.try_send(wake);
    if (sent == runtime::SendStatus::Sent) (*ready_)();
    return sent != runtime::SendStatus::Closed;
  }

  // The error of a failed SUBSCRIBE, or none once every channel is confirmed.
  std::optional<std::string> subscribe(redisContext* c) {
    std::vector<const char*> argv{"SUBSCRIBE"};
    std::vector<size_t> lens{9};
    for (const std::string& ch : channels_) {
      argv.push_back(ch.data());
      lens.push_back(ch.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
      return context_error(c);
    size_t confirmed = 0;
    while (confirmed < channels_.size()) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return context_error(c);
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(static_cast<redisReply*>(raw), &freeReplyObject);
      if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(r->element[0]->str, r->element[0]->len) == "subscribe") {
        ++confirmed;
      } else if (!forward(r.get())) {
        return std::nullopt;  // checked again by the caller's loop
      }
    }
    return std::nullopt;
  }

  // Reads until the receiving end is gone (none) or the connection fails
  // (its error).
  std::optional<std::string> read_loop(redisContext* c) {
    for (;;) {
      if (tx_.is_closed()) return std::nullopt;
      void* raw = nullptr;
      if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) {
        return std::string(c->reader->errstr[0] ? c->reader->errstr : "protocol error");
      }
      if (raw != nullptr) {
        std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(static_cast<redisReply*>(raw), &freeReplyObject);
        if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
        if (!forward(r.get())) return std::nullopt;
        continue;
      }
      // Nothing buffered: wait for the socket, at most the read time-out.
      if (!wait_readable(c->fd, *stop_, kReadTimeout)) continue;
      if (redisBufferRead(c) != REDIS_OK) return context_error(c);
    }
  }

  void backoff(std::string_view stage, const std::string& error) {
    if (!backoff_.warned) {
      backoff_.warned = true;
      ORVANE_LOG_ERROR(kListenerTarget,
                       "push-dispatch: redis listener {} failed: {}; dispatch falls back to polling and the listener "
                       "keeps retrying (up to every {}s). If this Redis cannot SUBSCRIBE, turn push dispatch off "
                       "(push_dispatch = false, or ORVANE_PUSH_DISPATCH=false on the server)",
                       stage, error, kMaxDelay.count() / 1000);
    } else {
      ORVANE_LOG_DEBUG(kListenerTarget, "push-dispatch: redis listener {} failed again: {}", stage, error);
    }
    const auto until = Clock::now() + backoff_.next_wait();
    while (!tx_.is_closed()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return;
      wait_readable(-1, *stop_, std::min(left, kBackoffSlice));
    }
  }

  ConnectInfo info_;
  const std::vector<std::string> channels_;
  runtime::Sender<Wake> tx_;
  const std::shared_ptr<const StopSignal> stop_;
  const std::shared_ptr<const ReadyCall> ready_;
  ListenerBackoff backoff_;
};

// The scheduler's end: what the listener sent, as wake batches.
class ListenerFeed final : public WakeFeed {
 public:
  ListenerFeed(ConnectInfo info, std::vector<std::string> channels)
      : stop_(std::make_shared<const StopSignal>()), ready_(std::make_shared<ReadyCall>()) {
    auto [tx, rx] = runtime::make_channel<Wake>(kWakeCapacity);
    rx_ = std::move(rx);
    thread_ = std::thread([listener = Listener(std::move(info), std::move(channels), std::move(tx), stop_,
                                               ready_)]() mutable { listener.run(); });
  }

  ~ListenerFeed() override {
    rx_.close();
    stop_->raise();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<WakeBatch> next(std::chrono::milliseconds timeout) override {
    Wake item;
    const auto st = rx_.recv_for(item, timeout);
    if (st != runtime::RecvStatus::Received) {
      if (st == runtime::RecvStatus::Closed) std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    const int64_t now = now_ms();
    WakeBatch batch;
    do {
      if (!item || *item <= now)
        batch.due_now = true;
      else
        batch.times.push_back(*item);
    } while (rx_.try_recv(item) == runtime::RecvStatus::Received);
    return batch;
  }

  bool on_ready(std::function<void()> ready) override {
    ready_->set(std::move(ready));
    return true;
  }

 private:
  std::shared_ptr<const StopSignal> stop_;
  std::shared_ptr<ReadyCall> ready_;
  runtime::Receiver<Wake> rx_;
  std::thread thread_;
};

// A scheduler without queues has nothing to listen to.
class IdleFeed final : public WakeFeed {
 public:
  std::optional<WakeBatch> next(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
};

}  // namespace

std::chrono::milliseconds ListenerBackoff::next_wait() {
  const auto wait = delay;
  delay = std::min(delay * 2, kMaxDelay);
  return wait;
}

std::optional<int64_t> parse_wake(std::string_view payload) {
  auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!payload.empty() && blank(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && blank(payload.back())) payload.remove_suffix(1);
  if (payload.starts_with('+')) {
    payload.remove_prefix(1);
    if (payload.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), v);
  if (payload.empty() || ec != std::errc{} || end != payload.data() + payload.size()) return std::nullopt;
  return v;
}

std::unique_ptr<WakeFeed> start(RedisStorage store, const std::optional<std::string>& ns,
                                const std::vector<std::string>& queues) {
  if (queues.empty()) return std::make_unique<IdleFeed>();
  std::vector<std::string> channels;
  channels.reserve(queues.size());
  for (const std::string& q : queues) channels.push_back(notify_channel(store.prefix(), ns, q));
  return std::make_unique<ListenerFeed>(store.pool().info(), std::move(channels));
}

}  // namespace orvane::storage::redis_backend::listener

namespace orvane::storage {

std::unique_ptr<WakeFeed> RedisStorage::listen_for_wakes(const std::optional<std::string>& ns,
                                                         const std::vector<std::string>& queues) const {
  return redis_backend::listener::start(clone_handle(), ns, queues);
}

}  // namespace orvane::storage
