// The attach listener as a worker run's pool, on a SQLite file, against
// executors that attach through the real connect and handshake over real
// sockets on 127.0.0.1 (TLS with a CA made at run time): admission by token
// and certificate, every job settled, slots never exceeded, results matched
// by job id and lease, step commits relayed to storage, a lost link's jobs
// retried elsewhere, and the drain at stop.
#include "core/attach_listener/attach_listener.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "attach_listener/listener_logs.hpp"
#include "attach_listener/peer_executor.hpp"
#include "core/attach_listener/admission.hpp"
#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_run/worker_run.hpp"
#include "executor/test_peers.hpp"
#include "support/eventually.hpp"

namespace orvane::attach_listener {
namespace {

using namespace std::chrono_literals;
using orvane::testing::eventually;
using scheduler::OutcomeKind;
using scheduler::ResultOutcome;
using testing::PeerExecutor;
using testing::PeerJob;

// Both config() and peer() use this token, so an executor is admitted unless a test changes one
// side.
constexpr const char* kToken = "attach-s3cret";

// Gives each test its own directory, database, presence and listener. A test calls listen() first,
// then attaches executors and enqueues jobs, then calls start_run(). It ends the run by joining
// run_thread_ once the target is reached, or through stop_run().
class AttachListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // One draw fills the low 32 bits and the other the high 32 bits, which keeps test processes
    // running side by side out of each other's database.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-attach-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = storage::SqliteStorage::open((dir_ / "orvane.db").string());
    ASSERT_TRUE(s) << s.error().message();
    storage_.emplace(*s);
    presence_.emplace(*storage_);
  }
  // The run thread uses the listener, the presence and the storage, so it is joined before they
  // are released. This also covers a test that left early on a failed assertion, since destroying
  // a joinable std::thread terminates the process. The directory goes last, and the error code
  // keeps a failed removal from throwing.
  void TearDown() override {
    stop_run();
    listener_.reset();
    presence_.reset();
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Enqueues `n` jobs of one task in a single batch, due at once. The payload byte is the index
  // modulo 256, so in a batch of 300 the jobs 0 and 256 carry the same byte: tell jobs apart by
  // id, not by payload.
  std::vector<Job> enqueue(const std::string& task, int n, int32_t max_retries = 0) {
    std::vector<NewJob> batch;
    for (int i = 0; i < n; ++i) {
      NewJob j;
      j.queue = "default";
      j.task_name = task;
      j.payload = {static_cast<uint8_t>(i)};
      j.scheduled_at = now_ms();
      j.max_retries = max_retries;
      j.timeout_ms = 60'000;
      batch.push_back(std::move(j));
    }
    auto jobs = storage_->enqueue_batch(std::move(batch));
    EXPECT_TRUE(jobs) << jobs.error().message();
    EXPECT_EQ(jobs->size(), static_cast<size_t>(n));
    return *jobs;
  }
  JobStatus status(const std::string& id) {
    auto j = storage_->get_job(id, std::nullopt);
    // Two layers are checked: the read succeeded, and the job exists.
    EXPECT_TRUE(j && *j);
    return (*j)->status;
  }

  // Port 0 lets the system choose a free port, which address() reads back from the listener. The
  // claim owner is the same id that start_run() registers the worker under.
  ListenerConfig config(std::string listen = "tcp://127.0.0.1:0") {
    ListenerConfig c;
    c.listen = std::move(listen);
    c.token = executor::Secret(kToken);
    c.scheduler_id = "sched-test";
    c.claim_owner = "w-attach";
    return c;
  }
  // Must run before address(), peer() and attach(), which need the port the listener was bound to.
  void listen(ListenerConfig c) {
    auto l = AttachListener::start(std::move(c), *storage_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = *l;
  }
  std::string address() const { return "tcp://" + listener_->address(); }
  PeerExecutor::Options peer(std::string id, uint32_t slots = 2) const {
    PeerExecutor::Options o;
    o.address = address();
    o.token = kToken;
    o.slots = slots;
    o.id = std::move(id);
    return o;
  }
  // A failed attach is recorded as a test failure and gives nullptr, so callers assert the pointer
  // before they use it.
  std::unique_ptr<PeerExecutor> attach(const PeerExecutor::Options& o, PeerExecutor::OnJob on_job) {
    auto p = PeerExecutor::attach(o, std::move(on_job));
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    return std::move(*p);
  }

  // Runs the worker with the listener as its pool, until stop_run() or until
  // `target` outcomes have been settled.
  void start_run(size_t target, std::chrono::milliseconds drain = 10s) {
    // Set before the thread starts, so the outcome hook can read it on the run's side without a
    // race.
    target_ = target;
    run_thread_ = std::thread([this, drain] {
      worker_run::RunOptions o;
      o.registration.worker_id = "w-attach";
      o.registration.queues = "default";
      o.threads = 4;
      o.drain_timeout = drain;
      o.config.poll_interval = 10ms;
      o.config.max_in_flight = 64;
      o.registration_retries = {4, 1ms, 4ms};
      // Lost attempts come back at once, so a retry needs no back-off wait.
      o.configure = [](scheduler::Scheduler& s) {
        // These are the task names the tests enqueue. A test that adds another and counts on a
        // quick retry has to list it here.
        for (const char* t : {"work", "steps", "slow"}) {
          s.task_configs[t].retry_policy.retry_delays = std::vector<int64_t>{0, 0, 0, 0};
        }
      };
      worker_run::RunHooks hooks;
      hooks.make_pool = [this](const worker_run::PoolSetup&) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
        // The run shares ownership of the listener, so a test can still question `listener_`
        // during the run and after it.
        return std::shared_ptr<worker_run::WorkerPool>(listener_);
      };
      // Outcomes are counted per attempt, not per job: two jobs that each lose one attempt and
      // then complete make four. The comparison is >= because more outcomes may still arrive while
      // the run drains after the stop.
      hooks.on_outcome = [this](const ResultOutcome& r) {
        std::lock_guard lock(mu_);
        outcomes_.push_back(r);
        if (outcomes_.size() >= target_) stop_ = true;
      };
      hooks.stop_requested = [this] { return stop_.load(); };
      // Written without the mutex, so tests read `report_` only after run_thread_ has been joined.
      report_ = worker_run::run_worker(*storage_, *presence_, o, hooks);
      ran_ = true;
    });
  }
  // May be called again: once the thread is joined it is no longer joinable, so TearDown() can
  // call this after a test that ended its run itself.
  void stop_run() {
    stop_ = true;
    if (run_thread_.joinable()) run_thread_.join();
  }
  size_t settled() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  // Returns a copy made under the lock, which the caller can walk while the run still adds
  // outcomes.
  std::vector<ResultOutcome> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
  std::optional<worker_presence::WorkerPresence> presence_;
  std::shared_ptr<AttachListener> listener_;
  std::thread run_thread_;
  // Set from either side: by the outcome hook when the target is reached, or by stop_run() on the
  // test's thread.
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_{false};
  std::optional<Result<worker_run::RunReport>> report_;
  // Guards `outcomes_`, which the outcome hook appends to while the test may be reading.
  std::mutex mu_;
  size_t target_ = 0;
  std::vector<ResultOutcome> outcomes_;
};

// ---- configuration and admission -------------------------------------------

struct ConfigCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made only of
  // letters, digits and underscores.
  const char* name;
  const char* listen;
  bool token;
  bool cert;
  // For a refused row, a part of the expected message is enough.
  const char* error;  // empty: accepted
  // Last and defaulted, so that only the row that needs a client CA has to name it.
  bool client_ca = false;
};

