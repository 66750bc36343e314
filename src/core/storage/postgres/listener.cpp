// The PostgreSQL wake source: a listener on the schema's wake channel
// (wake_notify.hpp) beside a ticker offering one wake-up every 250 ms. The
// ticker is the backstop: it bounds the wait for a job whose notification
// was lost (the listening session broke, or the job came in by a path that
// does not notify). The listening session is a connection of its own, not
// one of the pool's, held by a thread of its own that reconnects after a
// failure; while it is down only the ticker wakes. A reader that asked for
// ready calls is called from the listening thread as soon as a notification
// is heard, and finds the ticker's token by due_by().
// Behind a connection pooler there is no listening session: a transaction
// pooler lends a server session for one transaction at a time, so LISTEN
// would hear for whichever client holds that session next. The ticker alone
// wakes then, and one warning says so.
// Thread-safety: a feed is read by one thread at a time; its listening
// thread shares only the guarded state below.
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "core/log/log.hpp"
#include "core/migrations/schema_builder.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/wake_notify.hpp"

namespace orvane::storage {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{250};
// How often the listening thread looks at its stop flag while it waits.
constexpr int kPollMs = 100;
// A session heard nothing from this long is asked whether it is still there.
constexpr std::chrono::seconds kQuietProbe{30};
// The wait before a new session after one failed: doubled after each
// further failure up to the last (the ticker wakes the loop meanwhile).
constexpr std::chrono::milliseconds kFirstReconnectGap{1000};
constexpr std::chrono::milliseconds kLastReconnectGap{8000};

class NotifyFeed final : public WakeFeed {
 public:
  NotifyFeed(std::string conninfo, std::string channel, std::optional<std::string> ns, std::vector<std::string> queues)
      : conninfo_(std::move(conninfo)), channel_(std::move(channel)), ns_(std::move(ns)), queues_(std::move(queues)) {
    thread_ = std::thread([this] { listen_loop(); });
  }
  ~NotifyFeed() override {
    {
      runtime::MutexLock lock(mutex_);
      stop_ = true;
    }
    cv_stop_.notify_all();
    thread_.join();
  }

  std::optional<WakeBatch> next(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    runtime::MutexLock lock(mutex_);
    // The token of the latest tick not taken yet, if it has come.
    const auto tick = taken_ + kTick;
    cv_.wait_until(mutex_, std::min(deadline, tick), [&]() REQUIRES(mutex_) { return heard_; });
    const auto now = Clock::now();
    if (heard_) {
      // A wake-up just given also stands for the tick: the backstop counts
      // from here.
      taken_ = now;
      WakeBatch out{std::move(times_), due_};
      heard_ = false;
      due_ = false;
      times_.clear();
      return out;
    }
    if (now < tick) return std::nullopt;
    // Ticks passed while nobody read add up to one token.
    taken_ += ((now - taken_) / kTick) * kTick;
    return WakeBatch{{}, true};
  }

  bool on_ready(std::function<void()> ready) override {
    runtime::MutexLock lock(mutex_);
    ready_ = std::make_shared<const std::function<void()>>(std::move(ready));
    return true;
  }

  Clock::time_point due_by() const override { return taken_ + kTick; }

 private:
  bool stopping() {
    runtime::MutexLock lock(mutex_);
    return stop_;
  }

  // Waits up to `gap`, looking at the stop flag; false once stopping.
  bool pause(std::chrono::milliseconds gap) {
    runtime::MutexLock lock(mutex_);
    return !cv_stop_.wait_for(mutex_, gap, [&]() REQUIRES(mutex_) { return stop_; });
  }

  void hear(std::optional<int64_t> run_at) {
    std::shared_ptr<const std::function<void()>> ready;
    {
      runtime::MutexLock lock(mutex_);
      if (run_at && *run_at > wall_ms())
        times_.push_back(*run_at);
      else
        due_ = true;
      heard_ = true;
      ready = ready_;
    }
    cv_.notify_one();
    if (ready && *ready) (*ready)();
  }

  static int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  bool wanted(const postgres::WakePayload& p) const {
    if (p.ns != ns_) return false;
    return queues_.empty() || std::find(queues_.begin(), queues_.end(), p.queue) != queues_.end();
  }

