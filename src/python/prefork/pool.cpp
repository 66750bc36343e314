// The pool's run thread (start-up, dispatch, shutdown), the per-child reader
// threads and the cancel router. See pool.hpp for the contract and
// pool_internal.hpp for the lock rules.
#include "python/prefork/pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/log/log.hpp"
#include "core/worker/step_commit.hpp"
#include "core/worker/step_snapshot.hpp"
#include "python/prefork/pool_internal.hpp"
#include "python/prefork/watchdog.hpp"

namespace orvane::prefork {
namespace detail {

int64_t elapsed_ns(MonoClock::time_point since) {
  auto d = MonoClock::now() - since;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

CancelChannel::Offer CancelChannel::try_send(std::string id) {
  {
    runtime::MutexLock lk(mu_);
    if (closed_) return Offer::Closed;
    if (items_.size() >= cap_) return Offer::Full;
    items_.push_back(std::move(id));
  }
  cv_.notify_one();
  return Offer::Queued;
}

bool CancelChannel::recv(std::string& out) {
  runtime::MutexLock lk(mu_);
  while (!closed_ && items_.empty()) cv_.wait(mu_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void CancelChannel::close() {
  {
    runtime::MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace detail

using detail::ChildEntry;
using detail::kTarget;
using detail::RunState;

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

PoolResult retryable_failure(const InFlightJob& job, std::string error) {
  return PoolResult{ResultFailure{job.job_id, std::move(error), job.task_name, detail::elapsed_ns(job.dispatched_at),
                                  job.retry_count, job.max_retries, true, false},
                    job.epoch};
}

std::optional<PoolResult> to_job_result(wire::ExecutorMessage& m, std::string& payload) {
  if (auto* s = std::get_if<wire::Success>(&m)) {
    std::optional<std::vector<uint8_t>> result;
    if (s->result_len) result.emplace(payload.begin(), payload.end());
    return PoolResult{ResultSuccess{std::move(s->job_id), std::move(s->task_name), std::move(result), s->wall_time_ns}};
  }
  if (auto* f = std::get_if<wire::Failure>(&m)) {
    return PoolResult{ResultFailure{std::move(f->job_id), std::move(f->error), std::move(f->task_name), f->wall_time_ns,
                                    f->retry_count, f->max_retries, f->should_retry, f->timed_out}};
  }
  if (auto* c = std::get_if<wire::Cancelled>(&m)) {
    return PoolResult{ResultCancelled{std::move(c->job_id), std::move(c->task_name), c->wall_time_ns}};
  }
  if (auto* s = std::get_if<wire::Slept>(&m)) {
    return PoolResult{ResultSlept{std::move(s->job_id), std::move(s->task_name), s->wake_at, s->wall_time_ns}};
  }
  return std::nullopt;
}

// The job id and lease of a frame about a job; none for hello and heartbeat.
struct JobRef {
  const std::string* job_id = nullptr;
  const std::optional<std::string>* lease = nullptr;
};
JobRef job_ref(const wire::ExecutorMessage& m) {
  return std::visit(
      [](const auto& v) -> JobRef {
        if constexpr (requires {
                        v.job_id;
                        v.lease;
                      })
          return JobRef{&v.job_id, &v.lease};
        else
          return JobRef{};
      },
      m);
}

void answer_step_commit(ChildEntry& child, size_t index, const wire::StepAck& ack) {
  runtime::MutexLock lk(child.writer_mu);
  if (!child.writer) {
    ORVANE_LOG_WARN(kTarget, "[orvane] no live writer to answer prefork child {}'s step", index);
    return;
  }
  if (auto w = wire::write_scheduler_frame(*child.writer, ack, {}); !w) {
    ORVANE_LOG_WARN(kTarget, "[orvane] could not answer a step commit from prefork child {}: {}", index,
                    w.error().message());
  }
}

wire::StepAck step_refusal(const std::string& job_id, int32_t seq, const CoreError& e) {
  return wire::StepAck{job_id, seq, false, false, std::nullopt, e.message(), wire::step_failure_kind_for(e)};
}

// A task log's extra bytes as text: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    while (len <= 4 && i + len <= s.size() && !valid_utf8(s.substr(i, len))) ++len;
    if (len <= 4 && i + len <= s.size()) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The step's wait limit: what is left of its job's timeout, so a commit never
// outlives the attempt; none (the link's own limit) without a deadline.
int64_t commit_limit_ms(const InFlightJob& job) {
  if (!job.deadline) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*job.deadline - MonoClock::now()).count();
  return std::max<int64_t>(left, 1);
}

// Kills and reaps child `index` if it is still generation `gen`; a child whose
// stream can no longer be trusted is restarted with the next job.
void retire_child(ChildEntry& child, uint64_t gen) {
  runtime::MutexLock lk(child.process_mu);
  if (child.generation.load() != gen || !child.process) return;
  child.process->kill();
  child.process->wait();
}

// The reader of one child's link: every frame the child sends, handled by
// its kind, until the link ends or the results channel closes. Runs on its
// own thread (reader_thread); shares the run's state under that state's own
// locks.
class ChildReader {
 public:
  ChildReader(std::shared_ptr<RunState> state, size_t index, uint64_t gen, std::unique_ptr<wire::FrameReader> reader,
              std::shared_ptr<LeaseTable> leases)
      : state_(std::move(state)),
        index_(index),
        gen_(gen),
        reader_(std::move(reader)),
        leases_(std::move(leases)),
        child_(*state_->children[index]) {}

  void run() {
    for (;;) {
      auto frame = wire::read_executor_frame(*reader_);
      if (!frame) return link_ended(frame.error());
      JobRef ref = job_ref(frame->message);
      if (!ref.job_id) continue;  // hello, heartbeat
      const std::string job_id = *ref.job_id;
      if (stale_lease(job_id, ref, *frame)) continue;
      // One handler per frame kind; every kind that ends an attempt is a
      // result.
      const bool go_on = std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, wire::StepCommit>) {
              on_step_commit(job_id, m, frame->payload);
              return true;
            } else if constexpr (std::is_same_v<M, wire::Progress>) {
              if (auto link = state_->links->side_channel()) executor::send_progress(*link, job_id, m.progress);
              return true;
            } else if constexpr (std::is_same_v<M, wire::TaskLog>) {
              on_task_log(job_id, m, frame->payload);
              return true;
            } else {
              return on_result(job_id, frame->message, frame->payload);
            }
          },
          frame->message);
      if (!go_on) return;
    }
  }

 private:
  // Nothing more will be read from this child: its job cannot finish here.
  void link_ended(const wire::FrameError& error) {
    // A child that ends after its shutdown frame, with nothing running,
    // does what it was asked: not an error.
    if (error.kind() == wire::FrameError::Kind::PeerClosed && child_.shutdown_sent.load() &&
        !state_->slots.peek(index_)) {
      ORVANE_LOG_DEBUG(kTarget, "[orvane] prefork child {} closed its link after its shutdown", index_);
    } else {
      ORVANE_LOG_WARN(kTarget, "[orvane] prefork child {} reader error: {}", index_, error.message());
    }
    // Checked and taken under the process lock, which a restart holds while
    // it installs the successor, so a successor's job is never taken for
    // this child's.
    std::optional<InFlightJob> job;
    {
      runtime::MutexLock lk(child_.process_mu);
      if (child_.generation.load() != gen_) return;
      if (child_.process) {
        child_.process->kill();
        child_.process->wait();
      }
      job = state_->slots.take(index_);
    }
    if (!job) return;
    detail::decrement(child_.in_flight);
    state_->notify_idle();
    if (state_->winding_down.load()) {
      // Its attempt was cut short by the stop, not failed: reported as a
      // failure it would charge the job a retry. The owner of the dispatch
      // puts the job back instead.
      ORVANE_LOG_INFO(kTarget, "[orvane] prefork child {} stopped with the pool while running job {}", index_,
                      job->job_id);
    } else {
      state_->results->send(
          retryable_failure(*job, fmt::format("prefork child {} exited while running job {}", index_, job->job_id)));
    }
  }

  // A frame under a lease that is no longer current is refused: the job was
  // re-dispatched while that attempt still ran. True when it was.
  bool stale_lease(const std::string& job_id, const JobRef& ref, wire::Frame<wire::ExecutorMessage>& frame) {
    if (!leases_) return false;
    auto current = leases_->get(job_id);
    if (!current || (*ref.lease && **ref.lease == *current)) return false;
    ORVANE_LOG_ERROR(kTarget,
                     "[orvane] prefork child {} answered for job {} under a lease that is no longer current; "
                     "refusing it — the job was re-dispatched while that attempt was still running",
                     index_, job_id);
    if (auto* c = std::get_if<wire::StepCommit>(&frame.message)) {
      answer_step_commit(child_, index_, step_refusal(job_id, c->seq, CoreError::claim_lost(job_id)));
    } else if (to_job_result(frame.message, frame.payload)) {
      if (state_->slots.take_if(index_, job_id)) {
        detail::decrement(child_.in_flight);
        state_->notify_idle();
      }
    }
    return true;
  }

  void on_step_commit(const std::string& job_id, const wire::StepCommit& c, std::string& payload) {
    auto running = state_->slots.peek(index_);
    auto link = state_->links->steps();
    if (!running || running->job_id != job_id) {
      ORVANE_LOG_WARN(kTarget,
                      "[orvane] prefork child {} committed step '{}' of job {}, which it is not running; "
                      "refusing it",
                      index_, c.step_key, job_id);
      answer_step_commit(child_, index_, step_refusal(job_id, c.seq, CoreError::claim_lost(job_id)));
    } else if (link && state_->steps_relay && child_.steps.load()) {
      // Blocks this reader until the scheduler answers; the child waits for
      // that answer and sends nothing meanwhile.
      auto ack =
          executor::commit_step(*link, executor::StepCommitRequest{job_id, c.seq, c.step_key, c.kind, c.wake_at,
                                                                   std::move(payload), commit_limit_ms(*running)});
      answer_step_commit(child_, index_, ack);
    } else {
      // A worker run's child reaches its steps itself through its claim owner.
      ORVANE_LOG_WARN(kTarget,
                      "[orvane] prefork child {} committed step '{}' of job {}, but this pool relays no "
                      "steps; refusing it",
                      index_, c.step_key, job_id);
      auto e = CoreError::other(fmt::format(
          "step '{}' of job {} cannot be committed: this worker relays no durable steps", c.step_key, job_id));
      answer_step_commit(child_, index_, step_refusal(job_id, c.seq, e));
    }
  }

  void on_task_log(const std::string& job_id, const wire::TaskLog& t, const std::string& payload) {
    auto link = state_->links->side_channel();
    if (!link) return;
    std::optional<std::string> extra;
    if (t.extra_len) extra = lossy_utf8(payload);
    executor::send_task_log(*link, job_id, t.task_name, t.level, t.message, std::move(extra));
  }

  // A frame that ends an attempt; false when the results channel closed.
  bool on_result(const std::string& job_id, wire::ExecutorMessage& msg, std::string& payload) {
    auto result = to_job_result(msg, payload);
    if (!result) return true;
    auto record = state_->slots.take_if(index_, job_id);
    if (!record) {
      // Already settled (timed out, replaced) or not this child's job.
      ORVANE_LOG_DEBUG(kTarget, "[orvane] prefork child {} answered for job {} it is not running; discarding", index_,
                       job_id);
      return true;
    }
    result->epoch = record->epoch;
    detail::decrement(child_.in_flight);
    state_->notify_idle();
    return state_->results->send(std::move(*result));
  }

  std::shared_ptr<RunState> state_;
  const size_t index_;
  const uint64_t gen_;
  std::unique_ptr<wire::FrameReader> reader_;
  std::shared_ptr<LeaseTable> leases_;
  ChildEntry& child_;
};

void reader_thread(std::shared_ptr<RunState> state, size_t index, uint64_t gen,
                   std::unique_ptr<wire::FrameReader> reader, std::shared_ptr<LeaseTable> leases) {
  set_thread_name(fmt::format("orvane-prefork-reader-{}", index));
  ChildReader(std::move(state), index, gen, std::move(reader), std::move(leases)).run();
}

void cancel_router_thread(std::shared_ptr<detail::CancelChannel> rx, std::shared_ptr<RunState> state) {
  set_thread_name("orvane-prefork-cancel-router");
  std::string id;
  while (rx->recv(id)) {
    // A job not yet in a slot gets its cancel with its dispatch. One in a
    // slot has its job frame written already: the dispatcher records the job
    // under the child's writer lock and writes the frame before releasing
    // it, so a cancel never reaches a child ahead of its job.
    auto index = state->waiting_cancels.route_or_keep(state->slots, id);
    if (!index) continue;
    ChildEntry& child = *state->children[*index];
    runtime::MutexLock lk(child.writer_mu);
    if (!child.writer) continue;
    if (auto w = wire::write_scheduler_frame(*child.writer, wire::Cancel{id}, {}); !w) {
      ORVANE_LOG_WARN(kTarget, "[orvane] failed to forward cancel for {} to child {}: {}", id, *index,
                      w.error().message());
    }
  }
}

}  // namespace

std::optional<SpawnedChild> PreforkPool::spawn_logged(size_t i) {
  auto child =
      spawn_child_process(SpawnOptions{python_, app_path_, claim_owner_, steps_relay_, timings_.hello_timeout});
  if (child) return std::move(*child);
  ORVANE_LOG_ERROR(kTarget, "[orvane] failed to spawn prefork child {}: {}", i, child.error());
  runtime::MutexLock lk(spawn_error_mu_);
  spawn_error_ = child.error();
  return std::nullopt;
}

struct PreforkPool::Run {
  PreforkPool& pool;
  JobSource& jobs;
  std::shared_ptr<RunState> state;
  std::vector<std::thread> readers;
  std::string last_spawn_error;

