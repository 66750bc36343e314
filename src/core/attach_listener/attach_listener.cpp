// Accepting, admitting and serving remote executors; dispatch and results.
#include "core/attach_listener/attach_listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "core/attach_listener/admission.hpp"
#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/worker/step_snapshot.hpp"

namespace orvane::attach_listener {
namespace {

// Listens for executors, admits each connection on a thread of its own, and sends claimed jobs
// over the links that result. The accept thread takes connections and reaps finished ones, and
// each link's thread reads frames and turns outcomes or a lost link into job results. A separate
// run loop moves jobs from the channel to a link with a free slot and parks those that must wait.
// The three meet in state under mu_, with room_ and room_seq_ telling the run loop that a slot may
// have opened. Shutting down sets closing_ and joins the accept thread before the link threads.
constexpr std::string_view kTarget = "orvane_core::scheduler::attach";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The failure an executor sends for a job it declines because it is stopping.
constexpr std::string_view kDrainingDecline = "': the executor is draining";

std::string os_text(int err) { return executor::IoError::os(err).message; }

// 30000 ms as "30 s", 250 ms as "250 ms".
std::string span_text(std::chrono::milliseconds span) {
  // Whole seconds print as seconds, anything else as milliseconds: 1500 ms stays "1500 ms", since
  // dividing would lose the half second.
  return span.count() % 1000 == 0 ? fmt::format("{} s", span.count() / 1000) : fmt::format("{} ms", span.count());
}

// Binds and listens on the address; the bound "host:port" or the reason.
std::expected<std::pair<int, std::string>, std::string> bind_listener(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host the node is null, and AI_PASSIVE makes that the wildcard address.
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Holds the reason of the latest failed candidate, so if none binds the caller learns why the
  // last one did not.
  std::string last = "the address resolved to nothing";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = os_text(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first candidate that both binds and listens wins and the rest are not tried; one that
    // fails is closed before the next.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = os_text(errno);
      ::close(fd);
      continue;
    }
    // The address is read back from the socket, not copied from the configuration: with port 0 the
    // kernel picks the port, and this is how the real one gets into the text.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char ip[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
      // An IPv6 address contains colons itself, so it is bracketed to keep the port apart, as in
      // "[::1]:7000".
      return std::pair{fd, fmt::format("[{}]:{}", ip, ntohs(s6->sin6_port))};
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
    return std::pair{fd, fmt::format("{}:{}", ip, ntohs(s4->sin_port))};
  }
  return std::unexpected(std::move(last));
}

std::optional<std::string> lease_of(const wire::ExecutorMessage& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        // Chosen at compile time per message type: one without a lease member yields nullopt, so
        // callers need no list of which types carry a lease.
        if constexpr (requires { v.lease; }) {
          return v.lease;
        } else {
          return std::nullopt;
        }
      },
      m);
}

// The reference points into the message, or at the static empty string for a type without a job
// id. A caller that goes on to move from the message must copy the id first.
const std::string& job_of(const wire::ExecutorMessage& m) {
  static const std::string none;
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (requires { v.job_id; }) {
          return v.job_id;
        } else {
          return none;
        }
      },
      m);
}

// A negative answer to a step commit: both flags false and no wake time, with the error's text and
// its failure kind so that the executor can tell failures apart.
wire::StepAck refusal(const std::string& job_id, int32_t seq, const CoreError& e) {
  return wire::StepAck{job_id, seq, false, false, std::nullopt, e.message(), wire::step_failure_kind_for(e)};
}

}  // namespace

// A claimed job taken off the channel and not yet reserved on a link, with
// what it goes out with.
struct AttachListener::Held {
  // Owned here until it is sent, failed or given back; the dispatch paths read it by reference, so
  // a job that has to wait stays whole.
  Job job;
  std::optional<std::string> snapshot;  // the job has committed steps
  std::optional<std::string> lease;
  // Decoded from the lease, so it is absent whenever the lease is. Results reported before the job
  // reaches a link carry it as well.
  std::optional<uint64_t> epoch;
};