class ListenerConfigCheck : public ::testing::TestWithParam<ConfigCase> {};

// Runs check() on the configuration alone; no listener is started. The file paths are
// placeholders, and rows that are expected to pass use them too, so a row turns on which options
// are set and not on what the files hold.
TEST_P(ListenerConfigCheck, RefusesWhatWouldExposeTheTokenOrLackItsFiles) {
  const ConfigCase& c = GetParam();
  ListenerConfig config;
  config.listen = c.listen;
  if (c.token) config.token = executor::Secret(kToken);
  if (c.cert) {
    config.tls_cert = "/x/cert.pem";
    config.tls_key = "/x/key.pem";
  }
  if (c.client_ca) config.tls_client_ca = "/x/ca.pem";
  auto checked = check(config);
  if (std::string_view(c.error).empty()) {
    EXPECT_TRUE(checked) << checked.error().message();
  } else {
    ASSERT_FALSE(checked);
    // Looks for the row's text anywhere in the message, so a row can leave out the part that
    // repeats another row or names the address, as NoPort does.
    EXPECT_NE(checked.error().message().find(c.error), std::string::npos) << checked.error().message();
  }
}

// Neighbouring rows often differ in a single option, which shows what decides. For example,
// TlsWithoutTokenOrClientCa is refused and TlsWithClientCaAndNoToken, with the same address and
// files, is accepted because of the client CA.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerConfigCheck,
    ::testing::Values(ConfigCase{"TokenOnLoopback", "tcp://127.0.0.1:0", true, false, ""},
                      ConfigCase{"TokenOnLocalhost", "localhost:0", true, false, ""},
                      ConfigCase{"TokenOnPortOnly", ":0", true, false, ""},
                      ConfigCase{
                          "TokenOnEveryInterface", "tcp://0.0.0.0:7000", true, false,
                          "an attach token would travel in the clear to 'tcp://0.0.0.0:7000', which is not a loopback "
                          "address \u2014 listen on tls://0.0.0.0:7000 instead"},
                      // Regression: a listener off loopback without a token admitted any client, which
                      // then received job payloads and settled jobs with results of its choosing.
                      ConfigCase{"NoTokenOnEveryInterface", "tcp://0.0.0.0:7000", false, false,
                                 "'tcp://0.0.0.0:7000' is not a loopback address: without an attach token or a "
                                 "client CA (tls_client_ca) the listener would admit any client that reaches it"},
                      ConfigCase{"NoTokenOnEveryIpv6Interface", "tcp://[::]:7000", false, false,
                                 "'tcp://[::]:7000' is not a loopback address: without an attach token"},
                      ConfigCase{"TlsWithoutTokenOrClientCa", "tls://0.0.0.0:7000", false, true,
                                 "'tls://0.0.0.0:7000' is not a loopback address: without an attach token"},
                      ConfigCase{"TlsWithClientCaAndNoToken", "tls://0.0.0.0:7000", false, true, "", true},
                      ConfigCase{"NoTokenOnLoopback", "tcp://127.0.0.1:0", false, false, ""},
                      ConfigCase{"TlsFilesOnPlaintext", "tcp://127.0.0.1:0", false, true,
                                 "TLS options are set, but 'tcp://127.0.0.1:0' is a plaintext address \u2014 listen on "
                                 "tls://127.0.0.1:0 instead"},
                      ConfigCase{"TlsWithoutFiles", "tls://0.0.0.0:7000", true, false,
                                 "'tls://0.0.0.0:7000' is a TLS address: tls_cert and tls_key are both needed"},
                      ConfigCase{"TlsWithFiles", "tls://0.0.0.0:7000", true, true, ""},
                      ConfigCase{"UnixSocket", "unix:/run/x.sock", false, false,
                                 "unix socket attach addresses are not supported on this platform"},
                      ConfigCase{"NoPort", "tcp://127.0.0.1:", false, false, "has no valid port to listen on"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refused pairs cover a difference in the last character, a token that is only a prefix of the
// other, and an empty one against a real one.
TEST(SameToken, ComparesWholeTokensOnly) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("ab", "abc"));
  EXPECT_FALSE(same_token("", "abc"));
}

