// PyQueue.run_worker, worker_heartbeat and set_worker_status. run_worker
// turns the calling Python thread into a worker of the queue until stopped:
// converts the arguments, builds the run options from the queue's settings,
// chooses the pool (prefork, or the in-process native async pool) and hands
// it with the interpreter side (python_hooks) to the native run, which
// registers, runs, drains and unregisters.
//
// Thread-safety: the body runs with the interpreter lock held; the native run
// releases it around every wait and the pools take it per attempt.
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/attach_listener/attach_listener.hpp"
#include "core/events/event_hub.hpp"
#include "core/log/log.hpp"
#include "core/records/job_id.hpp"
#include "core/worker_run/worker_run.hpp"
#include "python/interpreter_exit.hpp"
#include "python/own_interpreter.hpp"
#include "python/prefork/worker_pool_adapter.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/workflow_ops/nodes.hpp"
#include "python/py_worker/python_hooks.hpp"
#include "python/py_worker/task_settings.hpp"
#include "python/py_worker/term_signal.hpp"
#include "python/sdk.hpp"
#include "python/steps/worker_steps.hpp"

namespace orvane::python::py_worker {
namespace {

using py_queue::PyQueue;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  return std::string(buf);
}

// A copy of the published queue object's retry filters, taken as the run
// starts; empty without a queue or without the attribute.
nb::object retry_filters() {
  nb::object queue = nb::module_::import_("orvane.context").attr("_queue_ref");
  nb::dict table;
  if (queue.is_none()) return table;
  PyObject* raw = PyObject_GetAttrString(queue.ptr(), "_task_retry_filters");
  if (!raw) {
    PyErr_Clear();
    return table;
  }
  nb::object value = nb::steal(raw);
  if (!PyDict_Check(value.ptr())) throw nb::type_error("_task_retry_filters must be a dict");
  if (PyDict_Update(table.ptr(), value.ptr()) != 0) throw nb::python_error();
  return table;
}

// Empties the queue's cancel slot when the run ends, however it ends.
struct CancelSlotGuard {
  py_queue::CancelNotifier& slot;
  ~CancelSlotGuard() { slot.clear(); }
};

// Test seam: a positive whole number of milliseconds from the environment
// variable `name`, so tests can prove liveness in seconds instead of the
// 5 s beat and the 30 s dead-worker threshold. Unset in production.
std::optional<int64_t> test_millis(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || v <= 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The run's options from the queue's settings and the caller's arguments,
// shared by run_worker and serve_executors: N (`n`) jobs at once on a pool of
// `kind`, and `async_limit` coroutines beside them on the in-process one.
worker_run::RunOptions run_options(PyQueue& q, nb::handle registry, nb::handle task_configs,
                                   std::optional<std::vector<std::string>> queues, std::optional<uint64_t> drain_secs,
                                   std::optional<std::string> tags, std::optional<std::string> worker_id,
                                   std::optional<std::string> resources, int32_t threads,
                                   std::optional<std::string> queue_configs, std::optional<std::string> pool,
                                   worker_run::PoolKind kind, uint64_t n, uint32_t async_limit = 1) {
  worker_run::RunOptions options;
  // Refused before anything is registered or claimed: a name storage cannot
  // keep would otherwise fail every registration and claim of the run.
  if (queues) py_queue::check_queue_names(*queues);
  options.configure = scheduler_settings(task_configs, queue_configs);
  options.push_dispatch = q.push_dispatch();
  options.queues = queues.value_or(std::vector<std::string>{"default"});
  storage::WorkerRegistration& reg = options.registration;
  reg.worker_id = worker_id.value_or(new_job_id());
  reg.queues = joined(options.queues);
  reg.threads = threads;
  reg.pid = static_cast<int32_t>(getpid());
  reg.tags = std::move(tags);
  reg.resources = std::move(resources);
  reg.hostname = host_name();
  reg.pool_type = std::move(pool);
  reg.sdk = std::string(kSdkName);
  reg.sdk_version = std::string(kSdkVersion);
  reg.registry_fingerprint = registry.is_none() ? std::nullopt : registry_fingerprint(registry);
  reg.ns = q.ns();

  options.threads = static_cast<uint32_t>(n);
  options.pool = kind;
  options.async_limit = async_limit;
  options.drain_timeout = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(drain_secs.value_or(30), INT64_MAX / 1000)) * 1000);

