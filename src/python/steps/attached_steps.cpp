// AttachedSteps and its RelayStepStore, with the binding table.
#include "python/steps/attached_steps.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "core/worker/messages.hpp"
#include "core/worker/step_snapshot.hpp"
#include "python/interpreter_exit.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/steps/step_errors.hpp"
#include "python/steps/step_session.hpp"

namespace orvane::python::steps {
namespace {

namespace pq = py_queue;
// The same three values that worker_steps.cpp passes, so a session gets equal limits whichever way
// it is opened. They take effect through Session::open only: RelayStepStore ignores the limits
// argument of its commits.
constexpr StepLimits kSessionLimits{262144, 4194304, 1000};

// The relay object, shared by the handle and every store opened from it. Its
// last reference may go on a thread without the interpreter lock.
struct Relay {
  explicit Relay(nb::object o) : object(std::move(o)) {}
  ~Relay() {
    python::LockHeld acquired;
    // Dropped by hand because members are destroyed after the destructor body, when `acquired` has
    // already given the interpreter lock back.
    object.reset();
  }
  nb::object object;
};

// The state inside the Python object: attached_steps_new fills it and open_step_session reads it.
// Relay and snapshot are shared pointers because a session's store keeps its own references and
// may outlive this handle.
struct AttachedSteps {
  Job job;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<const std::string> snapshot;
  bool supported = false;
};

// The step_ack mapping in C++ form. The defaults describe a refusal, so an answer with no `ok`
// counts as a refused commit and never as a success.
struct RelayAnswer {
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<std::string> failure;
};

// answer[key], or none when the lookup fails or gives None.
nb::object item(nb::handle answer, const char* key) {
  PyObject* v = PyObject_GetItem(answer.ptr(), nb::str(key).ptr());
  if (v == nullptr) {
    // Any lookup error is dropped, not just a missing key. An answer that cannot be subscripted at
    // all therefore reads as one with every field absent, which ends as a refusal.
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(v);
}

// Absent or None fields keep their defaults, while a field of the wrong type fails the whole
// answer, so a malformed ack is not mistaken for a plain refusal. Needs the interpreter lock.
Result<RelayAnswer> read_answer(nb::handle answer) {
  RelayAnswer a;
  auto unreadable = [](std::string why) {
    return fail(CoreError::other(fmt::format("the executor returned an unreadable step ack: {}", why)));
  };
  for (const char* key : {"ok", "already"}) {
    nb::object v = item(answer, key);
    if (v.is_none()) continue;
    // Only a real bool passes; 1 or "true" is rejected rather than judged by truthiness.
    if (!PyBool_Check(v.ptr())) return unreadable(fmt::format("'{}' is not a bool", key));
    (std::string_view(key) == "ok" ? a.ok : a.already) = v.ptr() == Py_True;
  }
  if (nb::object v = item(answer, "wake_at"); !v.is_none()) {
    // Python's bool is a subclass of int, so without the second test True would pass as the
    // deadline 1.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return unreadable("'wake_at' is not an int");
    int overflow = 0;
    // Overflow is reported through the flag and not as a Python exception, so nothing needs
    // clearing. A value of 2**63 sets it; -1 is an ordinary value here.
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0) return unreadable("'wake_at' is out of the signed 64-bit range");
    a.wake_at = n;
  }
  for (const char* key : {"error", "failure"}) {
    nb::object v = item(answer, key);
    if (v.is_none()) continue;
    if (!PyUnicode_Check(v.ptr())) return unreadable(fmt::format("'{}' is not a str", key));
    std::string text = nb::cast<std::string>(v);
    if (std::string_view(key) == "error") {
      a.error = std::move(text);
    } else if (text == "retryable" || text == "permanent" || text == "superseded") {
      // An unknown word is dropped without an error, which leaves `failure` empty;
      // refused_commit_error then gives the same transient error as for "retryable".
      a.failure = std::move(text);
    }
  }
  return a;
}

// Runs inside a session operation, without the interpreter lock.
Result<RelayAnswer> relay_exchange(Relay& relay, const std::string& job_id, int32_t seq, const std::string& step_key,
                                   StepKind kind, std::optional<int64_t> wake_at, const std::string& result) {
  // Declared before the try block so that it outlives `answer` and the caught exception, both of
  // which hold Python references that must be dropped under the lock.
  python::LockHeld acquired;
  try {
    // `wake_at` is None for a run step. The result goes over as bytes with an explicit length, so
    // embedded zero bytes survive.
    nb::object answer = relay.object.attr("commit")(job_id, seq, step_key, std::string(step_kind_text(kind)),
                                                    wake_at ? nb::object(nb::int_(*wake_at)) : nb::none(),
                                                    nb::bytes(result.data(), result.size()));
    return read_answer(answer);
  } catch (nb::python_error& e) {
    // A Python exception becomes an ordinary error result here. If it unwound further,
    // StepSession::locked would mark the session poisoned, and one failed relay call would end
    // every later step.
    return fail(CoreError::other(fmt::format("step '{}' of job {} could not be committed through the executor: {}",
                                             step_key, job_id, nb::str(e.value()).c_str())));
  }
}

// Stands in for storage in a core session: reads come from the snapshot held in memory, and each
// commit is one relay_exchange. The commits run with the interpreter lock released, and
// relay_exchange takes it back for the call.
class RelayStepStore final : public step::StepStore {
 public:
  RelayStepStore(std::shared_ptr<Relay> relay, std::shared_ptr<const std::string> snapshot)
      : relay_(std::move(relay)), snapshot_(std::move(snapshot)) {}