Result<std::shared_ptr<AttachListener>> AttachListener::start(ListenerConfig config, storage::Storage storage,
                                                              ListenerSeams seams) {
  auto checked = check(config);
  if (!checked) return fail(std::move(checked.error()));
  const ListenAddress& address = *checked;
  std::optional<tls::ServerConfig> tls;
  if (address.is_tls) {
    // Built before the socket is bound, so a bad certificate or key fails the start with no port
    // taken.
    auto made = tls::server_config(tls::ServerOptions{*config.tls_cert, *config.tls_key, config.tls_client_ca});
    if (!made) return fail(CoreError::config(made.error().message));
    tls = std::move(*made);
  }
  auto bound = bind_listener(address);
  if (!bound) return fail(CoreError::config(fmt::format("could not listen on '{}': {}", config.listen, bound.error())));
  std::shared_ptr<AttachListener> listener(new AttachListener(std::move(config), std::move(storage), std::move(tls),
                                                              bound->first, bound->second, std::move(seams)));
  // The thread gets a raw pointer on purpose: a shared_ptr held by it would keep the listener
  // alive, and the destructor, which ends the thread, would never run.
  listener->accept_thread_ = std::thread([l = listener.get()] { l->accept_loop(); });
  ORVANE_LOG_INFO(kTarget, "[orvane] scheduler {} listening for executors on {}://{}", listener->config_.scheduler_id,
                  address.is_tls ? "tls" : "tcp", listener->bound_);
  return listener;
}

// The initializer of refusals_ reads the member seams_, since the parameter has been moved from by
// then. That needs seams_ to be declared before refusals_ in the class.
AttachListener::AttachListener(ListenerConfig config, storage::Storage storage, std::optional<tls::ServerConfig> tls,
                               int fd, std::string bound, ListenerSeams seams)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      tls_(std::move(tls)),
      listen_fd_(fd),
      bound_(std::move(bound)),
      seams_(std::move(seams)),
      refusals_(seams_.refusal_report_interval) {}

AttachListener::~AttachListener() {
  // Ends the accept thread first: it polls listen_fd_, and a closed descriptor number may be
  // handed out again for something else.
  shutdown();
  ::close(listen_fd_);
}

size_t AttachListener::attached() const {
  runtime::MutexLock lock(mu_);
  return links_.size();
}

size_t AttachListener::connection_threads() const {
  runtime::MutexLock lock(mu_);
  // Counts handshakes, live links and finished threads not yet reaped, so it can exceed attached()
  // and falls only when the accept thread next reaps.
  return connections_.size();
}

// ---- accepting and serving links ----------------------------------------

void AttachListener::accept_loop() {
  pthread_setname_np(pthread_self(), "orvane-accept");
  while (!closing_.load()) {
    reap_connections();
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice closing_ and run reap_connections when nobody
    // connects. Handshake deadlines are checked there, so one can be enforced about that much
    // late.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        ORVANE_LOG_WARN(kTarget, "[orvane] accepting an executor failed: {}", os_text(errno));
        std::this_thread::sleep_for(50ms);  // out of descriptors: do not spin
      }
      continue;
    }
    take(std::make_shared<executor::Socket>(fd));
  }
  log_refusals(true);
}

void AttachListener::take(std::shared_ptr<executor::Socket> socket) {
  uint64_t id = 0;
  bool refused = false;
  {
    runtime::MutexLock lock(mu_);
    if (closing_.load()) return;
    // Counts handshakes, not links: end_handshake takes an admitted connection off the count. With
    // a cap of 2 and two handshakes open, a third connection is refused however few executors are
    // attached.
    refused = handshaking_ >= config_.max_handshakes;
    if (!refused) {
      id = next_connection_++;
      // Entered before the thread starts because serve looks itself up by id. The handshake
      // deadline runs from here, so time spent starting the thread counts against it.
      connections_.emplace(id, Connection{socket, Clock::now() + config_.handshake_timeout});
      ++handshaking_;
    }
  }
  if (refused) {
    // Closed unread: the descriptor goes with the last reference, here.
    refuse(socket->peer_address().value_or("unknown"),
           fmt::format("{} connection(s) were already in their handshake", config_.max_handshakes));
    return;
  }
  std::thread thread;
  try {
    thread = seams_.start_thread([this, id] { serve(id); });
  } catch (const std::system_error& e) {
    {
      runtime::MutexLock lock(mu_);
      // serve never ran, so nobody else will call end_handshake or mark the entry finished. Left
      // in place, it would use up a handshake place for good.
      connections_.erase(id);
      --handshaking_;
    }
    ORVANE_LOG_ERROR(kTarget, "[orvane] could not start a thread for the executor connection from {}: {}; closed it",
                     socket->peer_address().value_or("unknown"), e.what());
    return;
  }
  runtime::MutexLock lock(mu_);
  // The entry is still there even if serve has already finished: finished entries are erased by
  // reap_connections, which runs on this same accept thread, and by join after this thread has
  // ended.
  connections_.at(id).thread = std::move(thread);
}

