// Executor: attach, build the prefork pool, start the link; and its binding.
#include "python/executor/executor.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>

#include "core/log/log.hpp"
#include "core/worker/attach_dial.hpp"
#include "core/worker/tls.hpp"
#include "python/executor/exit_drain.hpp"
#include "python/module_names.hpp"
#include "python/own_interpreter.hpp"
#include "python/prefork/executor_runner.hpp"
#include "python/py_queue/arg_binder.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/sdk.hpp"

namespace orvane::python {
namespace {

namespace pq = py_queue;
// The log target for this file's messages; the exit hook logs under the same one.
constexpr const char* kTarget = "_orvane::executor";

// The constructor's arguments as plain C++ values. Nothing in it refers to a Python object, so
// `attach` can read it while the interpreter lock is released.
struct Options {
  std::string address;
  std::string app_path;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  std::optional<std::string> token;
  std::optional<std::string> executor_id;
  tls::TlsOptions tls;
};

// None gives no path. Anything else goes through `PyOS_FSPath`, so a str is taken as it is and a
// `pathlib.Path` by what its `__fspath__` returns.
std::optional<std::string> to_opt_path(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
  if (!path.is_valid()) {
    // Whatever the path protocol raised, even from a caller's own `__fspath__`, is dropped in
    // favour of one TypeError that names the argument.
    PyErr_Clear();
    pq::conversion_error(PyExc_TypeError,
                         "expected str or os.PathLike, got '" + std::string(Py_TYPE(value.ptr())->tp_name) + "'", name);
  }
  return pq::to_text(path, name);
}

// Built on first use and never freed, because it holds Python references that must not be dropped
// by static destructors after the interpreter is gone. The order here is the contract:
// `take_options` reads by position and `executor_new` binds into an array of nine.
const pq::Signature& constructor_signature() {
  static const pq::Signature* sig =
      new pq::Signature{"Executor",
                        {pq::Param{"address", "address", nb::object()}, pq::Param{"app_path", "app_path", nb::object()},
                         pq::Param{"tasks", "tasks", nb::object()}, pq::Param{"slots", "slots", nb::object()},
                         pq::Param{"token", "token", nb::none()}, pq::Param{"executor_id", "executor_id", nb::none()},
                         pq::Param{"tls_ca", "tls_ca", nb::none()}, pq::Param{"tls_cert", "tls_cert", nb::none()},
                         pq::Param{"tls_key", "tls_key", nb::none()}}};
  return *sig;
}

// Indices follow `constructor_signature`, so a parameter added or moved there must change here
// too. Conversion runs left to right, so with several bad arguments the first one is reported.
Options take_options(std::span<const nb::handle> a) {
  Options o;
  o.address = pq::to_text(a[0], "address");
  o.app_path = pq::to_text(a[1], "app_path");
  // A str is itself a sequence of one-character strings, so "ab" could otherwise pass for the
  // tasks "a" and "b".
  if (PyUnicode_Check(a[2].ptr())) pq::to_opt_text_vec(a[2], "tasks");  // refuses a str with its own text
  o.tasks = pq::to_text_list(a[2], "tasks");
  o.slots = pq::to_u32(a[3], "slots");
  o.token = pq::to_opt_text(a[4], "token");
  o.executor_id = pq::to_opt_text(a[5], "executor_id");
  o.tls.ca_path = to_opt_path(a[6], "tls_ca");
  o.tls.cert_path = to_opt_path(a[7], "tls_cert");
  o.tls.key_path = to_opt_path(a[8], "tls_key");
  return o;
}

std::string address_text(const executor::AttachAddress& a) {
  return fmt::format("{}://{}", a.is_tls ? "tls" : "tcp", a.host_port);
}

// Parse, connect (10 s) and shake hands; the error is the RuntimeError text.
std::expected<executor::AttachedLink, std::string> attach(const Options& o, executor::ExecutorConfig config) {
  // Runs with the interpreter lock released, so it must touch no Python object and raise nothing
  // there; failures travel back as text.
  auto address = executor::parse_attach_address(o.address);
  if (!address) return std::unexpected(address.error().message);
  // A null options pointer, not an empty struct, says that no TLS path was given.
  auto transport = executor::connect(*address, std::chrono::seconds(10), o.tls.any() ? &o.tls : nullptr);
  if (!transport) {
    return std::unexpected(
        fmt::format("could not reach the scheduler at {}: {}", address_text(*address), transport.error().message));
  }
  auto link = executor::handshake(std::move(*transport), std::move(config));
  if (!link) {
    // A refusal is passed on in its own words; any other handshake failure gets the address put in
    // front.
    if (link.error().kind() == executor::AttachError::Kind::Refused) return std::unexpected(link.error().message());
    return std::unexpected(fmt::format("could not attach to {}: {}", address_text(*address), link.error().message()));
  }
  return std::move(*link);
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Builds the object in place: it exists only attached. Nothing is started
// before the attach succeeds, so a refused one leaves no pool behind.
void construct(Executor& ex, Options o) {
  // Both checks come before any connection is made, so these mistakes are reported without a
  // scheduler.
  if (o.slots == 0) pq::value_error("slots must be at least 1");
  if (o.tasks.empty())
    pq::value_error("no tasks are registered on this app, so the executor would never be sent any work");
  executor::ExecutorConfig config{std::string(kSdkName), std::string(kSdkVersion)};
  config.tasks = o.tasks;
  // Step support is offered unconditionally; whether it is used depends on the scheduler's own
  // list, checked after the handshake.
  config.capabilities = {std::string(wire::CAP_STEPS)};
  if (o.token) config.token = executor::Secret(*o.token);
  if (o.executor_id) config.executor_id = *o.executor_id;
  config.slots = o.slots;

  // The optional lets the result be made inside the unlocked block and outlive it.
  std::optional<std::expected<executor::AttachedLink, std::string>> attached;
  {
    nb::gil_scoped_release released;
    attached.emplace(attach(o, std::move(config)));
  }
  // One dereference reaches the expected, so this tests the attach and not the optional. The
  // interpreter lock is held again here, as setting the error needs.
  if (!*attached) {
    PyErr_SetString(PyExc_RuntimeError, attached->error().c_str());
    throw nb::python_error();
  }
  executor::AttachedLink& link = **attached;
  // Read, like the two fields below, before `link` is moved into `spawn_threads`.
  const bool steps = holds(link.scheduler_capabilities, wire::CAP_STEPS);
  ex.scheduler_id = link.scheduler_id;
  ex.peer = link.peer;
  ex.pool = prefork::PreforkPool::pool_config(o.slots, o.app_path, std::nullopt, steps, python::own_interpreter());
  auto handle = executor::spawn_threads(std::move(link), prefork::make_executor_runner(ex.pool));
  // Taken from the link and not from the options, where the id may be absent.
  ex.executor_id = handle.link()->executor_id;
  if (!steps) {
    ORVANE_LOG_INFO(kTarget,
                    "[orvane] scheduler {} advertises no step store; durable steps on executor {} will be refused "
                    "rather than run un-memoized",
                    ex.scheduler_id, ex.executor_id);
  }
  // The pool and link need each other: the runner is built over the pool before the threads start,
  // and the link is reachable only through the handle that start returns. So the pool learns its
  // link afterwards.
  ex.pool->set_side_channel_link(handle.link());
  ex.pool->set_step_link(handle.link());
  {
    // Nothing else sees the executor yet, so the lock is free; it is taken
    // so that every write of the handle is one the analysis checks.
    HandleLock lock(ex);
    ex.handle.emplace(std::move(handle));
  }
  // Last, so that the exit hook only meets executors that have a handle.
  exit_drain::track(ex);
}

// The type's `tp_new`. CPython calls it through a C pointer, so no C++ exception may leave it.
PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    const pq::Signature& sig = constructor_signature();
    std::array<nb::handle, 9> bound;
    pq::bind_tuple_arguments(sig, args, kwargs, bound);
    Options options = take_options(bound);
    // This only reserves memory; the placement new below makes the Executor in it.
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    auto* ex = new (nb::inst_ptr<Executor>(self)) Executor();
    try {
      construct(*ex, std::move(options));
    } catch (...) {
      // The instance is not marked ready yet, so nanobind will not run the destructor. It is run
      // by hand, and `self` then frees the memory.
      ex->~Executor();
      throw;
    }
    nb::inst_mark_ready(self);
    return self.release().ptr();
  } catch (...) {
    return pq::fail_from_current_exception();
  }
}

// True means the session has ended, which includes an executor already shut down; false means the
// timeout passed first.
nb::object wait(Executor& ex, uint64_t timeout_ms) {
  HandleLock lock(ex);
  if (!ex.handle) return nb::bool_(true);
  // Capped where the clock arithmetic would overflow; no wait is that long.
  const auto timeout = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, uint64_t{1} << 50));
  bool ended = false;
  {
    nb::gil_scoped_release released;
    // The handle lock stays held, so `shutdown` cannot take the handle away during the wait.
    ended = executor::wait_until(*ex.handle, timeout);
  }
  return nb::bool_(ended);
}