  // Unconditional, because open_step_session refuses an unsupported scheduler before it builds a
  // store.
  bool supports_steps() const override { return true; }
  Result<std::vector<StepRecord>> load(std::string_view job_id, const std::optional<std::string>&) override {
    // An empty snapshot means no recorded steps and is not given to the decoder.
    if (snapshot_->empty()) return std::vector<StepRecord>{};
    return wire::decode_step_snapshot(job_id, *snapshot_);
  }
  // The scheduler applies its own limits; the namespace is the job's.
  Result<bool> commit_run(const StepCommit& step, const StepLimits&, const std::optional<std::string>&) override {
    // A step without a result is sent as empty bytes, so the relay cannot tell it from a step
    // whose result is empty.
    auto answer = relay_exchange(*relay_, step.job_id, step.seq, step.step_key, StepKind::Run, std::nullopt,
                                 step.result.value_or(""));
    ORVANE_TRY(answer);
    // Two kinds of failure are kept apart: a relay call that broke or gave an unreadable answer
    // has already returned above, while this is a readable answer that says no.
    if (!answer->ok) return fail(refused_commit_error(step.job_id, answer->error, answer->failure));
    return answer->already;
  }
  Result<SleepCommit> commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits&,
                                   const std::optional<std::string>&) override {
    auto answer = relay_exchange(*relay_, step.job_id, step.seq, step.step_key, StepKind::Sleep, wake_at, "");
    ORVANE_TRY(answer);
    if (!answer->ok) return fail(refused_commit_error(step.job_id, answer->error, answer->failure));
    // The requested `wake_at` is not used as a fallback. The deadline in force may be an earlier
    // one recorded for this sleep, so guessing could move it.
    if (!answer->wake_at) {
      return fail(
          CoreError::other(fmt::format("the sleep of job {} was acknowledged without a deadline", step.job_id)));
    }
    // Returns the acknowledged deadline, which may differ from the one asked for.
    return SleepCommit{answer->already, *answer->wake_at};
  }

 private:
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<const std::string> snapshot_;
};

// Builds the job record from the dispatch frame alone, without a storage read. The status is set
// here, not taken from the frame; fields not assigned keep Job's defaults. `retry_count` matters
// most, since open_step_session checks the attempt against it.
Job job_of(wire::Job frame) {
  Job job;
  job.id = std::move(frame.id);
  job.task_name = std::move(frame.task_name);
  job.queue = std::move(frame.queue);
  job.status = JobStatus::Running;
  job.retry_count = frame.retry_count;
  job.max_retries = frame.max_retries;
  job.timeout_ms = frame.timeout_ms;
  job.metadata = std::move(frame.metadata);
  job.namespace_ = std::move(frame.namespace_);
  return job;
}

// One signature serves both argument binding and the docstring, so the two cannot drift apart. It
// is allocated once and never freed, so its nb::object members are not destroyed at process exit,
// when the interpreter may be gone.
const pq::Signature& constructor_signature() {
  static const pq::Signature* sig = new pq::Signature{
      "AttachedSteps",
      {pq::Param{"relay", "relay", nb::object()}, pq::Param{"job_frame", "job_frame", nb::object()},
       pq::Param{"snapshot", "snapshot", nb::object()}, pq::Param{"supported", "supported", nb::object()}}};
  return *sig;
}

// The type's tp_new. CPython calls it as a C function, so no C++ exception may leave it: each one
// is turned into a Python error and a null return.
PyObject* attached_steps_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    std::array<nb::handle, 4> a;
    pq::bind_tuple_arguments(constructor_signature(), args, kwargs, a);
    nb::object relay = nb::borrow(a[0]);
    const std::string header = pq::to_text(a[1], "job_frame");
    std::string snapshot = pq::payload_from_py(a[2], "snapshot");
    const bool supported = pq::to_flag(a[3], "supported");
    auto decoded = wire::decode_scheduler_message(header);
    if (!decoded) pq::value_error("the dispatch frame could not be read back: " + decoded.error());
    // The decoder accepts other scheduler messages too, so a well-formed frame can still be the
    // wrong kind.
    auto* frame = std::get_if<wire::Job>(&*decoded);
    if (!frame) pq::value_error("durable steps need the job's own dispatch frame, not a control frame");
    // Allocated only after every argument has been checked. inst_alloc gives raw storage, the
    // placement new constructs the value in it, and inst_mark_ready tells nanobind that there is
    // now a value to destroy; marking earlier would run the destructor on unbuilt memory.
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<AttachedSteps>(self))
        AttachedSteps{job_of(std::move(*frame)), std::make_shared<Relay>(relay),
                      std::make_shared<const std::string>(std::move(snapshot)), supported};
    nb::inst_mark_ready(self);
    return self.release().ptr();
  } catch (...) {
    return pq::fail_from_current_exception();
  }
}