namespace {

void write_refusals(const log::TallyLine::Summary& s) {
  ORVANE_LOG_WARN(kTarget, "[orvane] refused {} executor connection(s), the last from {}: {}", s.total, s.last_from,
                  s.reasons);
}

}  // namespace

// A flood would be a line per connection, which a hostile peer opening and
// closing connections turns into a full disk: counted instead, the first at
// once and the rest once per interval.
void AttachListener::refuse(std::string_view from, std::string_view why) {
  if (auto s = refusals_.add(from, why)) write_refusals(*s);
}

void AttachListener::log_refusals(bool force) {
  // Called without force on each reaping pass, so counted refusals come out even when no further
  // one arrives; with force at the end, so the last ones are not lost.
  if (auto s = refusals_.due(force)) write_refusals(*s);
}

void AttachListener::reap_connections() {
  std::vector<std::thread> done;
  std::vector<std::shared_ptr<executor::Socket>> late;
  {
    runtime::MutexLock lock(mu_);
    auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = it->second;
      if (c.finished) {
        // Collected under the lock and joined after it is released, so a thread still on its way
        // out holds up nobody who needs mu_.
        done.push_back(std::move(c.thread));
        it = connections_.erase(it);
        continue;
      }
      // The expired flag makes the shutdown happen once per connection. The entry stays until its
      // own thread wakes from the dead socket and marks itself finished.
      if (c.handshaking && !c.expired && now >= c.deadline) {
        c.expired = true;
        late.push_back(c.socket);
      }
      ++it;
    }
  }
  // A shut socket ends whatever read, write or TLS step the handshake is in.
  for (const auto& socket : late) socket->shutdown_both();
  for (auto& t : done) t.join();
  log_refusals(false);
}

// Settles the race with the deadline under mu_. Either handshaking is cleared first and the reaper
// leaves the socket alone, or expired was set first and this returns false, so a connection whose
// socket was shut is never served as a link.
bool AttachListener::end_handshake(uint64_t id) {
  runtime::MutexLock lock(mu_);
  Connection& c = connections_.at(id);
  c.handshaking = false;
  --handshaking_;
  return !c.expired;
}

void AttachListener::serve(uint64_t id) {
  pthread_setname_np(pthread_self(), "orvane-link");
  std::shared_ptr<executor::Socket> socket;
  Clock::time_point deadline;
  {
    runtime::MutexLock lock(mu_);
    const Connection& c = connections_.at(id);
    // Copies, so that the socket outlives the map entry and no lock is held through the handshake.
    socket = c.socket;
    deadline = c.deadline;
  }
  auto finish = [&] {
    runtime::MutexLock lock(mu_);
    // The last thing the thread does with shared state: from here on the accept thread may join it
    // and erase the entry.
    connections_.at(id).finished = true;
  };
  std::string from = socket->peer_address().value_or("unknown");
  auto admitted = admit(socket, config_, tls_ ? &*tls_ : nullptr, deadline);
  const bool in_time = end_handshake(id);
  if (!admitted || !in_time) {
    // In time yet in this branch means admit failed, so error() is valid. Past the deadline the
    // timeout is given as the reason, because admit's own error would merely describe the socket
    // being shut under it.
    std::string why = in_time
                          ? std::move(admitted.error())
                          : fmt::format("its handshake did not finish within {}", span_text(config_.handshake_timeout));
    refuse(from, why);
    // A failed admit has closed the connection itself; one that succeeded too late still has it
    // open.
    if (admitted) admitted->close();
    socket->shutdown_both();
    finish();
    return;
  }
  const wire::Hello& hello = admitted->hello;
  const bool steps =
      std::find(hello.capabilities.begin(), hello.capabilities.end(), wire::CAP_STEPS) != hello.capabilities.end();
  auto link = std::make_shared<RemoteLink>(hello.executor_id, admitted->peer, hello.slots, steps, hello.tasks,
                                           std::move(admitted->writer), admitted->close);
  {
    runtime::MutexLock lock(mu_);
    // join sets closing_ before it copies links_ under mu_. So a link is either in that copy and
    // gets shut down by join, or it sees closing_ here and ends itself.
    if (closing_.load()) {
      link->shutdown_connection();
      connections_.at(id).finished = true;
      return;
    }
    links_.push_back(link);
    // A new link is new room: the changed number wakes a run loop that sits in wait_for_room.
    ++room_seq_;
  }
  room_.notify_all();
  ORVANE_LOG_INFO(kTarget, "[orvane] executor {} attached from {} with {} slot(s)", link->executor_id, link->peer,
                  link->slots);
  // Returns once the link is dead and lose has reported its jobs. The reader stays owned by this
  // stack frame, while the writer went to the link for other threads to send through.
  read_frames(*link, *admitted->reader);
  finish();
}