  std::shared_ptr<LeaseTable> lease_table() {
    runtime::MutexLock lk(pool.lease_mu_);
    return pool.lease_table_;
  }
  std::shared_ptr<worker_run::StartGate> start_gate() {
    runtime::MutexLock lk(pool.lease_mu_);
    return pool.start_gate_;
  }

  // Asked once the job has a child: it may have waited long for one. False
  // when the job ends here unstarted (reported when it was cancelled).
  bool may_start(const PoolJob& job) {
    auto gate = start_gate();
    if (!gate) return true;
    auto epoch = epoch_of(job);
    const Job starting =
        gate->start_notice(job.id, job.task_name, job.queue, job.retry_count, job.namespace_,
                           std::span(reinterpret_cast<const uint8_t*>(job.payload.data()), job.payload.size()));
    using Verdict = worker_run::StartGate::Verdict;
    switch (gate->admit(starting, epoch)) {
      case Verdict::Start:
        return true;
      case Verdict::Cancelled:
        ORVANE_LOG_INFO(kTarget, "[orvane] job {} was cancelled while it waited for a prefork child; not running it",
                        job.id);
        report(PoolResult{ResultCancelled{job.id, job.task_name, 0}, epoch});
        return false;
      case Verdict::Superseded:
        ORVANE_LOG_INFO(kTarget, "[orvane] job {} was settled while it waited for a prefork child; not running it",
                        job.id);
        return false;
    }
    return true;
  }