nb::object open_step_session(AttachedSteps& s, std::string job_id, int32_t attempt) {
  if (!s.supported) {
    raise_step_error(CoreError::other(fmt::format(
        "job {} uses durable steps, but the scheduler this executor is attached to offers no step store", job_id)));
  }
  // Both must match the dispatch frame. With job "a" at retry_count 2, only ("a", 2) opens; ("a",
  // 1) raises a lost claim before any commit is sent.
  if (job_id != s.job.id || attempt != s.job.retry_count) {
    raise_step_error(CoreError::claim_lost(
        fmt::format("{}: job {} attempt {} is not the dispatch this executor is running (job {} attempt {})", job_id,
                    job_id, attempt, s.job.id, s.job.retry_count)));
  }
  // Each session gets its own store, but all stores of this handle share one relay and one
  // snapshot.
  auto session = step::Session::open(std::make_unique<RelayStepStore>(s.relay, s.snapshot), s.job, kSessionLimits);
  if (!session) raise_step_error(session.error());
  return new_step_session(std::move(*session));
}

}  // namespace

CoreError refused_commit_error(const std::string& job_id, const std::optional<std::string>& error,
                               const std::optional<std::string>& failure) {
  std::string text = error ? *error : fmt::format("a step commit for job {} was refused without saying why", job_id);
  if (failure == "permanent") return CoreError::permanent(std::move(text));
  // The refusal's own text is dropped here; the lost claim carries just the job id.
  if (failure == "superseded") return CoreError::claim_lost(job_id);
  return CoreError::other(std::move(text));
}

void register_attached_steps(nb::module_& m) {
  add_name(m, "AttachedSteps");
  static const std::string doc = pq::text_signature(constructor_signature(), false) +
                                 "\n--\n\n"
                                 "The channel one attached job opens its durable steps over.\n\n"
                                 "`job_frame` is the header of the job's own dispatch frame, `snapshot` the "
                                 "job_steps payload that rode in front of it (empty when the job has no recorded "
                                 "steps) and `supported` whether the scheduler offers a step store. Commits go "
                                 "through `relay.commit(job_id, seq, step_key, kind, wake_at, result)`, which "
                                 "answers with the step_ack's fields as a mapping.";
  nb::class_<AttachedSteps> cls(m, "AttachedSteps", nb::is_final(), doc.c_str());
  qualify_type_name(cls);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // tp_new is replaced directly, so a `__new__` entry left in the dict would still lead attribute
  // lookup to the old constructor. The test comes first because deleting a missing key sets a
  // KeyError.
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
  type->tp_new = &attached_steps_new;
  // Calling the type runs tp_init after tp_new with the same arguments. The instance is already
  // complete, so this accepts them and does nothing.
  type->tp_init = [](PyObject*, PyObject*, PyObject*) -> int { return 0; };
  // A vectorcall slot would be used in place of the ordinary type call and so bypass the new
  // tp_new.
  type->tp_vectorcall = nullptr;
  // Drops CPython's cached lookups for the type, needed after editing its slots and dict by hand.
  PyType_Modified(type);
  pq::def_method<&open_step_session>(
      cls, "open_step_session", pq::params(pq::arg<pq::kind::Text>("job_id"), pq::arg<pq::kind::I32>("attempt")),
      "Open the durable-step session for one attempt of `job_id`.\n\n"
      "`attempt` is the `retry_count` the job was dispatched with. Both arguments are checked rather than "
      "trusted: a session opened for the wrong job or a superseded attempt would write into a sequence that "
      "is not its own, and finding out here gives a clearer error than the fence's refusal on the first "
      "commit.");
}

}  // namespace orvane::python::steps