void AttachListener::read_frames(RemoteLink& link, wire::FrameReader& reader) {
  std::string why;
  auto last_frame = Clock::now();
  for (;;) {
    auto frame = wire::read_executor_frame(reader);
    if (!frame) {
      const auto kind = frame.error().kind();
      if (kind == wire::FrameError::Kind::PeerClosed) {
        // Silence is told from a real I/O error by the clock: with a 30 s link timeout, an error
        // 30 s after the last frame is reported as silence, while one after 5 s keeps its own
        // text.
        why = "the executor closed the connection";
      } else if (kind == wire::FrameError::Kind::Io && Clock::now() - last_frame >= config_.link_timeout) {
        // The read deadline, not the operating system's "try again" it comes as.
        why = fmt::format("it sent nothing for {}", span_text(config_.link_timeout));
      } else {
        why = frame.error().message();
      }
      break;
    }
    last_frame = Clock::now();
    wire::ExecutorMessage& m = frame->message;
    if (auto* hb = std::get_if<wire::Heartbeat>(&m)) {
      // A stopping executor reports 0 free slots while it still has some by
      // our count: it takes no more jobs.
      if (hb->free_slots == 0 && link.in_flight() < link.slots && link.mark_draining()) {
        ORVANE_LOG_INFO(kTarget, "[orvane] executor {} is draining; no further jobs go to it", link.executor_id);
      }
    } else if (auto* c = std::get_if<wire::StepCommit>(&m)) {
      // Handled on the link's own thread, so commits from one executor reach storage in the order
      // they were sent, and a slow commit delays that link's next frame.
      on_step_commit(link, *c, std::move(frame->payload));
    } else if (std::holds_alternative<wire::Hello>(m)) {
      ORVANE_LOG_WARN(kTarget, "[orvane] executor {} sent a second hello; ignored", link.executor_id);
    } else if (std::holds_alternative<wire::Progress>(m) || std::holds_alternative<wire::TaskLog>(m)) {
      // No side channel is offered; an executor that sends one anyway is read past.
    } else {
      on_outcome(link, std::move(m), std::move(frame->payload));
    }
  }
  // Every way out of the loop comes through here, so jobs still held are reported however the link
  // ended.
  lose(link, why);
}

void AttachListener::on_outcome(RemoteLink& link, wire::ExecutorMessage message, std::string payload) {
  const std::string job_id = job_of(message);
  // Takes the job off the link if it is held under that lease. A late or repeated report finds
  // nothing and is dropped, so it cannot settle a job that has since gone elsewhere.
  auto d = link.settle(job_id, lease_of(message));
  if (!d) {
    ORVANE_LOG_WARN(kTarget,
                    "[orvane] executor {} reported '{}' for job {}, which it does not hold under that lease; dropped",
                    link.executor_id, wire::tag_of(message), job_id);
    return;
  }
  scheduler::JobResult result;
  result.epoch = d->epoch;
  if (auto* s = std::get_if<wire::Success>(&message)) {
    std::optional<std::vector<uint8_t>> bytes;
    // Keeps "no result" apart from "an empty result": an absent length leaves nullopt, a length of
    // 0 gives an empty vector.
    if (s->result_len) bytes.emplace(payload.begin(), payload.end());
    result.value = scheduler::JobSuccess{job_id, d->task_name, std::move(bytes), s->wall_time_ns};
  } else if (auto* f = std::get_if<wire::Failure>(&message)) {
    // Must look at the error text before the next statement moves it away. Marking the link here,
    // ahead of notify_room, keeps the woken run loop from choosing a draining executor.
    if (f->error.ends_with(kDrainingDecline) && link.mark_draining()) {
      ORVANE_LOG_INFO(kTarget, "[orvane] executor {} is draining; no further jobs go to it", link.executor_id);
    }
    // Task name and retry counts come from the record made at dispatch, not from the executor's
    // frame.
    result.value = scheduler::JobFailure{job_id,         std::move(f->error), d->task_name,    f->wall_time_ns,
                                         d->retry_count, d->max_retries,      f->should_retry, f->timed_out};
  } else if (auto* c = std::get_if<wire::Cancelled>(&message)) {
    result.value = scheduler::JobCancelled{job_id, d->task_name, c->wall_time_ns};
  } else if (auto* sl = std::get_if<wire::Slept>(&message)) {
    result.value = scheduler::JobSlept{job_id, d->task_name, sl->wake_at, sl->wall_time_ns};
  }
  notify_room();
  report(std::move(result));
}