  // Returns false only when the reader thread could not be started.
  bool spawn(size_t i, bool& started) { return install(i, pool.spawn_logged(i), started); }

  // Puts a started child (or records its failed start) in slot i, with its
  // reader thread. Returns false only when that thread could not be started.
  bool install(size_t i, std::optional<SpawnedChild> child, bool& started) {
    started = false;
    if (!child) {
      last_spawn_error = pool.last_spawn_error();
      return true;
    }
    auto leases = lease_table();
    ORVANE_LOG_INFO(kTarget, "[orvane] prefork child {} ready", i);
    ChildEntry& entry = *state->children[i];
    entry.steps = child->steps;
    entry.lease = child->lease;
    if (!child->lease) leases.reset();
    {
      runtime::MutexLock lk(entry.writer_mu);
      entry.writer = std::move(child->writer);
    }
    uint64_t gen = 0;
    {
      runtime::MutexLock lk(entry.process_mu);
      if (entry.process) entry.process->exited();  // reap the old one if it is gone
      entry.process = std::move(child->process);
      gen = entry.generation.fetch_add(1) + 1;
    }
    if (auto job = state->slots.take(i)) {
      state->results->send(
          retryable_failure(*job, fmt::format("prefork child {} was replaced while running job {}", i, job->job_id)));
    }
    entry.in_flight = 0;
    try {
      readers.emplace_back(reader_thread, state, i, gen, std::move(child->reader), std::move(leases));
    } catch (const std::system_error&) {
      return false;
    }
    started = true;
    return true;
  }