  scheduler::SchedulerConfig& c = options.config;
  c.max_in_flight = worker_run::in_flight_cap(options);
  c.result_ttl_ms = q.result_ttl_ms();
  c.retention = q.retention();
  if (auto b = q.scheduler_batch_size()) c.batch_size = static_cast<uint32_t>(std::clamp<uint64_t>(*b, 1, UINT32_MAX));
  if (auto d = q.dlq_auto_retry_delay_ms()) c.dlq_auto_retry_delay_ms = static_cast<uint64_t>(*d);
  c.poll_interval = std::chrono::milliseconds(q.scheduler_poll_interval_ms());
  c.reap_interval = q.scheduler_reap_interval();
  c.cleanup_interval = q.scheduler_cleanup_interval();
  c.dlq_auto_retry_max = static_cast<uint32_t>(std::max(q.dlq_auto_retry_max(), 0));
  if (auto beat = test_millis("ORVANE_TEST_HEARTBEAT_INTERVAL_MS"))
    options.heartbeat_interval = std::chrono::milliseconds(*beat);
  if (auto age = test_millis("ORVANE_TEST_HEARTBEAT_AGE_MS")) c.heartbeat_age_ms = *age;
  return options;
}

// A run still live when the interpreter exits (on a daemon thread) keeps
// its Python objects past the module's end, parked with its threads; nanobind
// would report them as reference leaks of the binding, which they are not.
// An atexit hook for as long as the run lasts turns that report off.
// Made and destroyed with the interpreter lock held.
struct QuietAtExitWhileRunning {
  nb::object hook = nb::cpp_function([] { nb::set_leak_warnings(false); });
  QuietAtExitWhileRunning() { nb::module_::import_("atexit").attr("register")(hook); }
  ~QuietAtExitWhileRunning() {
    try {
      nb::module_::import_("atexit").attr("unregister")(hook);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("orvane worker run");
    }
  }
  QuietAtExitWhileRunning(const QuietAtExitWhileRunning&) = delete;
  QuietAtExitWhileRunning& operator=(const QuietAtExitWhileRunning&) = delete;
};

// Starts the events hub, runs the worker with the pool `choose_pool` puts
// into the hooks, shuts the hub down, and raises what ended the run.
nb::object drive_run(
    PyQueue& q, worker_run::RunOptions& options,
    const std::function<void(worker_run::RunHooks&, const std::shared_ptr<PendingError>&)>& choose_pool) {
  // A store behind this build is refused before anything starts.
  (void)q.storage();
  // The events hub starts before the worker registers, so a sink that cannot
  // be built is refused before anything is stored.
  std::shared_ptr<events::EventHub> hub;
  if (const auto& text = q.event_sinks()) {
    auto config = events::EventsConfig::from_json(*text);
    if (!config) py_queue::events_config_value_error(config.error());
    auto started = events::EventHub::start(*config);
    if (!started) py_queue::events_config_value_error(started.error());
    hub = std::move(*started);
    q.latest_hub().set(hub);
    options.configure = [configure = std::move(options.configure), hub](scheduler::Scheduler& s) {
      if (configure) configure(s);
      s.events = hub;
    };
  }
  // A workflow job's node reads running from its dispatch on, and a job its
  // run no longer wants (its node settled, the run closed) is cancelled
  // instead of run, at its dispatch or at its recovery from a dead worker;
  // plain jobs never come here.
  options.configure = [configure = std::move(options.configure), queue = &q](scheduler::Scheduler& s) {
    if (configure) configure(s);
    s.on_workflow_dispatch = [queue](const Job& job) {
      return py_queue::workflow_ops::record_node_job_started(*queue, job);
    };
    s.workflow_job_withdrawn = [queue](const Job& job) {
      return py_queue::workflow_ops::node_job_withdrawn(*queue, job);
    };
  };
  // Shuts the hub down however the run ends, with the interpreter lock
  // released while the sinks drain.
  struct HubShutdown {
    std::shared_ptr<events::EventHub> hub;
    std::chrono::nanoseconds drain;
    ~HubShutdown() {
      if (!hub) return;
      LockReleased release;
      hub->shutdown(drain);
    }
  } hub_shutdown{hub, q.event_sinks_drain()};

  // The request that stopped an earlier run stays set until the last
  // end_run: this run would stop at its first turn, as asked, but the caller
  // most likely left out the end_run.
  if (q.run_control().stop_left_over()) {
    ORVANE_LOG_WARN("_orvane::py_worker",
                    "[orvane] this run starts with the stop request of an earlier run still set, so it stops at "
                    "once: call end_run() after each run_worker returns (try: q.run_worker(...) finally: "
                    "q.end_run()) to clear it");
  }
  const std::string worker_id = options.registration.worker_id;
  auto pending = std::make_shared<PendingError>();
  CancelSlotGuard cancel_slot{q.cancel_notifier()};
  Result<worker_run::RunReport> report;
  {
    QuietAtExitWhileRunning quiet_at_exit;
    // SIGTERM drains the run instead of killing the process, until it returns.
    TermSignalGuard term_signal(q, worker_id, options.drain_timeout);
    // The hooks hold Python references: built and destroyed under the lock.
    worker_run::RunHooks hooks = python_hooks(q, worker_id, pending);
    choose_pool(hooks, pending);
    // Settles the workflow nodes whose outcomes no worker handed over (one
    // killed between the settle and its tracker call), while the run lasts.
    WorkflowTrackerRun tracker(nb::find(q));
    report = worker_run::run_worker(q.storage(), q.presence(), options, hooks);
  }
  q.run_control().run_ended();
  {
    LockReleased release;
    if (hub) hub->shutdown(q.event_sinks_drain());
  }
  if (pending->error) {
    nb::python_error error = std::move(*pending->error);
    pending->error.reset();
    throw error;
  }
  if (!report) py_queue::runtime_error_from_core(report.error());
  // Ended in order: a later run under this id starts afresh.
  q.run_control().finish_drain(worker_id);
  return nb::none();
}