void AttachListener::on_step_commit(RemoteLink& link, const wire::StepCommit& c, std::string payload) {
  // Looks the job up without settling it: it keeps its slot, since a step commit is not its
  // outcome.
  auto d = link.find(c.job_id, c.lease);
  wire::StepAck ack{c.job_id, c.seq, true, false, std::nullopt, std::nullopt, std::nullopt};
  if (!d) {
    // Another dispatch owns the job now, or it never was this link's.
    ack = refusal(c.job_id, c.seq, CoreError::claim_lost(c.job_id));
  } else {
    // Names the claim under which the step is written: owner, retry count and epoch. Storage gets
    // it with each commit, and an error it returns goes back to the executor as a refusal.
    StepLease fence{config_.claim_owner, d->retry_count,
                    d->epoch ? std::optional<int64_t>(static_cast<int64_t>(*d->epoch)) : std::nullopt};
    StepCommit step{c.job_id, c.step_key, c.seq, c.kind, std::nullopt};
    if (c.kind == StepKind::Run) {
      step.result = std::move(payload);
      auto r = storage_.commit_run(fence, step, StepLimits{}, d->ns);
      if (r) {
        // True if storage already had this step, so an executor that repeats a commit is told so
        // rather than refused.
        ack.already = *r;
      } else {
        ack = refusal(c.job_id, c.seq, r.error());
      }
    } else if (!c.wake_at) {
      ack = refusal(c.job_id, c.seq,
                    CoreError::config(fmt::format("the sleep step '{}' of job {} was committed without a wake time",
                                                  c.step_key, c.job_id)));
    } else {
      auto r = storage_.commit_sleep(fence, step, *c.wake_at, StepLimits{}, d->ns);
      if (r) {
        ack.already = r->already;
        // The executor gets the wake time storage returned, not the one it asked for; the two may
        // differ when the step was already recorded.
        ack.wake_at = r->wake_at;
      } else {
        ack = refusal(c.job_id, c.seq, r.error());
      }
    }
  }
  (void)link.send(ack);
}

void AttachListener::report(scheduler::JobResult result) {
  std::shared_ptr<worker_run::ResultSink> sink;
  {
    runtime::MutexLock lock(mu_);
    // Copied out so that mu_ is not held while the result is sent.
    sink = sink_;
  }
  if (!sink) {
    ORVANE_LOG_ERROR(kTarget, "[orvane] no run takes the result of job {}; dropped", result.job_id());
    return;
  }
  // False: the run has closed its channel and settles the result itself.
  (void)sink->send(std::move(result));
}

void AttachListener::lose(RemoteLink& link, const std::string& why) {
  {
    runtime::MutexLock lock(mu_);
    // Unlisted before its jobs are taken, so that pick stops offering the link while they are
    // being reported.
    std::erase_if(links_, [&](const std::shared_ptr<RemoteLink>& l) { return l.get() == &link; });
  }
  auto held = link.close_and_take();
  if (held.empty()) {
    ORVANE_LOG_INFO(kTarget, "[orvane] executor {} detached ({})", link.executor_id, why);
    return;
  }
  ORVANE_LOG_WARN(kTarget, "[orvane] lost the link to executor {} ({}); its {} job(s) will be retried",
                  link.executor_id, why, held.size());
  // What is left are jobs with no outcome yet. Each becomes a failure with no wall time, marked
  // for retry and not as timed out, under the epoch it was sent with.
  for (auto& [job_id, d] : held) {
    scheduler::JobResult r{
        scheduler::JobFailure{
            job_id, fmt::format("the link to executor {} was lost while it ran the job: {}", link.executor_id, why),
            d.task_name, 0, d.retry_count, d.max_retries, true, false},
        d.epoch};
    report(std::move(r));
  }
}

// ---- dispatch ---------------------------------------------------------------

void AttachListener::notify_room() {
  {
    runtime::MutexLock lock(mu_);
    ++room_seq_;
  }
  room_.notify_all();
}