  bool is_dead(size_t i) {
    ChildEntry& entry = *state->children[i];
    runtime::MutexLock lk(entry.process_mu);
    return !entry.process || entry.process->exited();
  }

  bool has_writer(size_t i) {
    ChildEntry& entry = *state->children[i];
    runtime::MutexLock lk(entry.writer_mu);
    return entry.writer != nullptr;
  }

  // Children whose spawn failed are marked in `failed` and not tried again
  // until the next job: a child that cannot start is not retried in a loop
  // while a job waits for its siblings.
  bool restart_dead(std::vector<char>& failed) {
    for (size_t i = 0; i < state->children.size(); ++i) {
      if (failed[i] || !is_dead(i)) continue;
      ORVANE_LOG_WARN(kTarget, "[orvane] prefork child {} died, restarting", i);
      uint64_t total = pool.restarts_.fetch_add(1) + 1;
      bool started = false;
      if (!spawn(i, started)) return false;
      if (started) {
        ORVANE_LOG_INFO(kTarget, "[orvane] prefork child {} restarted (total restarts: {})", i, total);
      } else {
        failed[i] = 1;
      }
    }
    return true;
  }

  void report(PoolResult r) { state->results->send(std::move(r)); }

  // The job's current lease, and the epoch it encodes.
  std::optional<std::string> lease_of(const PoolJob& job) {
    auto table = lease_table();
    return table ? table->get(job.id) : std::nullopt;
  }
  std::optional<uint64_t> epoch_of(const PoolJob& job) {
    auto lease = lease_of(job);
    return lease ? scheduler::decode_epoch(*lease) : std::nullopt;
  }