TEST_F(AttachListenerTest, AdmitsTheRightTokenOverTlsAndRefusesAWrongOneOrAnUnsignedCertificate) {
  executor::testing::TestCa ca("attach-ca");
  ca.issue("sched", "IP:127.0.0.1");
  executor::testing::TestCa other("other-ca");
  other.issue("impostor", "IP:127.0.0.1");
  ListenerConfig c = config("tls://127.0.0.1:0");
  c.tls_cert = ca.path("sched.pem");
  c.tls_key = ca.path("sched.key");
  listen(std::move(c));
  PeerExecutor::Options o = peer("tls-peer");
  o.address = "tls://" + listener_->address();
  o.tls.ca_path = ca.ca_pem();

  auto ok = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->scheduler_capabilities(), (std::vector<std::string>{"lease", "steps"}));
  // Polled, because attach() returns on the executor's side and the listener may count the link
  // slightly later.
  EXPECT_TRUE(eventually([&] { return listener_->attached() == 1; }));

  // The same options are reused from here on with one thing changed at a time. A wrong token and a
  // missing one must give the same message.
  o.token = "wrong";
  auto wrong = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the scheduler refused the attach (check the attach token)");
  o.token.reset();
  auto none = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the scheduler refused the attach (check the attach token)");

  // An executor that trusts another CA does not accept this listener.
  o.token = kToken;
  // The right token is back in place, so only the unknown CA can make this attach fail.
  o.tls.ca_path = other.ca_pem();
  auto untrusted = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
  // The first executor is still attached. A count of one shows that none of the three failed
  // attempts was admitted and that none of them cost the first its link.
  EXPECT_EQ(listener_->attached(), 1u);
}

