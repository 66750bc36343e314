// Submission on every workflow store: the definition registered once per
// name and version, the run with its node rows, the step jobs with their
// dependencies, defaults and metadata, deferred and cache-hit steps (a hit
// taken only from the step that computed it), the
// inherited trace context, and what a failed submission leaves behind.
#include "workflows/submission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/records/clock.hpp"
#include "graph/dag.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

// Requests go through submit_workflow, and the outcome is read back from both sides: runs and node
// rows through the workflow store, jobs and their dependencies through the job storage behind it.
// Helpers build a request that fits its graph, and most tests change one aspect of it before
// submitting. Refusals are checked by error kind and text, and by row counts showing how far the
// submission got. Settings such as a quota must be stored before the submission they are to
// affect. The last tests need no store and check the metadata writer and parser by themselves.
constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Failures are reported with EXPECT because the ASSERT macros need a function returning void, and
// this one returns bytes. Nodes go in before the edges that name them.
std::vector<uint8_t> graph_bytes(const std::vector<std::string>& nodes,
                                 const std::vector<std::pair<std::string, std::string>>& edges) {
  graph::Dag dag;
  for (const auto& n : nodes) EXPECT_TRUE(dag.add_node(n));
  // Adding an edge must also succeed when the same pair is given twice, since one test passes a
  // repeated edge through here.
  for (const auto& [from, to] : edges) EXPECT_TRUE(dag.add_edge(from, to));
  auto text = dag.serialize();
  EXPECT_TRUE(text);
  return {text->begin(), text->end()};
}

// A request in which every step is regular: metadata names task "t_<step>",
// the payload is the step's name.
WorkflowSubmission request_for(const std::vector<std::string>& nodes,
                               const std::vector<std::pair<std::string, std::string>>& edges,
                               std::string name = "flow") {
  WorkflowSubmission r;
  r.name = std::move(name);
  r.version = 1;
  r.dag_bytes = graph_bytes(nodes, edges);
  for (const auto& n : nodes) {
    // The "t_" prefix is relied on elsewhere: the expected task names in the tests, and the error
    // text for a cache hit that names the job of task 't_other'.
    r.step_metadata[n] = StepMetadata{.task_name = "t_" + n};
    r.node_payloads[n] = std::vector<uint8_t>(n.begin(), n.end());
  }
  r.queue_default = "default";
  // The defaults for timeout, priority and retries are three different numbers, so a value stored
  // in the wrong job field would show in the diamond test.
  r.default_timeout_ms = 60'000;
  r.default_priority = 3;
  r.default_max_retries = 2;
  return r;
}