  void refuse(const PoolJob& job, std::string error, bool retry) {
    report(PoolResult{
        ResultFailure{job.id, std::move(error), job.task_name, 0, job.retry_count, job.max_retries, retry, false},
        epoch_of(job)});
  }

  // A job taken after stop(): back to its owner unrun, or failed retryable
  // where the owner cannot take it back.
  void unrun(const PoolJob& job) {
    if (jobs.give_back(job)) return;
    refuse(job, fmt::format("the prefork pool stopped before job {} was dispatched", job.id), true);
  }

  // Picks an idle child, waiting for one while all are busy. Returns none
  // when the job cannot be placed (already reported) or the pool is stopping.
  std::expected<std::optional<size_t>, std::string> choose(const PoolJob& job) {
    std::vector<char> failed(state->children.size(), 0);
    for (;;) {
      // A stopping pool starts no child: one started now would miss the
      // shutdown and its kill, and outlive the run.
      if (pool.stop_.load()) {
        unrun(job);
        return std::optional<size_t>{};
      }
      if (!restart_dead(failed)) return std::unexpected("failed to spawn prefork reader thread");
      bool any_live = false;
      for (size_t i = 0; i < state->children.size(); ++i) {
        if (!has_writer(i) || is_dead(i)) continue;
        any_live = true;
        if (state->slots.empty(i) && state->children[i]->in_flight.load() == 0) return i;
      }
      if (!any_live) {
        // Every child is gone and none could be started again: whatever
        // stopped them stops every later job too, so the pool ends rather
        // than fail the backlog one job at a time. The job was never run and
        // goes back to its owner as it was.
        ORVANE_LOG_ERROR(kTarget, "[orvane] no live prefork child for job {}", job.id);
        if (!jobs.give_back(job)) {
          refuse(job, fmt::format("no prefork child could be started to run job {}: {}", job.id, last_spawn_error),
                 true);
        }
        return std::unexpected(pool.cannot_start(last_spawn_error));
      }
      runtime::MutexLock lk(state->idle_mu);
      state->idle_cv.wait_for(state->idle_mu, std::chrono::milliseconds(100));
    }
  }