std::shared_ptr<RemoteLink> AttachListener::pick(const std::string& task_name, bool needs_steps) const {
  runtime::MutexLock lock(mu_);
  std::shared_ptr<RemoteLink> best;
  uint32_t most = 0;
  for (const auto& l : links_) {
    if (!l->can_run(task_name, needs_steps)) continue;
    uint32_t free = l->free_slots();
    // Starting from 0 with a strict comparison skips full links and gives ties to the one attached
    // earliest: free counts 2, 3, 3 choose the second. The count can change once mu_ is released,
    // so reserve in dispatch has the last word.
    if (free > most) {
      most = free;
      best = l;
    }
  }
  return best;
}

bool AttachListener::served(const std::string& task_name, bool needs_steps) const {
  runtime::MutexLock lock(mu_);
  // Unlike pick this ignores free slots, and that is what separates a job that should wait for a
  // slot from one nobody can run.
  return std::any_of(links_.begin(), links_.end(), [&](const auto& l) { return l->can_run(task_name, needs_steps); });
}

bool AttachListener::has_room() const {
  runtime::MutexLock lock(mu_);
  return std::any_of(links_.begin(), links_.end(), [](const auto& l) { return l->free_slots() > 0; });
}

bool AttachListener::wait_for_room(std::chrono::milliseconds timeout) {
  runtime::MutexLock lock(mu_);
  // Repeats the member of the same name because mu_ is already held here; calling that one would
  // lock it a second time.
  auto has_room = [&]() REQUIRES(mu_) {
    return std::any_of(links_.begin(), links_.end(), [](const auto& l) { return l->free_slots() > 0; });
  };
  if (has_room()) return true;
  // Read under the same lock as the check above, so a slot freed in between cannot be missed. A
  // changed number only hints at room, hence the second check; false may therefore come back
  // before the timeout.
  const uint64_t seen = room_seq_;
  room_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return room_seq_ != seen || stop_.load(); });
  return has_room();
}

std::optional<AttachListener::Held> AttachListener::prepare(Job job) {
  Held held;
  {
    runtime::MutexLock lock(mu_);
    if (leases_) held.lease = leases_->get(job.id);
  }
  if (held.lease) held.epoch = scheduler::decode_epoch(*held.lease);
  // Failing to read the steps must not look like having none, or the job would go out and run
  // committed steps again. It is reported for a retry instead, and nullopt tells run that it is
  // dealt with.
  auto steps = storage_.load_steps(job.id, job.namespace_);
  if (!steps) {
    report(scheduler::JobResult{
        scheduler::JobFailure{job.id,
                              fmt::format("the steps job {} already committed could not be read, so it was not "
                                          "dispatched: {}",
                                          job.id, steps.error().message()),
                              job.task_name, 0, job.retry_count, job.max_retries, true, false},
        held.epoch});
    return std::nullopt;
  }
  // Left unset for a job without steps, which can then go to executors lacking the steps
  // capability.
  if (!steps->empty()) held.snapshot = wire::encode_job_steps(*steps);
  held.job = std::move(job);
  return held;
}

bool AttachListener::dispatch(Held& held) {
  const Job& job = held.job;
  // A link is sought before the gate is asked, so a job that cannot be placed yet is not passed
  // through the gate for nothing.
  auto link = pick(job.task_name, held.snapshot.has_value());
  if (!link) return false;
  // The job may have waited in the channel and here: one cancelled through
  // another queue, or settled, meanwhile ends now, unsent (taken as placed).
  std::shared_ptr<worker_run::StartGate> gate;
  {
    runtime::MutexLock lock(mu_);
    gate = gate_;
  }
  if (gate) {
    switch (gate->admit(job, held.epoch)) {
      case worker_run::StartGate::Verdict::Start:
        break;
      case worker_run::StartGate::Verdict::Cancelled:
        ORVANE_LOG_INFO(kTarget, "[orvane] job {} was cancelled before it went to an executor; not sending it", job.id);
        report(scheduler::JobResult{scheduler::JobCancelled{job.id, job.task_name, 0}, held.epoch});
        return true;
      case worker_run::StartGate::Verdict::Superseded:
        ORVANE_LOG_INFO(kTarget, "[orvane] job {} was settled before it went to an executor; not sending it", job.id);
        // Nothing is reported here: the job already has its result. True still means it needs no
        // further placing.
        return true;
    }
  }
  // Reserved before it is sent, so that even an immediate answer finds the job on the link. If the
  // slot went meanwhile the job stays with the caller, and the gate is asked again on the next
  // try.
  if (!link->reserve(
          job.id, Dispatch{job.task_name, held.lease, held.epoch, job.retry_count, job.max_retries, job.namespace_})) {
    return false;
  }
  wire::Job frame{
      .id = job.id,
      .task_name = job.task_name,
      .payload_len = job.payload.size(),
      .retry_count = job.retry_count,
      .max_retries = job.max_retries,
      .queue = job.queue,
      .timeout_ms = job.timeout_ms,
      .namespace_ = job.namespace_,
      .disabled_middleware = {},
      .metadata = job.metadata,
      .lease = held.lease,
  };
  // A view into the held job, which must stay alive and unmoved until send_job returns.
  std::string_view payload(reinterpret_cast<const char*>(job.payload.data()), job.payload.size());
  // A failed send shuts the link down; its reader then reports the job lost.
  ORVANE_LOG_DEBUG(kTarget, "[orvane] job {} goes to executor {}", job.id, link->executor_id);
  (void)link->send_job(held.snapshot, frame, payload);
  return true;
}

