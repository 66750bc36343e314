// A submitted diamond (a, then b and c, then d) run end to end by a real
// worker run (scheduler loop, claims, blocking pool, result handler): the
// job dependencies that submission wrote are all that orders the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/worker_presence/worker_presence.hpp"
#include "core/worker_run/blocking_pool.hpp"
#include "core/worker_run/worker_run.hpp"
#include "graph/dag.hpp"
#include "workflows/submission.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using namespace std::chrono_literals;

class DiamondRunTest : public WorkflowStoreTest {};

// What the pool saw, in the order it happened: "start x" and "end x".
struct Trace {
  std::mutex m;
  std::vector<std::string> events;  // guarded by m
  std::atomic<size_t> finished{0};
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  size_t at(const std::string& e) {
    std::lock_guard lock(m);
    auto it = std::find(events.begin(), events.end(), e);
    EXPECT_NE(it, events.end()) << e;
    return static_cast<size_t>(it - events.begin());
  }
};

TEST_P(DiamondRunTest, TheWorkerRunsAFirstThenBAndCThenD) {
  const WorkflowStore store = backend().store();
  graph::Dag dag;
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(dag.add_node(n));
  for (auto [from, to] : {std::pair{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}) ASSERT_TRUE(dag.add_edge(from, to));
  auto text = dag.serialize();
  ASSERT_TRUE(text);
  WorkflowSubmission r;
  r.name = "diamond";
  r.dag_bytes.assign(text->begin(), text->end());
  for (std::string n : {"a", "b", "c", "d"}) {
    r.step_metadata[n] = StepMetadata{.task_name = "step"};
    r.node_payloads[n] = std::vector<uint8_t>(n.begin(), n.end());
  }
  r.queue_default = "default";
  r.default_timeout_ms = 60'000;
  auto submitted = submit_workflow(backend().storage(), store, std::move(r));
  ASSERT_TRUE(submitted) << submitted.error().message();

  Trace trace;
  worker_run::RunOptions o;
  o.registration.worker_id = "w-diamond";
  o.registration.queues = "default";
  o.registration.threads = 4;
  o.threads = 4;  // room for b and c at once, so only the dependencies hold d back
  o.drain_timeout = 10s;
  o.config.poll_interval = 10ms;
  o.config.max_in_flight = 16;
  o.registration_retries = {4, 1ms, 4ms};
  worker_run::RunHooks hooks;
  hooks.make_pool = [&](const worker_run::PoolSetup& setup) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
    return std::make_shared<worker_run::BlockingPool>(setup.threads, [&](const Job& j) {
      const std::string step(j.payload.begin(), j.payload.end());
      trace.add("start " + step);
      trace.add("end " + step);
      ++trace.finished;
      return scheduler::JobResult{scheduler::JobSuccess{j.id, j.task_name, std::vector<uint8_t>{1}, 1}};
    });
  };
  std::atomic<size_t> completed{0};
  hooks.on_outcome = [&](const scheduler::ResultOutcome& outcome) {
    if (outcome.kind == scheduler::OutcomeKind::Completed) ++completed;
  };
  hooks.stop_requested = [&] { return completed.load() >= 4; };

  worker_presence::WorkerPresence presence(backend().storage());
  auto report = worker_run::run_worker(backend().storage(), presence, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(completed.load(), 4u);

  EXPECT_LT(trace.at("end a"), trace.at("start b"));
  EXPECT_LT(trace.at("end a"), trace.at("start c"));
  EXPECT_LT(trace.at("end b"), trace.at("start d"));
  EXPECT_LT(trace.at("end c"), trace.at("start d"));
  {
    std::lock_guard lock(trace.m);
    EXPECT_EQ(trace.events.size(), 8u);  // each step ran once
    EXPECT_EQ(trace.events.back(), "end d");
  }

  // Each job that ran is the one recorded on its node.
  auto nodes = store.get_workflow_nodes(submitted->run_id);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 4u);
  for (const auto& node : *nodes) {
    SCOPED_TRACE(node.node_name);
    ASSERT_TRUE(node.job_id);
    auto j = backend().storage().get_job(*node.job_id, std::nullopt);
    ASSERT_TRUE(j && *j);
    EXPECT_EQ((*j)->status, JobStatus::Complete);
    EXPECT_EQ(std::string((*j)->payload.begin(), (*j)->payload.end()), node.node_name);
  }
}

ORVANE_WORKFLOW_SUITE(DiamondRunTest);

}  // namespace
}  // namespace orvane::workflows::testing