  std::expected<void, std::string> dispatch(const PoolJob& job) {
    auto chosen = choose(job);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return {};
    size_t i = **chosen;
    ChildEntry& entry = *state->children[i];
    if (!may_start(job)) return {};

    // The steps the job already committed ride in front of it; a job whose
    // steps cannot be read is not run, since it would repeat them.
    std::string snapshot;
    if (pool.steps_relay_) {
      std::string reason;
      auto link = pool.links_->steps();
      if (!link) {
        reason = "the attach has not installed its step channel yet";
      } else if (auto steps = executor::lookup_job_list_or_error(*link, job.id); !steps) {
        reason = steps.error().message();
      } else if (!steps->empty() && !entry.steps.load()) {
        reason = fmt::format(
            "the task runner for this job did not claim the step capability, so it cannot replay the {} step(s) "
            "already committed",
            steps->size());
      } else if (!steps->empty()) {
        snapshot = wire::encode_job_steps(*steps);
      }
      if (!reason.empty()) {
        ORVANE_LOG_ERROR(kTarget, "[orvane] not dispatching job {}: its committed steps could not be read ({})", job.id,
                         reason);
        refuse(job,
               fmt::format("the steps job {} already committed could not be read, so it was not dispatched: {}", job.id,
                           reason),
               true);
        return {};
      }
    }
    std::vector<std::string> middleware;
    if (auto link = pool.links_->side_channel()) middleware = executor::lookup_job_list(*link, job.id);

    wire::Job frame{job.id,         job.task_name,  job.payload.size(),    job.retry_count, job.max_retries, job.queue,
                    job.timeout_ms, job.namespace_, std::move(middleware), job.metadata,    std::nullopt};
    const auto lease = lease_of(job);
    if (entry.lease.load()) frame.lease = lease;
    std::optional<wire::FrameError> error;
    bool no_writer = false;
    bool cancelled = false;
    {
      runtime::MutexLock lk(entry.writer_mu);
      // Recorded under the writer lock (see cancel_router_thread), taking the
      // cancel kept for the job while it waited for this child, if any.
      auto now = MonoClock::now();
      cancelled = state->waiting_cancels.put_and_collect(
          state->slots, i,
          InFlightJob{job.id, job.task_name, now, deadline_for(now, job.timeout_ms), job.timeout_ms, job.retry_count,
                      job.max_retries, lease ? scheduler::decode_epoch(*lease) : std::nullopt});
      // Raised before the write: a fast child may answer before this thread
      // runs again, and its reader lowers the counter.
      entry.in_flight.fetch_add(1);
      if (!entry.writer) {
        no_writer = true;
      } else if (!snapshot.empty()) {
        if (auto w = wire::write_scheduler_frame(*entry.writer, wire::JobSteps{job.id, snapshot.size()}, snapshot);
            !w) {
          error = w.error();
        }
      }
      if (!no_writer && !error) {
        // A kept cancel goes out in the same write as its job, so the child
        // reads both before it starts the job and ends it unstarted.
        if (auto w = wire::write_scheduler_frame(*entry.writer, frame, job.payload, !cancelled); !w) {
          error = w.error();
        } else if (cancelled) {
          if (auto c = wire::write_scheduler_frame(*entry.writer, wire::Cancel{job.id}, {}); !c) error = c.error();
        }
      }
    }
    if (!no_writer && !error) return {};

    auto record = state->slots.take_if(i, job.id);
    detail::decrement(entry.in_flight);
    state->notify_idle();
    // Not delivered: kept again for the job's next dispatch here.
    if (cancelled) (void)state->waiting_cancels.route_or_keep(state->slots, job.id);
    if (!record) return {};  // the child answered or died meanwhile; settled there
    if (no_writer) {
      ORVANE_LOG_ERROR(kTarget, "[orvane] no live writer for child {}, dropping job {}", i, job.id);
      report(retryable_failure(*record, fmt::format("no live writer for prefork child {}", i)));
      return {};
    }
    ORVANE_LOG_ERROR(kTarget, "[orvane] failed to send job {} to child {}: {}", job.id, i, error->message());
    using K = wire::FrameError::Kind;
    if (error->kind() == K::HeaderTooLarge || error->kind() == K::PayloadTooLarge) {
      // Nothing was written and the link is intact; the job can never fit.
      report(PoolResult{
          ResultFailure{job.id, fmt::format("job {} cannot be sent to a prefork child: {}", job.id, error->message()),
                        job.task_name, 0, job.retry_count, job.max_retries, false, false},
          record->epoch});
      return {};
    }
    // A frame may be half written: the stream is no longer in step.
    retire_child(entry, entry.generation.load());
    report(retryable_failure(
        *record, fmt::format("failed to send job {} to prefork child {}: {}", job.id, i, error->message())));
    return {};
  }

  void shutdown(std::unique_ptr<Watchdog>& watchdog, std::thread& router) {
    state->winding_down.store(true);
    std::shared_ptr<detail::CancelChannel> tx;
    {
      runtime::MutexLock lk(pool.cancel_mu_);
      tx = std::move(pool.cancel_tx_);
    }
    if (tx) tx->close();
    if (watchdog) watchdog->stop();
    for (size_t i = 0; i < state->children.size(); ++i) {
      ChildEntry& entry = *state->children[i];
      runtime::MutexLock lk(entry.writer_mu);
      if (!entry.writer) continue;
      entry.shutdown_sent.store(true);
      (void)wire::write_scheduler_frame(*entry.writer, wire::Shutdown{}, {});
      ORVANE_LOG_INFO(kTarget, "[orvane] sent shutdown to prefork child {}", i);
    }
    for (size_t i = 0; i < state->children.size(); ++i) {
      ChildEntry& entry = *state->children[i];
      runtime::MutexLock lk(entry.process_mu);
      if (!entry.process) continue;
      // Up to the per-child wait, and never past the owner's drain deadline,
      // read again at every step: a stop request closes the job channel (and
      // so starts this shutdown) before the owner has set its deadline.
      const auto waited_from = MonoClock::now();
      const auto until = [&] {
        auto by = waited_from + pool.timings_.shutdown_wait;
        if (auto drain_end = pool.drain_deadline()) by = std::min(by, *drain_end);
        return by;
      };
      while (!entry.process->exited() && MonoClock::now() < until()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!entry.process->exited()) {
        const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until() - waited_from),
                                    std::chrono::milliseconds(0));
        ORVANE_LOG_WARN(kTarget, "[orvane] prefork child {} did not exit within {} ms of shutdown, killing", i,
                        limit.count());
        pool.note_kill();
        entry.process->kill();
        entry.process->wait();
      }
      ORVANE_LOG_INFO(kTarget, "[orvane] prefork child {} exited", i);
    }
    {
      runtime::MutexLock lk(pool.reap_mu_);
      pool.reaped_ = true;
    }
    pool.reap_cv_.notify_all();
    for (auto& entry : state->children) {
      runtime::MutexLock lk(entry->writer_mu);
      entry->writer.reset();
    }
    for (auto& t : readers) t.join();
    if (watchdog) watchdog->join();
    if (router.joinable()) router.join();
  }
};