// The smallest graph with both a fork and a join: b and c each wait for a, and d waits for both.
// Two calls give equal definitions, which the reuse test depends on.
WorkflowSubmission diamond() {
  return request_for({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
}

class SubmissionTest : public WorkflowStoreTest {
 protected:
  const storage::Storage& storage() const { return backend().storage(); }

  // Returns the rows keyed by step name. Callers look steps up with operator[], which quietly
  // creates an empty node for a missing name, so tests check the size first or assert on job_id
  // before using it. A failed read is reported and gives an empty map.
  std::map<std::string, WorkflowNode> nodes_of(const WorkflowStore& store, const std::string& run_id) {
    auto nodes = store.get_workflow_nodes(run_id);
    EXPECT_TRUE(nodes) << nodes.error().message();
    std::map<std::string, WorkflowNode> out;
    if (nodes)
      for (auto& n : *nodes) out.emplace(n.node_name, std::move(n));
    return out;
  }
  // Looks the job up without a namespace; the test with a "tenant" job calls get_job itself with
  // that namespace. A missing job is reported under its id and replaced by an empty Job, so the
  // caller's remaining checks still run.
  Job job(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : Job{};
  }
  // The result hash a completed step `step` (task "t_<step>", cache key
  // `key`) of a run of its own recorded, as the tracker writes it once the
  // step's job completed: what a later submission may name as a cache hit.
  std::string computed(const WorkflowStore& store, const std::string& step, const std::string& key,
                       std::optional<std::string> ns = std::nullopt) {
    // The source workflow's name contains the step but not the key. Two calls for one step with
    // different keys in the same store would therefore clash as one name and version with
    // different metadata.
    WorkflowSubmission r = request_for({step}, {}, "source-" + step);
    r.step_metadata[step].cache = key;
    r.namespace_ = ns;
    auto submitted = submit_workflow(storage(), store, std::move(r));
    EXPECT_TRUE(submitted) << submitted.error().message();
    if (!submitted) return {};
    // Takes whichever job the "default" queue yields, so call this before submitting anything else
    // that leaves runnable jobs there in the same namespace. The time passed is a second ahead of
    // now, so the job just scheduled counts as due.
    auto claimed = storage().dequeue({"default"}, now_ms() + 1000, ns, {});
    EXPECT_TRUE(claimed && claimed->claimed);
    if (!claimed || !claimed->claimed) return {};
    const std::string job_id = claimed->claimed->id;
    EXPECT_TRUE(storage().complete_job(job_id, std::vector<uint8_t>{'4', '2'}, ns));
    // Gives text such as {"cache":"k1","job":"<id>"}. The order of the two fields matters: a later
    // test swaps them and the hit is refused, although key and job are both right.
    const std::string hash = R"({"cache":")" + key + R"(","job":")" + job_id + "\"}";
    // Completing the job alone does not record the hash on the node. This call does, and a cache
    // hit is checked against that recorded text.
    EXPECT_TRUE(store.complete_workflow_node(submitted->run_id, step, now_ms(), hash));
    return hash;
  }
  // Sorted so that comparisons do not rest on the order storage returns. Duplicates are kept, so a
  // caller that expects one exact list also checks that no entry is repeated.
  std::vector<std::string> dependencies(const std::string& id) {
    auto deps = storage().get_dependencies(id, std::nullopt);
    EXPECT_TRUE(deps) << deps.error().message();
    std::vector<std::string> out = deps ? *deps : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SubmissionTest, ADiamondEnqueuesFourJobsChainedByTheirPredecessors) {
  const WorkflowStore store = backend().store();
  auto submitted = submit_workflow(storage(), store, diamond());
  ASSERT_TRUE(submitted) << submitted.error().message();

  auto run = store.get_workflow_run(submitted->run_id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, WorkflowRunState::Running);
  EXPECT_EQ((*run)->definition_id, submitted->definition_id);
  ASSERT_TRUE((*run)->started_at);
  // A run without a parent starts at the moment it is created. The same timestamp is expected
  // below as each job's scheduled_at, so one clock reading serves the run and its jobs.
  EXPECT_EQ(*(*run)->started_at, (*run)->created_at);
  EXPECT_FALSE((*run)->completed_at);

  auto nodes = nodes_of(store, submitted->run_id);
  ASSERT_EQ(nodes.size(), 4u);
  std::map<std::string, Job> jobs;
  for (const auto& [name, node] : nodes) {
    SCOPED_TRACE(name);
    // A node stays Pending after its job is enqueued; the job id on the row is what tells it apart
    // from a deferred step.
    EXPECT_EQ(node.status, WorkflowNodeStatus::Pending);
    ASSERT_TRUE(node.job_id);
    Job j = job(*node.job_id);
    EXPECT_EQ(j.status, JobStatus::Pending);
    EXPECT_EQ(j.task_name, "t_" + name);
    EXPECT_EQ(j.payload, std::vector<uint8_t>(name.begin(), name.end()));
    EXPECT_EQ(j.queue, "default");
    EXPECT_EQ(j.priority, 3);
    EXPECT_EQ(j.max_retries, 2);
    EXPECT_EQ(j.timeout_ms, 60'000);
    EXPECT_EQ(j.scheduled_at, *(*run)->started_at);
    // Compared as exact text, so both the field order and the absence of trace fields are checked:
    // this request brings no trace context.
    EXPECT_EQ(j.metadata, R"({"workflow_node_name":")" + name + R"(","workflow_run_id":")" + submitted->run_id + "\"}");
    jobs.emplace(name, std::move(j));
  }
  EXPECT_TRUE(dependencies(jobs["a"].id).empty());
  EXPECT_EQ(dependencies(jobs["b"].id), std::vector<std::string>{jobs["a"].id});
  EXPECT_EQ(dependencies(jobs["c"].id), std::vector<std::string>{jobs["a"].id});
  auto bc = std::vector<std::string>{jobs["b"].id, jobs["c"].id};
  // Job ids are generated, so b's need not sort before c's. The expected pair is sorted the same
  // way dependencies() sorts its result.
  std::sort(bc.begin(), bc.end());
  EXPECT_EQ(dependencies(jobs["d"].id), bc);
}

TEST_P(SubmissionTest, AStepsOwnSettingsOverrideTheDefaults) {
  const WorkflowStore store = backend().store();
  WorkflowSubmission r = request_for({"a"}, {});
  // Each value differs from the request's default, and two are chosen to look unset: 0 retries
  // must win over the default 2, and priority -1 over 3. A check for a positive or non-zero value
  // instead of a present one would fail here.
  r.step_metadata["a"] =
      StepMetadata{.task_name = "own", .queue = "fast", .max_retries = 0, .timeout_ms = 5, .priority = -1};
  r.namespace_ = "tenant";
  r.enqueued_by = "api";
  r.result_ttl_ms = 900;
  auto submitted = submit_workflow(storage(), store, std::move(r));
  ASSERT_TRUE(submitted) << submitted.error().message();
  auto node = store.get_workflow_node(submitted->run_id, "a");
  ASSERT_TRUE(node && *node && (*node)->job_id);
  // The job lives in the request's namespace although the store itself is unscoped, so it is read
  // with "tenant" and not through job().
  auto j = storage().get_job(*(*node)->job_id, "tenant");
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->task_name, "own");
  EXPECT_EQ((*j)->queue, "fast");
  EXPECT_EQ((*j)->max_retries, 0);
  EXPECT_EQ((*j)->timeout_ms, 5);
  EXPECT_EQ((*j)->priority, -1);
  EXPECT_EQ((*j)->namespace_, "tenant");
  EXPECT_EQ((*j)->enqueued_by, "api");
  EXPECT_EQ((*j)->result_ttl_ms, 900);
}

TEST_P(SubmissionTest, ARepeatedEdgeMakesOneSubmittableDependency) {
  const WorkflowStore store = backend().store();
  WorkflowSubmission r = request_for({"a", "b"}, {{"a", "b"}, {"a", "b"}});
  auto submitted = submit_workflow(storage(), store, std::move(r));
  ASSERT_TRUE(submitted) << submitted.error().message();
  auto nodes = nodes_of(store, submitted->run_id);
  auto deps = dependencies(*nodes["b"].job_id);
  ASSERT_FALSE(deps.empty());
  // The list may name a more than once, but it must name nothing else and must not be empty; how
  // often a is stored is left open.
  for (const auto& d : deps) EXPECT_EQ(d, *nodes["a"].job_id);
}

TEST_P(SubmissionTest, TheSameDefinitionIsReusedAndAnyDifferenceRefused) {
  const WorkflowStore store = backend().store();
  auto first = submit_workflow(storage(), store, diamond());
  auto second = submit_workflow(storage(), store, diamond());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->definition_id, second->definition_id);
  EXPECT_NE(first->run_id, second->run_id);

  const std::string refused =
      "workflow 'flow' version 1 already exists with a different graph; submit under a new version instead of "
      "reusing this one";
  WorkflowSubmission spaced = diamond();
  // The definition is compared by its bytes and not by the graph they parse to, so a single
  // trailing space is enough for a refusal.
  spaced.dag_bytes.push_back(' ');  // the same graph, other bytes
  WorkflowSubmission timeout = diamond();
  timeout.step_metadata["c"].timeout_ms = 1;
  WorkflowSubmission extra = diamond();
  // Metadata for a step the graph does not contain still counts as part of the definition.
  extra.step_metadata["unused"] = StepMetadata{.task_name = "x"};
  for (auto* r : {&spaced, &timeout, &extra}) {
    auto again = submit_workflow(storage(), store, std::move(*r));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SubmitError::Kind::Invalid);
    EXPECT_EQ(again.error().message(), refused);
  }
  // Two runs come from the two accepted submissions. The three refused ones added none, so the
  // definition is compared before a run is stored.
  EXPECT_EQ(backend().count_runs(), 2);
  EXPECT_EQ(backend().count_definitions(), 1);

  // Another version is another definition.
  WorkflowSubmission v2 = diamond();
  // Only the version is meant to matter here: the bytes differ from version 1 as well, and that
  // would be refused under the old number.
  v2.version = 2;
  v2.dag_bytes.push_back('\n');
  auto third = submit_workflow(storage(), store, std::move(v2));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->definition_id, first->definition_id);
}

