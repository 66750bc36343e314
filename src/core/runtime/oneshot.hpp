// One-shot channel: exactly one value travels from one sender to one receiver.
// Dropping the sender unsent is seen by the receiver as Closed.
//
// Thread-safety: the two ends may live on different threads; each end is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/channel.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

namespace detail {
template <class T>
struct OneshotState {
  Mutex mutex;
  CondVar ready;
  std::optional<T> value GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    MutexLock lock(s_->mutex);
    if (s_->receiver_gone || s_->value) return false;
    s_->value = std::move(value);
    s_->ready.notify_all();
    return true;
  }

 private:
  void drop() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->sender_gone = true;
    s_->ready.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->receiver_gone = true;
  }

  // Received fills `out`; Empty: time ran out; Closed: the sender left unsent.
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(s_->mutex);
    s_->ready.wait_for(s_->mutex, timeout,
                       [&]() REQUIRES(s_->mutex) { return s_->value.has_value() || s_->sender_gone; });
    if (s_->value) {
      out = std::move(*s_->value);
      s_->value.reset();
      s_->sender_gone = true;  // a second receive reports Closed
      return RecvStatus::Received;
    }
    return s_->sender_gone ? RecvStatus::Closed : RecvStatus::Empty;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orvane::runtime