// The start-up mistakes that would otherwise be found only by losing the
// backlog, job after job, to the dead letters: prefork children that cannot
// start (an interpreter without orvane, an app_path that does not import),
// and an in-process pool with no queue registered to decode its jobs'
// payloads. Checked before the worker registers or claims anything; the
// prefork pool's children are started here for that, and wait for the run.
void refuse_a_run_that_cannot_start(prefork::PreforkRunPool* prefork_pool) {
  if (prefork_pool) {
    std::expected<void, std::string> started;
    {
      LockReleased release;
      started = prefork_pool->start();
    }
    if (!started) py_queue::runtime_error_from_core(CoreError::other(started.error()));
    return;
  }
  nb::object queue = nb::module_::import_("orvane.context").attr("_queue_ref");
  if (!queue.is_none()) return;
  const auto hint = nb::cast<std::string>(nb::module_::import_("orvane.task_queue").attr("NO_QUEUE_HINT"));
  py_queue::value_error("run_worker cannot decode any job: no queue is registered in this worker; " + hint);
}

// Routes PyQueue.request_cancel to `pool` while the run lasts.
void route_cancels(PyQueue& q, const std::shared_ptr<worker_run::WorkerPool>& pool) {
  std::weak_ptr<worker_run::WorkerPool> weak = pool;
  q.cancel_notifier().set(std::make_shared<const py_queue::CancelNotifier::Callback>([weak](std::string_view job_id) {
    if (auto p = weak.lock()) p->cancel(std::string(job_id));
  }));
}

nb::object run_worker(PyQueue& q, nb::handle registry, nb::handle task_configs,
                      std::optional<std::vector<std::string>> queues, std::optional<uint64_t> drain_secs,
                      std::optional<std::string> tags, std::optional<std::string> worker_id,
                      std::optional<std::string> resources, int32_t threads, int32_t async_concurrency,
                      std::optional<std::string> queue_configs, std::optional<std::string> pool,
                      std::optional<std::string> app_path,
                      std::optional<std::string> /*mesh_config: accepted, not used*/) {
  const bool prefork = pool && *pool == "prefork";

  // The retry filters are read before the task settings are judged, so a
  // broken package reports itself before any option does.
  nb::object filters = retry_filters();
  const uint64_t n = std::min<uint64_t>(q.workers() == 0 ? 1 : q.workers(), 1024);
  const auto async_limit = static_cast<uint32_t>(std::max<int32_t>(async_concurrency, 1));
  worker_run::RunOptions options =
      run_options(q, registry, task_configs, std::move(queues), drain_secs, std::move(tags), std::move(worker_id),
                  std::move(resources), threads, std::move(queue_configs), pool,
                  prefork ? worker_run::PoolKind::Prefork : worker_run::PoolKind::InProcess, n, async_limit);
  const std::string& id = options.registration.worker_id;

  // The prefork pool is only configured here (children start when it runs),
  // so an unavailable pool is refused before anything is registered.
  std::shared_ptr<prefork::PreforkRunPool> prefork_pool;
  if (prefork) {
    prefork_pool = prefork::make_worker_pool(n, app_path.value_or(""), id, python::own_interpreter());
    if (!prefork_pool) py_queue::value_error("the prefork pool is not built in this version yet");
  }
  return drive_run(q, options, [&](worker_run::RunHooks& hooks, const std::shared_ptr<PendingError>& pending) {
    refuse_a_run_that_cannot_start(prefork_pool.get());
    if (prefork) {
      // A pool that lost every child for good ends the run with its reason.
      hooks.check_signals = [signals = std::move(hooks.check_signals), pool = prefork_pool]() -> Status {
        if (auto failure = pool->failure()) return fail(CoreError::other(std::move(*failure)));
        return signals ? signals() : Status{};
      };
      hooks.make_pool = [&](const worker_run::PoolSetup&) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
        // request_cancel reaches the children through the queue's slot.
        route_cancels(q, prefork_pool);
        return prefork_pool;
      };
    } else {
      nb::object steps = steps::new_worker_steps(steps::WorkerSteps{q.storage().clone_handle(), q.ns(), id});
      use_in_process_pool(hooks, nb::borrow(registry), std::move(filters), std::move(steps), async_limit, pending);
      // request_cancel notes the cancel with the pool, which ends a job that
      // has not begun yet unstarted.
      hooks.make_pool = [make = std::move(hooks.make_pool),
                         &q](const worker_run::PoolSetup& setup) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
        auto built = make(setup);
        if (built && *built) route_cancels(q, *built);
        return built;
      };
    }
  });
}