  // One listening session: true when it ended by a stop (or none is to be
  // had: behind a pooler), false when it broke.
  bool session() {
    auto opened = postgres::Connection::open(conninfo_, nullptr);
    if (!opened) {
      if (!failing_) ORVANE_LOG_WARN(postgres::kLogTarget, "wake listener: {}", opened.error().message());
      failing_ = true;
      return false;
    }
    postgres::Connection& conn = **opened;
    if (conn.behind_pooler()) {
      ORVANE_LOG_WARN(postgres::kLogTarget,
                      "wake listener: the store is reached through a connection pooler, which does not carry LISTEN; "
                      "waking every {} ms instead",
                      kTick.count());
      return true;
    }
    if (auto st = conn.exec("LISTEN " + migrations::quote_ident(channel_)); !st) {
      if (!failing_) ORVANE_LOG_WARN(postgres::kLogTarget, "wake listener: {}", st.error().message());
      failing_ = true;
      return false;
    }
    if (failing_) ORVANE_LOG_INFO(postgres::kLogTarget, "wake listener: listening again on {}", channel_);
    failing_ = false;
    listened_ = true;
    // Jobs that came in while no session listened were not heard.
    hear(std::nullopt);
    PGconn* raw = conn.raw();
    auto heard_from = Clock::now();
    while (!stopping()) {
      pollfd fd{PQsocket(raw), POLLIN, 0};
      const int ready = ::poll(&fd, 1, kPollMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) {
        // A session that went silent (its NAT entry dropped) looks like a
        // quiet one: ask it something now and then, within the reply
        // time-out. What is heard meanwhile waits in libpq, read below.
        if (Clock::now() - heard_from < kQuietProbe) continue;
        if (auto st = conn.exec("SELECT 1"); !st) {
          ORVANE_LOG_WARN(postgres::kLogTarget, "wake listener: session lost: {}", st.error().message());
          failing_ = true;
          return false;
        }
      } else if (PQconsumeInput(raw) != 1) {
        ORVANE_LOG_WARN(postgres::kLogTarget, "wake listener: session lost: {}", PQerrorMessage(raw));
        failing_ = true;
        return false;
      }
      heard_from = Clock::now();
      while (PGnotify* n = PQnotifies(raw)) {
        auto payload = postgres::parse_wake_payload(n->extra ? n->extra : "");
        PQfreemem(n);
        if (!payload) {
          hear(std::nullopt);
        } else if (wanted(*payload)) {
          hear(payload->run_at);
        }
      }
    }
    return true;
  }

  void listen_loop() {
    std::chrono::milliseconds gap = kFirstReconnectGap;
    while (!stopping()) {
      if (session()) return;
      // A session that listened before it broke starts the gaps afresh.
      if (listened_) gap = kFirstReconnectGap;
      listened_ = false;
      if (!pause(gap)) return;
      gap = std::min(gap * 2, kLastReconnectGap);
    }
  }

  const std::string conninfo_;
  const std::string channel_;
  const std::optional<std::string> ns_;
  const std::vector<std::string> queues_;
  bool failing_ = false;   // the listening thread's own
  bool listened_ = false;  // likewise: the last session got to listen

  runtime::Mutex mutex_;
  runtime::CondVar cv_;       // something heard
  runtime::CondVar cv_stop_;  // stop asked
  bool stop_ GUARDED_BY(mutex_) = false;
  bool heard_ GUARDED_BY(mutex_) = false;
  bool due_ GUARDED_BY(mutex_) = false;
  std::vector<int64_t> times_ GUARDED_BY(mutex_);
  // The reader's ready call (on_ready); called outside mutex_.
  std::shared_ptr<const std::function<void()>> ready_ GUARDED_BY(mutex_);
  Clock::time_point taken_ = Clock::now();  // the reader's own
  std::thread thread_;
};

}  // namespace

std::unique_ptr<WakeFeed> PostgresStorage::listen_for_wakes(const std::optional<std::string>& ns,
                                                            const std::vector<std::string>& queues) const {
  return std::make_unique<NotifyFeed>(shared_->db_url, postgres::wake_channel(shared_->schema), ns, queues);
}

}  // namespace orvane::storage