std::shared_ptr<PreforkPool> PreforkPool::pool_config(size_t children, std::string app_path,
                                                      std::optional<std::string> claim_owner, bool steps_relay,
                                                      std::string default_python) {
  std::shared_ptr<PreforkPool> pool(new PreforkPool());
  pool->n_ = children;
  pool->app_path_ = std::move(app_path);
  pool->claim_owner_ = std::move(claim_owner);
  pool->steps_relay_ = steps_relay;
  // Used as given (even empty) when it is valid Unicode; the default otherwise.
  const char* py = std::getenv("ORVANE_PYTHON");
  pool->python_ = py && valid_utf8(py) ? std::string(py) : std::move(default_python);
  return pool;
}

PreforkPool::PreforkPool() : links_(std::make_shared<detail::LinkHolders>()) {}

namespace {

// Children start() brought up that no run took: they hold no job.
void reap_unused(std::vector<std::optional<SpawnedChild>>& children) {
  for (auto& child : children) {
    if (!child || !child->process) continue;
    child->process->kill();
    child->process->wait();
  }
}

}  // namespace

PreforkPool::~PreforkPool() {
  if (started_) reap_unused(*started_);
}

std::string PreforkPool::cannot_start(const std::string& child_error) const {
  return fmt::format(
      "no prefork child could be started: the interpreter '{}' running -m orvane.prefork with app_path '{}' failed: "
      "{} (ORVANE_PYTHON names the interpreter, which must have orvane installed; app_path must import there)",
      python_, app_path_, child_error);
}

std::shared_ptr<detail::CancelChannel> PreforkPool::open_cancels() {
  runtime::MutexLock lk(cancel_mu_);
  if (!cancel_tx_) cancel_tx_ = std::make_shared<detail::CancelChannel>(1024);
  return cancel_tx_;
}

std::expected<void, std::string> PreforkPool::start() {
  // The owner claims jobs for this pool from here on, and its run may begin
  // claiming before run() is reached: cancels queue for the router from now.
  (void)open_cancels();
  // Each child is a new interpreter importing the application, and spawning
  // waits for its hello: started one after the other, a pool of N took N such
  // start-ups before its first job. The spawns go out together; a thread that
  // cannot be made spawns its child here instead.
  std::vector<std::optional<SpawnedChild>> children(n_);
  std::vector<std::thread> spawners;
  spawners.reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    try {
      spawners.emplace_back([this, &children, i] { children[i] = spawn_logged(i); });
    } catch (const std::system_error&) {
      children[i] = spawn_logged(i);
    }
  }
  for (auto& t : spawners) t.join();
  const bool any = std::ranges::any_of(children, [](const auto& c) { return c.has_value(); });
  {
    runtime::MutexLock lk(started_mu_);
    started_ = std::move(children);
  }
  if (!any) {
    ORVANE_LOG_ERROR(kTarget, "[orvane] no prefork children started, aborting");
    return std::unexpected(cannot_start(n_ == 0 ? "the pool has no children" : last_spawn_error()));
  }
  return {};
}

bool PreforkPool::stop() { return stop_.exchange(true); }

void PreforkPool::set_side_channel_link(std::shared_ptr<executor::ExecutorLink> link) {
  runtime::MutexLock lk(links_->mu);
  links_->side = std::move(link);
}

void PreforkPool::set_step_link(std::shared_ptr<executor::ExecutorLink> link) {
  runtime::MutexLock lk(links_->mu);
  links_->step = std::move(link);
}

std::shared_ptr<executor::ExecutorLink> PreforkPool::side_channel_link() const { return links_->side_channel(); }

void PreforkPool::set_drain_deadline(std::chrono::steady_clock::time_point deadline) {
  runtime::MutexLock lk(run_mu_);
  drain_deadline_ = deadline;
}