TEST_F(AttachListenerTest, AListenerThatAsksForClientCertificatesRefusesOnesItsCaDidNotSign) {
  executor::testing::TestCa ca("attach-ca");
  ca.issue("sched", "IP:127.0.0.1");
  ca.issue("exec", "DNS:exec", true);
  executor::testing::TestCa other("other-ca");
  // Carries the same DNS name as the accepted certificate, so the two differ in their signer and
  // not in the name they claim.
  other.issue("impostor", "DNS:exec", true);
  ListenerConfig c = config("tls://127.0.0.1:0");
  c.tls_cert = ca.path("sched.pem");
  c.tls_key = ca.path("sched.key");
  // With a client CA set, the listener also asks the executor for a certificate, on top of the
  // token.
  c.tls_client_ca = ca.ca_pem();
  listen(std::move(c));
  PeerExecutor::Options o = peer("mtls-peer");
  o.address = "tls://" + listener_->address();
  o.tls.ca_path = ca.ca_pem();
  o.tls.cert_path = ca.path("exec.pem");
  o.tls.key_path = ca.path("exec.key");
  auto ok = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  ASSERT_TRUE(ok) << ok.error();

  // Only the certificate and its key change. The token stays right, so the certificate alone
  // decides.
  o.tls.cert_path = other.path("impostor.pem");
  o.tls.key_path = other.path("impostor.key");
  auto refused = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
  // The message is left open: under TLS 1.3 a client can finish its side of the handshake before
  // the server rejects its certificate, so the failure may only surface in a later read.
  EXPECT_FALSE(refused);
  EXPECT_TRUE(eventually([&] { return listener_->attached() == 1; }));
}

// ---- dispatch and results ----------------------------------------------------

TEST_F(AttachListenerTest, EveryJobCompletesAcrossTwoExecutorsAndNoneGetsMoreThanItsSlots) {
  listen(config());
  auto answer = [](PeerExecutor& p, const PeerJob& j) {
    // Holding each job for a moment lets slots fill up, so the limits are really tested and both
    // executors get a share of the work.
    std::this_thread::sleep_for(1ms);
    p.succeed(j);
  };
  auto a = attach(peer("a", 2), answer);
  auto b = attach(peer("b", 3), answer);
  ASSERT_TRUE(a && b);
  auto jobs = enqueue("work", 300);
  // The jobs allow no retries, so 300 jobs give 300 outcomes and the last one stops the run. That
  // is why the thread can be joined without stop_run().
  start_run(300);
  run_thread_.join();
  ASSERT_TRUE(report_ && *report_) << report_->error().message();
  for (const auto& j : jobs) EXPECT_EQ(status(j.id), JobStatus::Complete) << j.id;
  // The highest number of jobs held at once must stay within the slots each executor announced, 2
  // and 3.
  EXPECT_LE(a->most_held(), 2u);
  EXPECT_LE(b->most_held(), 3u);
  // The exact sum shows that no job was sent out twice.
  EXPECT_EQ(a->jobs_seen() + b->jobs_seen(), 300u);
  EXPECT_GT(a->jobs_seen(), 0u);
  EXPECT_GT(b->jobs_seen(), 0u);
  // The end of the run told both executors to shut down.
  EXPECT_TRUE(eventually([&] { return a->shutdown_received() && b->shutdown_received(); }));
}

