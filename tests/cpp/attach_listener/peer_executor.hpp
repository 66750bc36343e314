// An executor for the listener tests, built from the real attach road
// (connect and handshake) with a scripted job runner in place of the prefork
// pool: each job is handed to `on_job` on one of `slots` worker threads,
// which answers it through the peer. The peer counts how many jobs it holds
// at once, so a scheduler that sends more than the slots is caught.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/oneshot.hpp"
#include "core/worker/attach_dial.hpp"
#include "core/worker/attach_transport.hpp"
#include "core/worker/frame_io.hpp"
#include "core/worker/handshake.hpp"
#include "core/worker/step_snapshot.hpp"
#include "core/worker/tls.hpp"

namespace orvane::attach_listener::testing {

struct PeerJob {
  wire::Job job;
  std::string payload;
  std::optional<std::string> snapshot;  // the job_steps payload sent before it
};

class PeerExecutor {
 public:
  struct Options {
    std::string address;
    std::optional<std::string> token;
    tls::TlsOptions tls;
    uint32_t slots = 2;
    std::vector<std::string> capabilities{"steps"};
    std::vector<std::string> tasks{"work", "slow", "steps"};  // the tasks the tests enqueue
    std::string id = "peer";
  };
  using OnJob = std::function<void(PeerExecutor&, const PeerJob&)>;

  // The attach error's text (connect or handshake) when it fails.
  static std::expected<std::unique_ptr<PeerExecutor>, std::string> attach(const Options& o, OnJob on_job) {
    auto address = executor::parse_attach_address(o.address);
    if (!address) return std::unexpected(address.error().message);
    auto transport = executor::connect(*address, std::chrono::seconds(5), &o.tls);
    if (!transport) return std::unexpected(transport.error().message);
    executor::ExecutorConfig config("test", "0");
    config.executor_id = o.id;
    config.slots = o.slots;
    config.capabilities = o.capabilities;
    config.tasks = o.tasks;
    if (o.token) config.token = executor::Secret(*o.token);
    auto link = executor::handshake(std::move(*transport), std::move(config));
    if (!link) return std::unexpected(link.error().message());
    return std::unique_ptr<PeerExecutor>(new PeerExecutor(std::move(*link), o.slots, std::move(on_job)));
  }

  ~PeerExecutor() {
    close();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (reader_.joinable()) reader_.join();
  }

  const std::vector<std::string>& scheduler_capabilities() const { return link_.scheduler_capabilities; }

  bool send(const wire::ExecutorMessage& m, std::string_view payload = "") {
    std::lock_guard lock(write_mu_);
    return wire::write_executor_frame(*link_.writer, m, payload).has_value();
  }
  // Answers the job as done; the job no longer counts as held.
  void succeed(const PeerJob& j, std::string result = "ok") {
    release();
    send(wire::Success{j.job.id, result.size(), j.job.task_name, 1000, j.job.lease}, result);
  }
  void release() { held_.fetch_sub(1); }
  // Commits a step and waits for the scheduler's answer (none when the link ended).
  std::optional<wire::StepAck> commit(const PeerJob& j, int32_t seq, const std::string& key, std::string result) {
    auto [tx, rx] = runtime::make_oneshot<wire::StepAck>();
    {
      std::lock_guard lock(mu_);
      waiters_.insert_or_assign({j.job.id, seq}, std::move(tx));
    }
    send(wire::StepCommit{j.job.id, seq, key, StepKind::Run, std::nullopt, result.size(), j.job.lease}, result);
    wire::StepAck ack;
    if (rx.recv_for(ack, std::chrono::seconds(10)) != runtime::RecvStatus::Received) return std::nullopt;
    return ack;
  }
  // Ends the connection the way a killed process does.
  void close() { link_.close(); }

  bool shutdown_received() const { return shutdown_.load(); }
  bool reader_ended() const { return reader_done_.load(); }
  uint32_t most_held() const { return most_held_.load(); }
  size_t jobs_seen() const { return jobs_seen_.load(); }

 private:
  PeerExecutor(executor::AttachedLink link, uint32_t slots, OnJob on_job)
      : link_(std::move(link)), slots_(slots), on_job_(std::move(on_job)) {
    for (uint32_t i = 0; i < slots_; ++i) workers_.emplace_back([this] { work(); });
    reader_ = std::thread([this] { read(); });
  }

  void read() {
    std::map<std::string, std::string> snapshots;
    for (;;) {
      auto frame = wire::read_scheduler_frame(*link_.reader);
      if (!frame) break;
      auto& m = frame->message;
      if (auto* steps = std::get_if<wire::JobSteps>(&m)) {
        snapshots[steps->job_id] = std::move(frame->payload);
      } else if (auto* job = std::get_if<wire::Job>(&m)) {
        uint32_t now = held_.fetch_add(1) + 1;
        uint32_t most = most_held_.load();
        while (now > most && !most_held_.compare_exchange_weak(most, now)) {
        }
        ++jobs_seen_;
        PeerJob pj{*job, std::move(frame->payload), std::nullopt};
        if (auto it = snapshots.find(job->id); it != snapshots.end()) {
          pj.snapshot = std::move(it->second);
          snapshots.erase(it);
        }
        {
          std::lock_guard lock(mu_);
          queue_.push_back(std::move(pj));
        }
        cv_.notify_one();
      } else if (auto* ack = std::get_if<wire::StepAck>(&m)) {
        std::optional<runtime::OneshotSender<wire::StepAck>> waiter;
        {
          std::lock_guard lock(mu_);
          auto it = waiters_.find({ack->job_id, ack->seq});
          if (it != waiters_.end()) {
            waiter.emplace(std::move(it->second));
            waiters_.erase(it);
          }
        }
        if (waiter) waiter->send(*ack);
      } else if (std::holds_alternative<wire::Shutdown>(m)) {
        shutdown_ = true;
      }
    }
    {
      std::lock_guard lock(mu_);
      waiters_.clear();
    }
    reader_done_ = true;
  }

  void work() {
    for (;;) {
      PeerJob j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (done_) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      on_job_(*this, j);
    }
  }

  executor::AttachedLink link_;
  const uint32_t slots_;
  const OnJob on_job_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerJob> queue_;
  std::map<std::pair<std::string, int32_t>, runtime::OneshotSender<wire::StepAck>> waiters_;
  bool done_ = false;
  std::atomic<uint32_t> held_{0};
  std::atomic<uint32_t> most_held_{0};
  std::atomic<size_t> jobs_seen_{0};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> reader_done_{false};
  std::vector<std::thread> workers_;
  std::thread reader_;
};

}  // namespace orvane::attach_listener::testing