// A worker run whose pool is the attach listener: remote executors attach
// to `listen` and run the jobs it claims.
nb::object serve_executors(PyQueue& q, std::string listen, nb::handle task_configs, std::optional<std::string> token,
                           std::optional<std::string> tls_cert, std::optional<std::string> tls_key,
                           std::optional<std::string> tls_client_ca, std::optional<std::vector<std::string>> queues,
                           std::optional<uint64_t> drain_secs, std::optional<std::string> worker_id, int32_t slots,
                           std::optional<std::string> queue_configs, std::optional<std::string> scheduler_id) {
  if (slots < 1) py_queue::value_error("slots must be at least 1");
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(slots), 65536);
  nb::list no_configs;
  worker_run::RunOptions options =
      run_options(q, nb::none(), task_configs.is_none() ? nb::handle(no_configs) : task_configs, std::move(queues),
                  drain_secs, std::nullopt, std::move(worker_id), std::nullopt, slots, std::move(queue_configs),
                  std::string("remote"), worker_run::PoolKind::Remote, n);
  attach_listener::ListenerConfig config;
  config.listen = std::move(listen);
  if (token) config.token = executor::Secret(std::move(*token));
  config.tls_cert = std::move(tls_cert);
  config.tls_key = std::move(tls_key);
  config.tls_client_ca = std::move(tls_client_ca);
  config.claim_owner = options.registration.worker_id;
  config.scheduler_id = scheduler_id.value_or(options.registration.worker_id);
  config.ns = q.ns();
  // Bound before anything is registered, so a bad address or TLS file is
  // refused without a trace in storage.
  storage::Storage storage = q.storage().clone_handle();
  Result<std::shared_ptr<attach_listener::AttachListener>> started = [&] {
    LockReleased release;
    return attach_listener::AttachListener::start(std::move(config), std::move(storage));
  }();
  if (!started) py_queue::value_error(started.error().message());
  std::shared_ptr<worker_run::WorkerPool> listener = std::move(*started);
  struct CloseListener {
    std::shared_ptr<worker_run::WorkerPool>& pool;
    ~CloseListener() {
      LockReleased release;
      pool.reset();
    }
  } close_listener{listener};
  return drive_run(q, options, [&](worker_run::RunHooks& hooks, const std::shared_ptr<PendingError>&) {
    hooks.make_pool = [&](const worker_run::PoolSetup&) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
      route_cancels(q, listener);
      return listener;
    };
  });
}

// The beat of a running worker: re-registers a worker whose row is gone (the
// presence remembers this queue's runs), turns a read-back "draining" into a
// stop of that run, and returns the workers this call reaped.
nb::object worker_heartbeat(PyQueue& q, std::string worker_id, std::optional<std::string> health) {
  auto answer = py_queue::unwrap(q.presence().heartbeat(worker_id, health));
  if (answer.draining && q.run_control().request_drain(worker_id)) {
    ORVANE_LOG_INFO("_orvane::py_queue::worker", "[orvane] drain requested: finishing running tasks, then stopping");
  }
  nb::list out;
  for (const auto& id : answer.reaped) out.append(nb::str(id.data(), id.size()));
  return out;
}