TEST_F(AttachListenerTest, AJobWaitingForABusyExecutorHoldsBackNoJobAnotherCanTake) {
  listen(config());
  PeerExecutor::Options slow_only = peer("slow-runner", 1);
  slow_only.tasks = {"slow"};
  // Never answers, so its only slot stays taken for the whole run.
  auto slow_runner = attach(slow_only, [](PeerExecutor&, const PeerJob&) {});  // holds its one job
  PeerExecutor::Options work_only = peer("work-runner", 2);
  work_only.tasks = {"work"};
  auto work_runner = attach(work_only, [](PeerExecutor& p, const PeerJob& j) { p.succeed(j); });
  ASSERT_TRUE(slow_runner && work_runner);
  enqueue("slow", 2);  // claimed first: the second waits for the busy slot
  auto work = enqueue("work", 5);
  // The target counts the five `work` jobs, as the `slow` ones get no answer. The short drain
  // keeps the held job from delaying the join for long.
  start_run(5, 200ms);
  run_thread_.join();
  for (const auto& j : work) EXPECT_EQ(status(j.id), JobStatus::Complete);
  // The second `slow` job never went out, although the other executor had free slots, because that
  // one accepts only `work`.
  EXPECT_EQ(slow_runner->jobs_seen(), 1u);
  EXPECT_EQ(work_runner->jobs_seen(), 5u);
}

// Regression: a cancel went only to an executor holding the job, so one
// waiting in the listener for a busy executor ran later as if never cancelled.
TEST_F(AttachListenerTest, ACancelReachesAJobWaitingForABusyExecutor) {
  listen(config());
  PeerExecutor::Options one_slot = peer("busy", 1);
  one_slot.tasks = {"slow"};
  auto busy = attach(one_slot, [](PeerExecutor&, const PeerJob&) {});  // holds its one job
  PeerExecutor::Options other = peer("other", 2);
  other.tasks = {"work"};
  auto idle = attach(other, [](PeerExecutor& p, const PeerJob& j) { p.succeed(j); });
  ASSERT_TRUE(busy && idle);
  auto jobs = enqueue("slow", 2);
  // The busy executor never answers, so the single outcome that ends this run is that of the
  // cancelled job.
  start_run(1, 200ms);
  ASSERT_TRUE(eventually([&] { return busy->jobs_seen() == 1 && listener_->running_jobs().size() == 1; }));
  const std::string held = listener_->running_jobs().front();
  // Either job may have been sent out first, so the waiting one is found by comparing ids instead
  // of relying on the enqueue order.
  const std::string waits = jobs[0].id == held ? jobs[1].id : jobs[0].id;
  // Until the listener has taken it off the channel the request finds no job.
  EXPECT_TRUE(eventually([&] {
    // Repeating the request does no harm: it is sent again until the stored status shows that it
    // took effect.
    listener_->cancel(waits);
    return status(waits) == JobStatus::Cancelled;
  }));
  run_thread_.join();
  EXPECT_EQ(busy->jobs_seen(), 1u);  // the cancelled job never went out
  // This executor accepts only `work`, so the waiting `slow` job must not have reached it either.
  EXPECT_EQ(idle->jobs_seen(), 0u);
}