// Leaves the handle in place, so `wait` can still follow the drain and `shutdown` can still join.
// After a shutdown it does nothing.
nb::object stop(Executor& ex) {
  HandleLock lock(ex);
  if (ex.handle) {
    executor::stop(*ex.handle->link());
    ex.pool->stop();
  }
  return nb::none();
}

// A second call finds no handle and returns. The join runs without the interpreter lock, which a
// worker thread may need in order to end.
nb::object shutdown(Executor& ex) {
  if (auto handle = take_and_stop(ex)) {
    nb::gil_scoped_release released;
    executor::shutdown(std::move(*handle));
  }
  return nb::none();
}

// False once the handle is gone. Needing the handle lock, it can block behind a `wait` on another
// thread.
nb::object is_running(Executor& ex) {
  HandleLock lock(ex);
  return nb::bool_(ex.handle && !ex.handle->link()->closed.load());
}

}  // namespace

// The live set holds raw pointers, so this one must leave it before the object's memory goes.
Executor::~Executor() { exit_drain::forget(*this); }

// A free lock is taken without letting the interpreter lock go. If it is contended, blocking with
// the interpreter lock held would deadlock: `wait` must take that lock back before it can unlock
// this one.
HandleLock::HandleLock(Executor& ex) : mu_(ex.handle_mu) {
  if (mu_.try_lock()) return;
  nb::gil_scoped_release released;
  mu_.lock();
}