std::optional<std::chrono::steady_clock::time_point> PreforkPool::drain_deadline() const {
  runtime::MutexLock lk(run_mu_);
  return drain_deadline_;
}

void PreforkPool::note_kill() {
  {
    runtime::MutexLock lk(reap_mu_);
    last_kill_ = std::chrono::steady_clock::now();
  }
  reap_cv_.notify_all();
}

bool PreforkPool::await_reaped(std::chrono::milliseconds bound) const {
  runtime::MutexLock lk(reap_mu_);
  const auto begun_by = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (reaped_) return true;
    const auto until = last_kill_ ? std::max(begun_by, *last_kill_ + bound) : begun_by;
    if (std::chrono::steady_clock::now() >= until) return false;
    reap_cv_.wait_until(reap_mu_, until);
  }
}

std::vector<std::string> PreforkPool::running_jobs() const {
  std::shared_ptr<RunState> state;
  {
    runtime::MutexLock lk(run_mu_);
    state = running_;
  }
  return state ? state->slots.job_ids() : std::vector<std::string>{};
}

std::string PreforkPool::last_spawn_error() const {
  runtime::MutexLock lk(spawn_error_mu_);
  return spawn_error_;
}

void PreforkPool::cancel(const std::string& job_id) {
  runtime::MutexLock lk(cancel_mu_);
  if (!cancel_tx_) return;
  if (cancel_tx_->try_send(job_id) == detail::CancelChannel::Offer::Full) {
    ORVANE_LOG_WARN(kTarget, "[orvane] prefork cancel channel full, dropping cancel for {}", job_id);
  }
}

void PreforkPool::set_lease_table(std::shared_ptr<LeaseTable> table) {
  runtime::MutexLock lk(lease_mu_);
  lease_table_ = std::move(table);
}

void PreforkPool::set_start_gate(std::shared_ptr<worker_run::StartGate> gate) {
  runtime::MutexLock lk(lease_mu_);
  start_gate_ = std::move(gate);
}

std::expected<void, std::string> PreforkPool::run(JobSource& jobs, std::shared_ptr<ResultSink> results) {
  {
    runtime::MutexLock lk(reap_mu_);
    reaped_ = false;
    last_kill_.reset();
  }
  // Open before any job can be claimed for this pool (see open_cancels).
  auto channel = open_cancels();
  Run r{*this, jobs, std::make_shared<RunState>(n_), {}, {}};
  r.state->results = std::move(results);
  r.state->links = links_;
  r.state->steps_relay = steps_relay_;
  {
    runtime::MutexLock lk(run_mu_);
    running_ = r.state;
  }
  std::unique_ptr<Watchdog> watchdog;
  std::thread router;
  std::string abnormal;

  std::optional<std::vector<std::optional<SpawnedChild>>> ready;
  {
    runtime::MutexLock lk(started_mu_);
    ready.swap(started_);
  }
  size_t live = 0;
  for (size_t i = 0; i < n_; ++i) {
    bool started = false;
    const bool installed =
        ready ? r.install(i, std::exchange((*ready)[i], std::nullopt), started) : r.spawn(i, started);
    if (!installed) {
      abnormal = "failed to spawn prefork reader thread";
      break;
    }
    live += started ? 1 : 0;
  }
  if (ready) reap_unused(*ready);  // those left when a reader could not be started
  if (abnormal.empty() && live == 0) {
    ORVANE_LOG_ERROR(kTarget, "[orvane] no prefork children started, aborting");
    r.shutdown(watchdog, router);
    runtime::MutexLock lk(run_mu_);
    running_.reset();
    return {};
  }
  if (abnormal.empty()) {
    ORVANE_LOG_INFO(kTarget, "[orvane] prefork pool running with {} children", live);
    try {
      router = std::thread(cancel_router_thread, channel, r.state);
    } catch (const std::system_error&) {
      abnormal = "failed to spawn prefork cancel-router thread";
    }
    if (abnormal.empty()) {
      try {
        watchdog = std::make_unique<Watchdog>(r.state);
      } catch (const std::system_error&) {
        abnormal = "failed to spawn prefork watchdog thread";
      }
    }
  }
  while (abnormal.empty()) {
    auto job = jobs.recv();
    if (!job) break;
    if (stop_.load()) {
      r.unrun(*job);
      break;
    }
    if (auto d = r.dispatch(*job); !d) abnormal = d.error();
  }
  r.shutdown(watchdog, router);
  {
    runtime::MutexLock lk(run_mu_);
    running_.reset();
  }
  if (!abnormal.empty()) return std::unexpected(abnormal);
  return {};
}

}  // namespace orvane::prefork