// Regression: results were settled by job id alone, so a report under a
// stale lease or for a job the executor never held could settle a job.
TEST_F(AttachListenerTest, AResultUnderAnotherLeaseOrForAnUnknownJobIsDroppedNeverSettled) {
  listen(config());
  std::atomic<int> answered{0};
  auto p = attach(peer("liar", 1), [&](PeerExecutor& ex, const PeerJob& j) {
    // Three reports that must not count: the right job under a foreign lease, an unknown job under
    // the right lease, and a failure whose last field, where the successes carry their lease, is
    // empty.
    ex.send(wire::Success{j.job.id, 0, j.job.task_name, 1, std::string("AAAAAAAAAAA")}, "");
    ex.send(wire::Success{"no-such-job", 0, j.job.task_name, 1, j.job.lease}, "");
    ex.send(wire::Failure{j.job.id, "boom", 0, 0, j.job.task_name, 1, false, false, std::nullopt}, "");
    // Gives the listener time to act on the false reports before the real answer goes out. Without
    // the pause a wrongly settled job could go unnoticed.
    std::this_thread::sleep_for(200ms);
    // Still zero unless an earlier dispatch has already run this handler to its end, so a second
    // dispatch of the job would show here.
    EXPECT_EQ(answered.load(), 0);
    ++answered;
    ex.succeed(j, "real");
  });
  auto jobs = enqueue("work", 1);
  start_run(1);
  run_thread_.join();
  // With a target of one, a false report that got through would have been the outcome that ended
  // the run. The stored result below shows that the real answer was the one settled.
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].kind, OutcomeKind::Completed);
  EXPECT_EQ(status(jobs[0].id), JobStatus::Complete);
  auto stored = storage_->get_job(jobs[0].id, std::nullopt);
  ASSERT_TRUE(stored && *stored && (*stored)->result);
  EXPECT_EQ(std::string((*stored)->result->begin(), (*stored)->result->end()), "real");
}

TEST_F(AttachListenerTest, JobsOfALostLinkAreFailedRetryablyAndRunAgainOnAnotherExecutor) {
  listen(config());
  std::atomic<bool> took{false};
  auto doomed = attach(peer("doomed", 2), [&](PeerExecutor&, const PeerJob&) { took = true; });
  ASSERT_TRUE(doomed);
  // Allows retries, because a lost attempt has to come back instead of ending the job.
  auto jobs = enqueue("work", 2, 3);
  start_run(4);  // two lost attempts, two completions
  // Both jobs must be with the first executor before the second attaches. Otherwise the second
  // could take one directly, and fewer than two attempts would be lost.
  ASSERT_TRUE(eventually([&] { return doomed->jobs_seen() == 2; }));
  std::unique_ptr<PeerExecutor> rescuer =
      attach(peer("rescuer", 2), [](PeerExecutor& p, const PeerJob& j) { p.succeed(j); });
  // The rescuer is attached by now, so the retried jobs find an executor as soon as the link is
  // gone.
  doomed->close();
  run_thread_.join();
  for (const auto& j : jobs) EXPECT_EQ(status(j.id), JobStatus::Complete);
  auto seen = outcomes();
  // One lost attempt per job. The other two of the four outcomes are the completions.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& o) { return o.kind == OutcomeKind::Retrying; }), 2);
  for (const auto& o : seen) {
    if (o.kind == OutcomeKind::Retrying) {
      EXPECT_NE(o.error->find("the link to executor doomed was lost while it ran the job"), std::string::npos)
          << *o.error;
    }
  }
  // Each job reached the rescuer once, as its second attempt.
  EXPECT_EQ(rescuer->jobs_seen(), 2u);
}

TEST_F(AttachListenerTest, ALinkSilentForTheLinkTimeoutIsLostWithThatReason) {
  // Fault: the reason read "Resource temporarily unavailable (os error 11)".
  ListenerConfig c = config();
  c.link_timeout = 300ms;  // below the peer's 5 s heartbeat: it is silent
  listen(std::move(c));
  auto quiet = attach(peer("quiet", 1), [](PeerExecutor&, const PeerJob&) {});
  ASSERT_TRUE(quiet);
  enqueue("work", 1, 3);
  // The target of one is met by the lost attempt itself, which is reported as Retrying.
  start_run(1, 200ms);  // the retry waits for an executor none will bring
  run_thread_.join();
  auto seen = outcomes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, OutcomeKind::Retrying);
  // The whole text is compared, and its 300 ms is the link_timeout set above, so the two have to
  // change together.
  EXPECT_EQ(*seen[0].error, "the link to executor quiet was lost while it ran the job: it sent nothing for 300 ms");
}