HandleLock::~HandleLock() { mu_.unlock(); }

std::optional<executor::ExecutorHandle> take_and_stop(Executor& ex) {
  std::optional<executor::ExecutorHandle> handle;
  {
    HandleLock lock(ex);
    // Swapped out under the lock, so of two concurrent callers only one gets the handle; the other
    // gets none and stops nothing.
    handle.swap(ex.handle);
  }
  if (handle) {
    nb::gil_scoped_release released;
    executor::stop(*handle->link());
    ex.pool->stop();
  }
  return handle;
}

void register_executor(nb::module_& m) {
  add_name(m, "Executor");
  // The "--" line is CPython's marker between a text signature and the docstring proper.
  static const std::string doc = pq::text_signature(constructor_signature(), false) +
                                 "\n--\n\n"
                                 "A running attachment to a scheduler.\n\n"
                                 "Constructed already connected: the handshake happens in `__new__`, so a bad "
                                 "token or an unreachable scheduler raises here rather than after the pool has "
                                 "been built.";
  nb::class_<Executor> cls(m, "Executor", nb::is_final(), doc.c_str());
  qualify_type_name(cls);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Deleted only if present, since deleting a missing key would leave a KeyError set.
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
  type->tp_new = &executor_new;
  // Calling the type runs `tp_init` after `tp_new` with the same arguments; the object is complete
  // by then, so this accepts them and does nothing.
  type->tp_init = [](PyObject*, PyObject*, PyObject*) -> int { return 0; };
  // With no vectorcall, a call to the type goes through the ordinary path and so reaches
  // `executor_new`.
  type->tp_vectorcall = nullptr;
  // The slots and dict were edited directly, so CPython's cached lookups for the type must be
  // dropped.
  PyType_Modified(type);

  pq::def_method<&wait>(cls, "wait", pq::params(pq::arg<pq::kind::U64>("timeout_ms")),
                        "Block for at most `timeout_ms`, returning whether the session has ended.\n\n"
                        "The caller loops on this so that each return hands the GIL back, which is the only "
                        "moment a pending Python signal handler can run.");
  pq::def_method<&stop>(cls, "stop",
                        "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
                        "Returns immediately when it can take the handle lock, which is what makes it safe on "
                        "the signal-handling path CPython actually uses: the handler runs on the main thread "
                        "only between `wait` calls, when the lock is free. A caller on any *other* thread can "
                        "instead block for up to the current `wait`'s `timeout_ms`, since `wait` holds the lock "
                        "across it.");
  pq::def_method<&shutdown>(cls, "shutdown", "Drain in-flight work, disconnect, and join. Idempotent.");
  pq::def_method<&is_running>(cls, "is_running", "Whether the scheduler session is still open.");
  // These three strings are written only during construction, so they are read without the handle
  // lock and stay readable after a shutdown.
  cls.def_prop_ro(
         "scheduler_id", [](const Executor& ex) { return ex.scheduler_id; },
         "Identity the scheduler announced when it accepted this attach.")
      .def_prop_ro(
          "executor_id", [](const Executor& ex) { return ex.executor_id; }, "Identity this executor attached under.")
      .def_prop_ro("peer", [](const Executor& ex) { return ex.peer; }, "Peer label of the scheduler connection.");
}

}  // namespace orvane::python