AttachListener::Placed AttachListener::place(Held& held, std::set<std::string>& unserved) {
  const Job& job = held.job;
  if (dispatch(held)) {
    // Forgetting the task here makes the warning appear again should its last executor leave
    // later.
    unserved.erase(job.task_name);
    return Placed::Sent;
  }
  if (served(job.task_name, held.snapshot.has_value())) return Placed::Waits;
  // Sent anyway it would fail there as a task the executor does not have,
  // for good; failed here it is retried, and runs once such an executor is
  // attached again.
  const std::string_view steps_note = held.snapshot ? " and resumes durable steps" : "";
  if (unserved.insert(job.task_name).second) {
    ORVANE_LOG_WARN(kTarget, "[orvane] no attached executor runs task '{}'{}; its jobs fail for a retry until one does",
                    job.task_name, steps_note);
  }
  report(scheduler::JobResult{scheduler::JobFailure{job.id,
                                                    fmt::format("no executor attached to scheduler {} runs task '{}'{}",
                                                                config_.scheduler_id, job.task_name, steps_note),
                                                    job.task_name, 0, job.retry_count, job.max_retries, true, false},
                              held.epoch});
  return Placed::Failed;
}

void AttachListener::run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) {
  {
    runtime::MutexLock lock(mu_);
    sink_ = results;
  }
  // Jobs waiting for a slot on an executor that runs their task, in the order
  // they came, so that they hold back no job another executor could take.
  // Bounded by the run's in-flight cap, like the channel they came from.
  std::deque<Held> waiting;
  // Touched by the run loop's thread alone, so it needs no lock.
  std::set<std::string> unserved;  // tasks no attached executor runs, logged once until one does
  auto give_back_all = [&] {
    // Hands unsent jobs back to the run rather than failing them. The moved-from entries stay in
    // the deque, so each caller returns straight after.
    for (Held& held : waiting) results->give_back(std::move(held.job));
  };
  // A job waiting for a slot has reached no executor, so its cancel is
  // answered here; one sent since the request came gets it forwarded; a
  // request for a job that is neither was for one already answered.
  auto answer_cancels = [&] {
    std::set<std::string> cancels;
    {
      runtime::MutexLock lock(mu_);
      // Swapped out so that mu_ is free again below, where forward_cancel and report both lock it.
      cancels.swap(cancels_);
    }
    for (const std::string& id : cancels) {
      auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Held& h) { return h.job.id == id; });
      if (it == waiting.end()) {
        (void)forward_cancel(id);
        continue;
      }
      report(scheduler::JobResult{scheduler::JobCancelled{id, it->job.task_name, 0}, it->epoch});
      waiting.erase(it);
    }
  };
  for (;;) {
    if (stop_.load()) {
      give_back_all();
      return;
    }
    // Before placing, so a waiting job whose cancel has come is answered and not sent first.
    answer_cancels();
    // Waiting jobs are tried in order ahead of anything new from the channel. Those whose last
    // capable executor has left fail here and leave the queue too.
    std::erase_if(waiting, [&](Held& held) { return place(held, unserved) != Placed::Waits; });
    // A job is taken only when some executor has a free slot; until then it
    // waits in the channel, where the scheduler sees it queued. The end of
    // the channel is looked for without room too: a run stopped while no
    // executor is attached would otherwise wait out its whole drain.
    if (!wait_for_room(100ms)) {
      if (jobs.ended()) {
        give_back_all();
        return;
      }
      continue;
    }
    Job job;
    // Short turns while jobs wait, so a freed slot is taken soon.
    switch (jobs.recv_for(job, waiting.empty() ? 100ms : 20ms)) {
      case runtime::RecvStatus::Closed:
        give_back_all();
        return;
      case runtime::RecvStatus::Empty:
        continue;
      case runtime::RecvStatus::Received:
        break;
    }
    // The lease and the committed steps are read once, as the job leaves the channel, and kept
    // with it however long it waits.
    auto held = prepare(std::move(job));
    if (held && place(*held, unserved) == Placed::Waits) waiting.push_back(std::move(*held));
  }
}