TEST_P(SubmissionTest, ARequestThatDoesNotFitItsGraphStoresNothing) {
  const WorkflowStore store = backend().store();
  // Each case carries its own request, expected kind and message. A request that does not match
  // its graph is Invalid, while a graph that cannot be read at all comes back as a Core error.
  struct Case {
    const char* what;
    WorkflowSubmission request;
    SubmitError::Kind kind;
    const char* want;
  };
  std::vector<Case> cases;
  {
    WorkflowSubmission r = diamond();
    r.step_metadata.erase("c");
    cases.push_back(
        {"metadata missing", std::move(r), SubmitError::Kind::Invalid, "step 'c' missing from step_metadata"});
  }
  {
    WorkflowSubmission r = diamond();
    // Two payloads are removed to check which one is named: b is reported and d is not, so the
    // message is stable when several are missing.
    r.node_payloads.erase("b");
    r.node_payloads.erase("d");
    cases.push_back({"payload missing, first in order reported", std::move(r), SubmitError::Kind::Invalid,
                     "step 'b' missing from node_payloads"});
  }
  {
    WorkflowSubmission r = diamond();
    // The byte 0xff cannot occur in valid UTF-8, so decoding stops at index 0 before any graph is
    // parsed.
    r.dag_bytes = {0xff};
    cases.push_back({"graph not UTF-8", std::move(r), SubmitError::Kind::Core,
                     "serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
                     "index 0"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = submit_workflow(storage(), store, std::move(c.request));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.want);
  }
  // Even the definition is absent, so these checks come before it is registered. Compare the
  // refused parent further down, which is found only afterwards and leaves one definition behind.
  EXPECT_EQ(backend().count_definitions(), 0);
  EXPECT_EQ(backend().count_runs(), 0);
  EXPECT_EQ(backend().count_jobs(), 0);
}

TEST_P(SubmissionTest, DeferredAndCacheHitStepsGetRowsButNoJobs) {
  const WorkflowStore store = backend().store();
  // cached -> after_cache, later -> after_later, both -> joined
  WorkflowSubmission r =
      request_for({"cached", "later", "both", "after_cache", "after_later", "regular"}, {{"cached", "after_cache"},
                                                                                         {"later", "after_later"},
                                                                                         {"cached", "regular"},
                                                                                         {"later", "regular"},
                                                                                         {"both", "regular"}});
  // Both source runs must be finished before the main request is submitted, since computed()
  // dequeues from the same "default" queue that its jobs use.
  const std::string hash_1 = computed(store, "cached", "k1"), hash_2 = computed(store, "both", "k2");
  // Taken after the source runs, so their jobs do not enter the difference checked below.
  const int64_t jobs_before = backend().count_jobs();
  r.cache_hit_nodes = {{"cached", hash_1}, {"both", hash_2}};
  r.step_metadata["cached"].cache = "k1";
  r.step_metadata["both"].cache = "k2";
  // The step "both" is named as deferred and as a cache hit. The cache hit wins, so its row is
  // expected as CacheHit with a hash, not as Pending.
  r.deferred_node_names = {"later", "both"};  // a cache hit first
  // Deferred and cache-hit steps need no payload, a deferred one no
  // metadata either; a cache hit is checked against its step's key.
  r.step_metadata.erase("later");
  for (const char* n : {"cached", "later", "both"}) r.node_payloads.erase(n);
  auto submitted = submit_workflow(storage(), store, std::move(r));
  ASSERT_TRUE(submitted) << submitted.error().message();
  auto run = store.get_workflow_run(submitted->run_id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, WorkflowRunState::Running);

  auto nodes = nodes_of(store, submitted->run_id);
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes["cached"].status, WorkflowNodeStatus::CacheHit);
  EXPECT_EQ(nodes["cached"].result_hash, hash_1);
  // A cache hit is complete as soon as it is stored, so its completion time equals the run's start
  // time.
  EXPECT_EQ(nodes["cached"].completed_at, (*run)->started_at);
  EXPECT_FALSE(nodes["cached"].job_id);
  EXPECT_EQ(nodes["both"].status, WorkflowNodeStatus::CacheHit);
  EXPECT_EQ(nodes["both"].result_hash, hash_2);
  EXPECT_EQ(nodes["later"].status, WorkflowNodeStatus::Pending);
  EXPECT_FALSE(nodes["later"].job_id);
  EXPECT_FALSE(nodes["later"].completed_at);
  // A step whose predecessors are all deferred or cache hits is runnable at once.
  for (const char* n : {"after_cache", "after_later", "regular"}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(nodes[n].job_id);
    EXPECT_TRUE(dependencies(*nodes[n].job_id).empty());
  }
  // Six steps less three without a job: after_cache, after_later and regular are the ones
  // enqueued.
  EXPECT_EQ(backend().count_jobs(), jobs_before + 3);

  // A graph of deferred steps only enqueues nothing and still runs.
  WorkflowSubmission none = request_for({"x", "y"}, {{"x", "y"}}, "deferred-only");
  none.deferred_node_names = {"x", "y"};
  auto quiet = submit_workflow(storage(), store, std::move(none));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(nodes_of(store, quiet->run_id).size(), 2u);
  EXPECT_EQ((*store.get_workflow_run(quiet->run_id))->state, WorkflowRunState::Running);
  EXPECT_EQ(backend().count_jobs(), jobs_before + 3);

  // So does a graph with no steps.
  auto empty = submit_workflow(storage(), store, request_for({}, {}, "empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(nodes_of(store, empty->run_id).empty());
  EXPECT_EQ((*store.get_workflow_run(empty->run_id))->state, WorkflowRunState::Running);
}

// Fault: any text named as a cache hit was taken, a job of another
// namespace's run or one that never ran included, and the run went on with
// a step "served" that nothing computed.
TEST_P(SubmissionTest, ACacheHitIsTakenOnlyFromAStepThatComputedItUnderItsKeyInTheNamespace) {
  const WorkflowStore store = backend().store();
  const std::string hash = computed(store, "cached", "k1");
  // The search text "job":" is 7 characters long and a textual UUID 36. In
  // {"cache":"k1","job":"..."} the match is at offset 14, so the id is read from offset 21.
  const std::string job_id = hash.substr(hash.find(R"("job":")") + 7, 36);
  // Same key as the first result but another task, so the key check passes and the task check has
  // to refuse it.
  const std::string other_task = computed(store, "other", "k1");
  const std::string other_job = other_task.substr(other_task.find(R"("job":")") + 7, 36);
  const WorkflowStore elsewhere = backend().store("b");
  const std::string in_a = computed(backend().store("a"), "cached", "k1", "a");
  const std::string job_a = in_a.substr(in_a.find(R"("job":")") + 7, 36);
  // Shaped like a job id but never enqueued, so the refusal comes from the lookup and not from the
  // form of the text.
  const std::string unknown = "01900000-0000-7000-8000-000000000000";
  struct Case {
    const char* what;
    std::string hit;
    std::optional<std::string> key;
    std::optional<std::string> ns;
    std::string want;
  };
  // Shared by three cases: a job that does not exist, recorded text with its fields swapped, and a
  // job from another namespace. The message does not reveal which of them applied. fmt::runtime is
  // needed where it is used because this string is not a compile-time constant.
  const std::string not_computed =
      "cache hit of step 'cached' names job {}, which is not the completed job of a "
      "step 'cached' under key 'k1' in this namespace";
  const std::vector<Case> cases = {
      {"not a recorded result", "hash-1", "k1", std::nullopt,
       "cache hit of step 'cached' is not a result a step recorded"},
      {"another key", hash, "k9", std::nullopt,
       "cache hit of step 'cached' was recorded under key 'k1'; the step's cache key is 'k9'"},
      {"no key", hash, std::nullopt, std::nullopt,
       "cache hit of step 'cached' was recorded under key 'k1'; the step has no cache key"},
      {"a job never run", R"({"cache":"k1","job":")" + unknown + "\"}", "k1", std::nullopt,
       fmt::format(fmt::runtime(not_computed), unknown)},
      {"another task's job", other_task, "k1", std::nullopt,
       fmt::format("cache hit of step 'cached' names job {} of task 't_other'; the step runs task 't_cached'",
                   other_job)},
      {"not the text recorded", R"({"job":")" + job_id + R"(","cache":"k1"})", "k1", std::nullopt,
       fmt::format(fmt::runtime(not_computed), job_id)},
      {"another namespace's", in_a, "k1", "b", fmt::format(fmt::runtime(not_computed), job_a)},
  };
  // computed() has already stored runs, definitions and jobs, so the refusals are measured against
  // these counts and not against zero.
  const int64_t runs = backend().count_runs(), definitions = backend().count_definitions();
  const int64_t jobs = backend().count_jobs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkflowSubmission r = request_for({"cached", "after"}, {{"cached", "after"}}, "served");
    r.cache_hit_nodes = {{"cached", c.hit}};
    r.step_metadata["cached"].cache = c.key;
    r.namespace_ = c.ns;
    // The request's namespace and the store's scope must agree, so the case in namespace "b" goes
    // through the store scoped to "b".
    auto out = submit_workflow(storage(), c.ns ? elsewhere : store, std::move(r));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), SubmitError::Kind::Invalid);
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_EQ(backend().count_runs(), runs);
  EXPECT_EQ(backend().count_definitions(), definitions);
  EXPECT_EQ(backend().count_jobs(), jobs);

  // The step that computed it serves it.
  WorkflowSubmission r = request_for({"cached", "after"}, {{"cached", "after"}}, "served");
  // This reuses the name and version of the refused requests. Had the case with key 'k9' left its
  // definition behind, this submission would be refused as a different graph under the same
  // version.
  r.cache_hit_nodes = {{"cached", hash}};
  r.step_metadata["cached"].cache = "k1";
  auto served = submit_workflow(storage(), store, std::move(r));
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(nodes_of(store, served->run_id)["cached"].status, WorkflowNodeStatus::CacheHit);
}

TEST_P(SubmissionTest, ASubWorkflowCarriesItsParentsTraceContextUnlessItBringsItsOwn) {
  const WorkflowStore store = backend().store();
  WorkflowSubmission parent = request_for({"p"}, {}, "parent");
  parent.trace_context = TraceContext::make(kTraceparent, "vendor=1");
  auto p = submit_workflow(storage(), store, std::move(parent));
  ASSERT_TRUE(p) << p.error().message();

  WorkflowSubmission child = request_for({"c"}, {}, "child");
  child.parent_run_id = p->run_id;
  child.parent_node_name = "p";
  auto c = submit_workflow(storage(), store, std::move(child));
  ASSERT_TRUE(c) << c.error().message();
  auto run = store.get_workflow_run(c->run_id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->traceparent, kTraceparent);
  EXPECT_EQ((*run)->tracestate, "vendor=1");
  EXPECT_EQ((*run)->parent_run_id, p->run_id);
  EXPECT_EQ((*run)->parent_node_name, "p");
  auto node = store.get_workflow_node(c->run_id, "c");
  ASSERT_TRUE(node && *node && (*node)->job_id);
  // The inherited context has to reach the step's job as well as the run row, since the job
  // metadata is where it is carried on from the run.
  EXPECT_EQ(job(*(*node)->job_id).metadata,
            node_job_metadata(c->run_id, "c", TraceContext::make(kTraceparent, "vendor=1")));

  const std::string own_parent = "00-11111111111111111111111111111111-2222222222222222-01";
  WorkflowSubmission own = request_for({"o"}, {}, "own");
  own.parent_run_id = p->run_id;
  // Brings a traceparent but no tracestate, while the parent run has "vendor=1". The empty
  // tracestate expected below shows that a request's own context replaces the parent's whole and
  // is not merged with it.
  own.trace_context = TraceContext::make(own_parent, std::nullopt);
  auto o = submit_workflow(storage(), store, std::move(own));
  ASSERT_TRUE(o);
  auto own_run = store.get_workflow_run(o->run_id);
  EXPECT_EQ((*own_run)->traceparent, own_parent);
  EXPECT_FALSE((*own_run)->tracestate);

  // An unknown parent gives no trace context; an unscoped store keeps the id.
  WorkflowSubmission orphan = request_for({"q"}, {}, "orphan");
  orphan.parent_run_id = "no-such-run";
  auto q = submit_workflow(storage(), store, std::move(orphan));
  ASSERT_TRUE(q) << q.error().message();
  auto orphan_run = store.get_workflow_run(q->run_id);
  EXPECT_FALSE((*orphan_run)->traceparent);
  EXPECT_EQ((*orphan_run)->parent_run_id, "no-such-run");
}

TEST_P(SubmissionTest, AScopedStoreRefusesAParentOutsideItsScopeAfterRegisteringTheDefinition) {
  const WorkflowStore store = backend().store("tenant");
  WorkflowSubmission r = request_for({"a"}, {});
  r.namespace_ = "tenant";
  r.parent_run_id = "elsewhere";
  auto out = submit_workflow(storage(), store, std::move(r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SubmitError::Kind::Core);
  EXPECT_EQ(out.error().message(), "parent workflow run not found: elsewhere");
  // The parent is looked up after the definition is registered, so the definition stays while no
  // run or job is stored. Moving the parent check earlier would change this count.
  EXPECT_EQ(backend().count_definitions(), 1);
  EXPECT_EQ(backend().count_runs(), 0);
  EXPECT_EQ(backend().count_jobs(), 0);
}

// A failed submission cancels the step jobs it enqueued.
class SubmissionCancelTest : public SubmissionTest {};

// Regression: each step's job was enqueued before its node row was written,
// so a failure part way left jobs (with side effects) running for nodes that
// did not exist. Rows now come first, each naming the job it is to get, and
// the jobs a failed submission enqueued are cancelled.
TEST_P(SubmissionCancelTest, AFailureAfterSomeJobsWereEnqueuedLeavesNoRunnableJob) {
  const WorkflowStore store = backend().store();
  // The steps form a chain and are enqueued in order: a and b bring the queue to 2 pending, and c
  // is refused because 2 >= 2.
  ASSERT_TRUE(storage().set_setting("quota:default", R"({"max_pending":2})"));
  auto out = submit_workflow(storage(), store, request_for({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SubmitError::Kind::Core);
  const std::string refusal = "queue 'default' is full: 2 pending >= max_pending 2";
  EXPECT_EQ(out.error().message(), refusal);

  // A failed submission returns no run id, so the run is found by listing; the backend holds just
  // this one.
  auto runs = store.list_workflow_runs(std::nullopt, std::nullopt, 10, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const WorkflowRun& run = runs->front();
  EXPECT_EQ(run.state, WorkflowRunState::Failed);
  EXPECT_EQ(run.error, refusal);
  EXPECT_TRUE(run.completed_at);

  // Every row exists; the two jobs enqueued are recorded and cancelled, and
  // the third names a job that was never stored.
  auto nodes = nodes_of(store, run.id);
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_TRUE(nodes["c"].job_id);
  // The outer dereference takes the successful lookup and the inner value is empty: no such job
  // exists. The row still carries an id because ids are assigned before anything is enqueued.
  EXPECT_FALSE(*storage().get_job(*nodes["c"].job_id, std::nullopt));
  for (const char* n : {"a", "b"}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(nodes[n].job_id);
    EXPECT_EQ(job(*nodes[n].job_id).status, JobStatus::Cancelled);
  }
  EXPECT_EQ(backend().count_jobs({0, 1}), 0);
}

// Regression: a quota that drops what exceeds it dead-letters a step's job
// instead of refusing it, and the submission reported a running run whose
// step would never run.
TEST_P(SubmissionCancelTest, AStepJobShedByADroppingQuotaFailsTheSubmission) {
  const WorkflowStore store = backend().store();
  // With room for one pending job, a is accepted and b exceeds the limit. Under "drop" the enqueue
  // of b is not an error in itself, so the submission has to notice that the job was shed.
  ASSERT_TRUE(storage().set_setting("quota:default", R"({"max_pending":1,"on_excess":"drop"})"));
  auto out = submit_workflow(storage(), store, request_for({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SubmitError::Kind::Core);
  const std::string prefix = "step 'b' was shed by its namespace quota: ";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with the prefix. The reason after it is not fixed here, only required to be
  // non-empty.
  EXPECT_EQ(out.error().message().rfind(prefix, 0), 0u) << out.error().message();
  EXPECT_GT(out.error().message().size(), prefix.size());

  auto runs = store.list_workflow_runs(std::nullopt, std::nullopt, 10, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().state, WorkflowRunState::Failed);
  EXPECT_EQ(runs->front().error, out.error().message());
  auto nodes = nodes_of(store, runs->front().id);
  ASSERT_TRUE(nodes["a"].job_id);
  EXPECT_EQ(job(*nodes["a"].job_id).status, JobStatus::Cancelled);
  ASSERT_TRUE(nodes["c"].job_id);
  // The submission stops at b, so c's job is never stored, although its row already names one.
  EXPECT_FALSE(*storage().get_job(*nodes["c"].job_id, std::nullopt));
  EXPECT_EQ(backend().count_jobs({0, 1}), 0);
}

// The parent's step is fixed as "sub", so two calls with the same parent id ask for the same
// child, and calls with different parent ids share one definition.
WorkflowSubmission child_request(const std::string& parent_run_id) {
  WorkflowSubmission r = request_for({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, "child");
  r.parent_run_id = parent_run_id;
  r.parent_node_name = "sub";
  return r;
}

// Regression: a child run whose submission stopped part way was marked
// failed (or, its starter killed, left pending and cancelled a minute
// later), failing its parent's step, and a second submission under the step
// stored a second child. A child stays pending with what was written, and a
// second submission under the same step finishes it.
TEST_P(SubmissionCancelTest, AChildCutOffPartWayIsFinishedByASecondSubmissionUnderItsStep) {
  const WorkflowStore store = backend().store();
  ASSERT_TRUE(storage().set_setting("quota:default", R"({"max_pending":2})"));
  // No run called "parent-run" is stored; an unscoped store accepts the id as given, which is
  // enough to find the child by its parent.
  auto cut = submit_workflow(storage(), store, child_request("parent-run"));
  ASSERT_FALSE(cut);
  auto runs = store.get_child_workflow_runs("parent-run");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // A copy, not a reference: runs is assigned again at the end of the test, while the child's ids
  // are needed throughout.
  const WorkflowRun child = runs->front();
  EXPECT_EQ(child.state, WorkflowRunState::Pending);
  EXPECT_FALSE(child.error);
  auto before = nodes_of(store, child.id);
  ASSERT_TRUE(before["a"].job_id && before["b"].job_id);
  // Unlike a run without a parent, where the row of a step never enqueued still names a job, a
  // child's row has no job id until its job is stored. That is how the second submission can tell
  // what is left to do.
  EXPECT_FALSE(before["c"].job_id);
  EXPECT_EQ(job(*before["b"].job_id).status, JobStatus::Pending);  // not taken back
  // Under its node's unique key: a second submission ties it, not doubles it.
  EXPECT_EQ(job(*before["b"].job_id).unique_key, node_job_unique_key(child.id, "b"));

  ASSERT_TRUE(storage().set_setting("quota:default", R"({"max_pending":10})"));
  // The quota read before is kept a while: its lifetime passes at once.
  storage().quota_cache().set_clock([] { return storage::QuotaCache::Clock::now() + std::chrono::minutes(1); });
  // The first pass finishes the child that was cut off. The second repeats the request once
  // nothing is left to do, and must return the same run and add neither a job nor a run.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto again = submit_workflow(storage(), store, child_request("parent-run"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->run_id, child.id);
    EXPECT_EQ(again->definition_id, child.definition_id);
  }
  auto after = nodes_of(store, child.id);
  EXPECT_EQ(after["a"].job_id, before["a"].job_id);
  EXPECT_EQ(after["b"].job_id, before["b"].job_id);
  ASSERT_TRUE(after["c"].job_id);
  const Job c = job(*after["c"].job_id);
  EXPECT_EQ(c.unique_key, node_job_unique_key(child.id, "c"));
  // The job enqueued late depends on b's job from the first submission, so the chain continues
  // across the two attempts.
  EXPECT_EQ(dependencies(c.id), std::vector<std::string>{*before["b"].job_id});
  // One job each for a, b and c: neither repeat doubled a job.
  EXPECT_EQ(backend().count_jobs({0}), 3);
  auto stored = store.get_workflow_run(child.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, WorkflowRunState::Running);
  runs = store.get_child_workflow_runs("parent-run");
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 1u);
  // Passes an empty function so that the shifted clock does not stay installed in the quota cache.
  storage().quota_cache().set_clock({});
}

TEST_P(SubmissionTest, AChildCutOffBeforeItsNodeRowsGetsThemFromTheSecondSubmission) {
  const WorkflowStore store = backend().store();
  WorkflowRun run;
  run.id = "child-run";
  // Submitted under another parent just to register the definition, whose id the handmade run
  // below needs. Its own run does not match "parent-run", so it is not the one picked up later.
  auto first = submit_workflow(storage(), store, child_request("other-parent"));
  ASSERT_TRUE(first);
  auto def = store.get_workflow_run(first->run_id);
  ASSERT_TRUE(def && *def);
  run.definition_id = (*def)->definition_id;
  run.state = WorkflowRunState::Pending;
  run.parent_run_id = "parent-run";
  run.parent_node_name = "sub";
  run.created_at = 1;
  // Storing the run row alone recreates the state of a submission that stopped right after it:
  // pending, with a parent and step but no node rows.
  ASSERT_TRUE(store.insert_workflow_run(run));

  auto again = submit_workflow(storage(), store, child_request("parent-run"));
  ASSERT_TRUE(again) << again.error().message();
  // Getting the handmade id back shows that the existing child was adopted and no new run was
  // created.
  EXPECT_EQ(again->run_id, "child-run");
  auto nodes = nodes_of(store, "child-run");
  ASSERT_EQ(nodes.size(), 3u);
  for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(nodes[n].job_id) << n;
  auto stored = store.get_workflow_run("child-run");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, WorkflowRunState::Running);
}

TEST_P(SubmissionTest, NodeRowsThatCannotBeWrittenEnqueueNoJob) {
  const WorkflowStore store = backend().store("tenant");
  const WorkflowSubmission r = diamond();
  auto steps = load_definition_dag(r.dag_bytes);
  ASSERT_TRUE(steps);
  // Calls the step that writes rows and enqueues jobs directly, with a run id that was never
  // stored. The scoped store refuses the rows, and since rows come before jobs, nothing has been
  // enqueued by then.
  auto out = create_run_nodes(storage(), store, r, "missing-run", *steps, 1000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "workflow run not found: missing-run");
  EXPECT_EQ(backend().count_jobs(), 0);
  EXPECT_EQ(backend().count_nodes(), 0);
}

// Parameterised tests run only for a suite that is instantiated, and a derived fixture does not
// inherit this from its base, so each of the two has its own line.
ORVANE_WORKFLOW_SUITE(SubmissionTest);
ORVANE_WORKFLOW_SUITE(SubmissionCancelTest);

TEST(NodeJobMetadata, NamesTheNodeAndRunThenTheTraceContext) {
  EXPECT_EQ(node_job_metadata("r1", "load", std::nullopt), R"({"workflow_node_name":"load","workflow_run_id":"r1"})");
  // A quote in the run id and a backslash in the step name must be escaped, or the metadata would
  // not be valid JSON: r"1 is written as r\"1.
  EXPECT_EQ(node_job_metadata("r\"1", "a\\b", std::nullopt),
            R"({"workflow_node_name":"a\\b","workflow_run_id":"r\"1"})");
  // The expected fields are in alphabetical order, so the trace fields come before the workflow
  // ones. Consumers comparing the text depend on that order staying fixed.
  const auto with_trace = node_job_metadata("r1", "load", TraceContext::make(kTraceparent, "k=v"));
  EXPECT_EQ(with_trace, std::string(R"({"traceparent":")") + kTraceparent +
                            R"(","tracestate":"k=v","workflow_node_name":"load","workflow_run_id":"r1"})");
}

TEST(ParseStepMetadata, WrapsTheReadersTextAsInvalidStepMetadata) {
  auto ok = parse_step_metadata(R"({"a":{"task_name":"t"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a").task_name, "t");
  // The step has a queue but no task_name, the one field the error names as missing.
  auto bad = parse_step_metadata(R"({"a":{"queue":"q"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::Other);
  // Only the beginning is compared, which leaves the JSON reader free to add details such as a
  // position after it.
  EXPECT_EQ(bad.error().message().rfind("invalid step_metadata: invalid JSON: missing field `task_name`", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace orvane::workflows::testing