TEST_F(AttachListenerTest, StepCommitsAreRecordedAndAResumedJobGetsThemBeforeItsFrame) {
  listen(config());
  std::atomic<int> committed{0};
  auto first = attach(peer("first", 1), [&](PeerExecutor& p, const PeerJob& j) {
    // Commits sequence numbers 0 and 1, each of which must be new. They are what the resumed
    // attempt later finds in its snapshot.
    for (int seq = 0; seq < 2; ++seq) {
      auto ack = p.commit(j, seq, fmt::format("step-{}", seq), fmt::format("r{}", seq));
      ASSERT_TRUE(ack);
      EXPECT_TRUE(ack->ok) << ack->error.value_or("");
      EXPECT_FALSE(ack->already);
      ++committed;
    }
    // A commit under a lease that is not the dispatch's is refused as superseded.
    PeerJob stale = j;
    stale.job.lease = "AAAAAAAAAAA";
    auto refused = p.commit(stale, 2, "step-2", "x");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->failure, wire::StepFailureKind::Superseded);
    // Closing the link without an answer makes this a lost attempt, so the job is retried.
    p.close();  // killed after its second step
  });
  auto jobs = enqueue("steps", 1, 2);
  // Two outcomes: the lost attempt, then the completion on the second executor.
  start_run(2);
  // Waits until the first executor's link has ended, so the retry can only go to the second one.
  ASSERT_TRUE(eventually([&] { return committed.load() == 2 && first->reader_ended(); }));
  std::optional<PeerJob> resumed;
  auto second = attach(peer("second", 1), [&](PeerExecutor& p, const PeerJob& j) {
    resumed = j;
    // Sequence 2 is still free because the commit under the stale lease was refused, so this one
    // is accepted as the third step.
    auto ack = p.commit(j, 2, "step-2", "r2");
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->ok) << ack->error.value_or("");
    auto stored = storage_->load_steps(j.job.id, std::nullopt);
    ASSERT_TRUE(stored);
    // Two steps from the first attempt and one from this one, all stored under the same job id.
    EXPECT_EQ(stored->size(), 3u);
    p.succeed(j);
  });
  run_thread_.join();
  ASSERT_TRUE(resumed && resumed->snapshot);
  auto steps = wire::decode_step_snapshot(jobs[0].id, *resumed->snapshot);
  ASSERT_TRUE(steps) << steps.error().message();
  // The snapshot was made for the dispatch, before this attempt committed its own step, so it
  // holds two steps and not three.
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].step_key, "step-1");
  EXPECT_EQ((*steps)[1].result, "r1");
  EXPECT_EQ(status(jobs[0].id), JobStatus::Complete);
}

TEST_F(AttachListenerTest, StopDrainsTheJobsExecutorsHoldAndAnswersEveryOne) {
  listen(config());
  std::atomic<int> running{0};
  auto p = attach(peer("slow", 2), [&](PeerExecutor& ex, const PeerJob& j) {
    ++running;
    std::this_thread::sleep_for(400ms);
    ex.succeed(j);
  });
  auto jobs = enqueue("slow", 2);
  // Two jobs can never reach a target of 1000, so only stop_run() ends this run.
  start_run(1000, 5s);
  // Both jobs must be running when the stop comes, or the drain would have nothing to wait for.
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  stop_run();
  // The jobs take 400 ms, so a run that ends within the 5 s limit has returned when they were
  // answered and did not sit out the drain time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(report_ && *report_);
  EXPECT_TRUE((*report_)->drained_in_time);
  for (const auto& j : jobs) EXPECT_EQ(status(j.id), JobStatus::Complete);
  EXPECT_TRUE(eventually([&] { return p->shutdown_received(); }));
}

TEST_F(AttachListenerTest, AJobAnExecutorStillHoldsAtTheDrainDeadlineIsAnsweredAsLost) {
  listen(config());
  std::atomic<bool> got{false};
  auto p = attach(peer("stuck", 1), [&](PeerExecutor&, const PeerJob&) { got = true; });
  auto jobs = enqueue("slow", 1, 3);
  // The executor never answers, so the drain is sure to run into its 300 ms limit.
  start_run(1000, 300ms);
  ASSERT_TRUE(eventually([&] { return got.load(); }));
  stop_run();
  ASSERT_TRUE(report_ && *report_);
  // Counts the one job that was still unanswered when the drain time ran out.
  EXPECT_EQ((*report_)->late, 1u);
  // Answered as a retryable failure: back to Pending for the next worker.
  EXPECT_EQ(status(jobs[0].id), JobStatus::Pending);
}

}  // namespace
}  // namespace orvane::attach_listener