bool AttachListener::forward_cancel(const std::string& job_id) {
  std::vector<std::shared_ptr<RemoteLink>> links;
  {
    runtime::MutexLock lock(mu_);
    // A copy, so that a slow send to one executor does not hold mu_; the shared pointers keep
    // links alive that are lost meanwhile.
    links = links_;
  }
  bool held = false;
  for (const auto& l : links) {
    if (l->holds(job_id)) {
      held = true;
      (void)l->send(wire::Cancel{job_id});
    }
  }
  // True means some link holds the job, not that the message got through. If the send fails
  // because the link is dying, lose reports the job instead.
  return held;
}

void AttachListener::cancel(const std::string& job_id) {
  // If the job is reserved on a link just after this check, the id stored below covers it: the run
  // loop's next turn finds it is not waiting and forwards the cancel.
  if (forward_cancel(job_id)) return;
  runtime::MutexLock lock(mu_);
  cancels_.insert(job_id);
  // Still in the job channel, it meets the gate when it is placed.
  if (gate_) gate_->note_cancel(job_id);
}

void AttachListener::set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) {
  runtime::MutexLock lock(mu_);
  // Read by prepare for each job. Without a table, or for a job it does not know, the job goes out
  // with neither lease nor epoch.
  leases_ = std::move(table);
}

void AttachListener::set_start_gate(std::shared_ptr<worker_run::StartGate> gate) {
  runtime::MutexLock lock(mu_);
  // Without a gate, dispatch sends jobs with no check for cancelled or settled ones.
  gate_ = std::move(gate);
}

std::vector<std::string> AttachListener::running_jobs() const {
  std::vector<std::string> ids;
  runtime::MutexLock lock(mu_);
  for (const auto& l : links_) {
    // Covers jobs on a link; those in the channel or waiting for a slot have not started and are
    // left out.
    for (auto& id : l->job_ids()) ids.push_back(std::move(id));
  }
  return ids;
}

// ---- the end ----------------------------------------------------------------

bool AttachListener::join(std::chrono::steady_clock::time_point deadline) {
  // Only the first call does the work. A later one returns true at once, whatever the first
  // reported.
  if (joined_.exchange(true)) return true;
  closing_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  bool answered = false;
  {
    runtime::MutexLock lock(mu_);
    for (;;) {
      // True with no links attached. A lost link leaves links_ without a notification, so the 20
      // ms wait below also serves as a poll.
      answered = std::all_of(links_.begin(), links_.end(), [](const auto& l) { return l->in_flight() == 0; });
      if (answered || Clock::now() >= deadline) break;
      room_.wait_for(mu_, 20ms);
    }
  }
  std::vector<std::shared_ptr<RemoteLink>> links;
  std::vector<std::shared_ptr<executor::Socket>> handshaking;
  {
    runtime::MutexLock lock(mu_);
    links = links_;
    for (const auto& [id, c] : connections_) {
      if (c.handshaking) handshaking.push_back(c.socket);
    }
  }
  // Jobs still in flight at the deadline are not dropped: each link's reader sees the connection
  // end and reports them through lose for a retry.
  for (const auto& l : links) {
    (void)l->send(wire::Shutdown{});
    l->shutdown_connection();
  }
  for (const auto& s : handshaking) s->shutdown_both();
  // No connection is added once the accept thread has ended; one admitted
  // meanwhile sees closing_ and ends its link itself.
  std::vector<std::thread> threads;
  {
    runtime::MutexLock lock(mu_);
    // Only the thread handles are taken. The entries must stay until the threads are joined, since
    // each still marks its own finished, and the joins happen unlocked because that needs mu_.
    for (auto& [id, c] : connections_) threads.push_back(std::move(c.thread));
  }
  for (auto& t : threads) t.join();
  {
    runtime::MutexLock lock(mu_);
    connections_.clear();
  }
  // The accept thread flushed the count when it ended, but handshakes cut off since then were
  // counted after that.
  log_refusals(true);
  return answered;
}

// A deadline of now: in-flight jobs are checked once and not waited for.
void AttachListener::shutdown() { (void)join(Clock::now()); }

}  // namespace orvane::attach_listener