nb::object set_worker_status(PyQueue& q, std::string worker_id, std::string status) {
  // Coercing an unknown status to "active" would silently un-drain a worker.
  if (status != "active" && status != "draining")
    py_queue::value_error("unknown worker status '" + status + "' (expected 'active' or 'draining')");
  py_queue::unwrap(q.storage().set_worker_status(worker_id, status == "draining"));
  return nb::none();
}

}  // namespace

void def_worker_methods(nb::handle cls) {
  using namespace py_queue::kind;
  using py_queue::arg;
  using py_queue::kNone;
  using py_queue::params;
  py_queue::def_method<&run_worker>(
      cls, "run_worker",
      params(arg<Object>("task_registry"), arg<Object>("task_configs"), arg<OptTextVec>("queues", kNone),
             arg<OptU64>("drain_timeout_secs", kNone), arg<OptText>("tags", kNone), arg<OptText>("worker_id", kNone),
             arg<OptText>("resources", kNone), arg<I32>("threads", 1), arg<I32>("async_concurrency", 100),
             arg<OptText>("queue_configs", kNone), arg<OptText>("pool", kNone), arg<OptText>("app_path", kNone),
             arg<OptText>("mesh_config", kNone)),
      "Run the worker loop. This blocks until interrupted.\n\n"
      "The run keeps its own heartbeat: a native thread beats every 5s, as `worker_heartbeat`\n"
      "does, from registration until after it unregisters, so a run whose Python threads are busy\n"
      "is never taken for dead; a beat that reads back \"draining\" stops the run. On a stop\n"
      "request the run drains for up to `drain_timeout_secs` (default 30), then unregisters; jobs\n"
      "whose attempts it abandons go back to Pending without a retry charged. On the main thread,\n"
      "SIGTERM (when its disposition is the default) stops the run the same way, and a second\n"
      "SIGTERM stops it at once with SystemExit(143); the previous handler is restored on return.");
  py_queue::def_method<&serve_executors>(
      cls, "serve_executors",
      params(arg<Text>("listen"), arg<Object>("task_configs", kNone), arg<OptText>("token", kNone),
             arg<OptText>("tls_cert", kNone), arg<OptText>("tls_key", kNone), arg<OptText>("tls_client_ca", kNone),
             arg<OptTextVec>("queues", kNone), arg<OptU64>("drain_timeout_secs", kNone),
             arg<OptText>("worker_id", kNone), arg<I32>("slots", 64), arg<OptText>("queue_configs", kNone),
             arg<OptText>("scheduler_id", kNone)),
      "Run a worker whose jobs run on remote executors. This blocks until interrupted.\n\n"
      "Listens on `listen` (\"tcp://host:port\", \"tls://host:port\" or \":port\" for 127.0.0.1) for\n"
      "executors (`orvane.Executor`) to attach, admits those presenting `token`, and dispatches the\n"
      "jobs this worker claims to them, never more at once than an executor's slots; `slots` caps\n"
      "the jobs out at once across all of them. A tls:// address needs `tls_cert` and `tls_key`;\n"
      "with `tls_client_ca` every executor must present a certificate that CA signed. A token is\n"
      "refused on a plaintext address that is not loopback, and an address that is not loopback\n"
      "needs a token or `tls_client_ca`. Step commits of attached jobs are\n"
      "recorded in this queue's storage; an executor whose link is lost has its jobs retried. Stops\n"
      "like `run_worker`, draining for up to `drain_timeout_secs` (default 30).");
  py_queue::def_method<&worker_heartbeat>(
      cls, "worker_heartbeat", params(arg<Text>("worker_id"), arg<OptText>("resource_health", kNone)),
      "Update the heartbeat for a running worker. Called from Python every 5s.\n\n"
      "Returns a list of worker IDs that were reaped as dead.\n\n"
      "Only the elected reaper sweeps: a worker that is not the leader gets an empty list, so a\n"
      "worker-offline notification fires once per death rather than once per worker. The beat reads\n"
      "back the row's status; a drain (an operator's request or the worker's own termination signal)\n"
      "stops this worker's run like `request_shutdown`. A worker whose row has gone is registered again.");
  py_queue::def_method<&set_worker_status>(
      cls, "set_worker_status", params(arg<Text>("worker_id"), arg<Text>("status")),
      "Update the status of a worker.\n\n"
      "`status` is \"active\" or \"draining\"; anything else is a caller error, since coercing it\n"
      "would silently un-drain a worker.");
}

}  // namespace orvane::python::py_worker
