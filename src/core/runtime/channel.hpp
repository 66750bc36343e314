// Bounded multi-producer multi-consumer channel. Senders and receivers are
// cheap handles (copy to get another producer or consumer); the channel learns
// a disconnect when the last handle of one side is dropped, and either side may
// close it explicitly. Items already buffered stay receivable after close.
// A sender that finds too few free places can ask to be told when enough
// are free: the channel's place listener (given at creation) then runs once,
// on the thread whose take frees the last of them, after the channel's lock
// is released.
//
// Thread-safety: every handle may be used from any thread concurrently; one
// mutex guards the buffer, so no call holds it across user code.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(size_t cap, std::function<void()> listener)
      : capacity(cap == 0 ? 1 : cap), place_listener(std::move(listener)) {}

  const size_t capacity;
  const std::function<void()> place_listener;  // may be empty
  // State below is protected by mutex.
  Mutex mutex;
  CondVar readable;
  CondVar writable;
  std::deque<T> items GUARDED_BY(mutex);
  size_t senders GUARDED_BY(mutex) = 0;
  size_t receivers GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  // The free places a sender asked to hear of (0: none asked).
  size_t place_wanted GUARDED_BY(mutex) = 0;
  uint64_t wakes GUARDED_BY(mutex) = 0;  // Receiver::waker() calls so far
  // Receivers waiting in recv_for, and in recv_many_for with the fewest
  // items any of the latter waits for: a sender wakes a batch waiter only
  // once that many are buffered, not for every item.
  size_t item_waiters GUARDED_BY(mutex) = 0;
  size_t batch_waiters GUARDED_BY(mutex) = 0;
  size_t batch_wanted GUARDED_BY(mutex) = 0;

  bool send_blocked() const REQUIRES(mutex) { return closed || receivers == 0; }
  // After an item was buffered, under the mutex.
  void added_locked() REQUIRES(mutex) {
    if (batch_waiters == 0) {
      readable.notify_one();
    } else if (item_waiters > 0 || items.size() >= batch_wanted) {
      // A batch waiter that is not yet served waits on: wake everyone, so
      // an item waiter is never left asleep behind it.
      readable.notify_all();
    }
  }
  bool recv_done() const REQUIRES(mutex) { return closed || senders == 0; }
  void close_locked() REQUIRES(mutex) {
    closed = true;
    readable.notify_all();
    writable.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Never waits. Moves out of `value` only when it returns Sent.
  SendStatus try_send(T& value) {
    if (!s_) return SendStatus::Closed;
    MutexLock lock(s_->mutex);
    if (s_->send_blocked()) return SendStatus::Closed;
    if (s_->items.size() >= s_->capacity) return SendStatus::Full;
    s_->items.push_back(std::move(value));
    s_->added_locked();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // Waits up to `timeout` for a free place; Full means the time ran out.
  template <class Rep, class Period>
  SendStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return SendStatus::Closed;
    MutexLock lock(s_->mutex);
    const bool ready = s_->writable.wait_for(s_->mutex, timeout, [&]() REQUIRES(s_->mutex) {
      return s_->send_blocked() || s_->items.size() < s_->capacity;
    });
    if (s_->send_blocked()) return SendStatus::Closed;
    if (!ready) return SendStatus::Full;
    s_->items.push_back(std::move(value));
    s_->added_locked();
    return SendStatus::Sent;
  }

  // The channel's places, free or taken; 0 without a channel.
  size_t capacity() const { return s_ ? s_->capacity : 0; }
  // Free places right now; only grows between calls when this is the only sender.
  size_t free_slots() const {
    if (!s_) return 0;
    MutexLock lock(s_->mutex);
    if (s_->send_blocked()) return 0;
    return s_->capacity - s_->items.size();
  }
  // free_slots(); when it is 0 on an open channel, the place listener runs
  // once the next item is taken. Checked and armed under one lock, so a take
  // in between cannot be missed.
  size_t free_slots_or_notify() { return free_slots_or_notify_at(1); }
  // free_slots(); when fewer than `want` (at most the capacity) are free on
  // an open channel, the place listener runs once the take that frees the
  // `want`th place. The last such ask stands.
  size_t free_slots_or_notify_at(size_t want) {
    if (!s_) return 0;
    MutexLock lock(s_->mutex);
    if (s_->send_blocked()) return 0;
    const size_t free = s_->capacity - s_->items.size();
    want = std::min(want, s_->capacity);
    if (free < want && s_->place_listener) s_->place_wanted = want;
    return free;
  }
  bool is_closed() const {
    if (!s_) return true;
    MutexLock lock(s_->mutex);
    return s_->send_blocked();
  }
  void close() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->close_locked();
  }
  // Drops this handle; the last sender dropped ends the receivers' stream.
  void reset() {
    if (!s_) return;
    {
      MutexLock lock(s_->mutex);
      if (--s_->senders == 0) s_->readable.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Received fills `out`; Empty: nothing buffered; Closed: nothing buffered
  // and nothing more can come.
  RecvStatus try_recv(T& out) {
    if (!s_) return RecvStatus::Closed;
    bool freed = false;
    RecvStatus st;
    {
      MutexLock lock(s_->mutex);
      st = take_locked(out, freed);
    }
    if (freed) s_->place_listener();
    return st;
  }

  // Waits up to `timeout`; Empty means the time ran out.
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return RecvStatus::Closed;
    bool freed = false;
    RecvStatus st;
    {
      MutexLock lock(s_->mutex);
      ++s_->item_waiters;
      s_->readable.wait_for(s_->mutex, timeout,
                            [&]() REQUIRES(s_->mutex) { return !s_->items.empty() || s_->recv_done(); });
      --s_->item_waiters;
      st = take_locked(out, freed);
    }
    if (freed) s_->place_listener();
    return st;
  }

  // Waits up to `timeout` until `want` items are buffered, then appends up
  // to `want` of them to `out`: Received when it took any (at the time-out,
  // what was there), Empty when none came, Closed when none can. Senders
  // wake it once `want` are buffered rather than for each one.
  // With `woken_since` (a wakes() reading), a waker() call made since that
  // reading ends the wait too.
  template <class Rep, class Period>
  RecvStatus recv_many_for(std::vector<T>& out, size_t want, std::chrono::duration<Rep, Period> timeout,
                           std::optional<uint64_t> woken_since = std::nullopt) {
    if (!s_) return RecvStatus::Closed;
    want = std::max<size_t>(want, 1);
    bool freed = false;
    size_t took = 0;
    bool done = false;
    {
      MutexLock lock(s_->mutex);
      s_->batch_wanted = s_->batch_waiters == 0 ? want : std::min(s_->batch_wanted, want);
      ++s_->batch_waiters;
      s_->readable.wait_for(s_->mutex, timeout, [&]() REQUIRES(s_->mutex) {
        return s_->items.size() >= want || s_->recv_done() || (woken_since && s_->wakes != *woken_since);
      });
      if (--s_->batch_waiters == 0) s_->batch_wanted = 0;
      for (T item; took < want && take_locked(item, freed) == RecvStatus::Received; ++took)
        out.push_back(std::move(item));
      done = took == 0 && s_->recv_done();
    }
    if (freed) s_->place_listener();
    if (took > 0) return RecvStatus::Received;
    return done ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // A call that ends, at once, every recv_many_for wait given a wakes()
  // reading from before it: for a waiter whose reason to go on waiting can
  // end on another thread. Safe from any thread; holds the channel weakly,
  // so it does nothing once the channel is gone.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<detail::ChannelState<T>>(s_)] {
      const auto s = weak.lock();
      if (!s) return;
      MutexLock lock(s->mutex);
      ++s->wakes;
      if (s->batch_waiters > 0) s->readable.notify_all();
    };
  }
  // The waker() calls made so far; read before deciding to wait.
  uint64_t wakes() const {
    if (!s_) return 0;
    MutexLock lock(s_->mutex);
    return s_->wakes;
  }

  size_t size() const {
    if (!s_) return 0;
    MutexLock lock(s_->mutex);
    return s_->items.size();
  }
  // What a receive would answer Closed to, without taking an item: nothing
  // buffered and nothing more can come.
  bool ended() const {
    if (!s_) return true;
    MutexLock lock(s_->mutex);
    return s_->items.empty() && s_->recv_done();
  }
  void close() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->close_locked();
  }
  void reset() {
    if (!s_) return;
    {
      MutexLock lock(s_->mutex);
      if (--s_->receivers == 0) s_->writable.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  // `freed` is set when a sender waits to hear of the places now free.
  RecvStatus take_locked(T& out, bool& freed) REQUIRES(s_->mutex) {
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      s_->writable.notify_one();
      if (s_->place_wanted != 0 && s_->capacity - s_->items.size() >= s_->place_wanted) {
        s_->place_wanted = 0;
        freed = true;
      }
      return RecvStatus::Received;
    }
    return s_->recv_done() ? RecvStatus::Closed : RecvStatus::Empty;
  }
  void attach() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    ++s_->receivers;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A capacity of 0 is raised to 1: a rendezvous channel is not offered.
// `place_listener` serves Sender::free_slots_or_notify; it must not take the
// channel's own calls back into the channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, std::function<void()> place_listener = {}) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(place_listener));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::runtime
