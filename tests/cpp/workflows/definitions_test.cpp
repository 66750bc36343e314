// Definitions on every store: all six fields back, one per (name, version),
// the latest version of a name, and the same definitions whatever the scope.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using WorkflowDefinitions = WorkflowStoreTest;

// Equality on the whole struct covers every field at once, so a field the store drops or alters
// fails here for both lookups.
TEST_P(WorkflowDefinitions, ADefinitionReadsBackWholeByIdAndByNameAndVersion) {
  const WorkflowStore store = backend().store();
  const WorkflowDefinition d = sample_definition("d1", "flow", 1);
  ORVANE_OK(store.insert_workflow_definition(d));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition("d1")), d);
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition_by_name("flow", 1)), d);
  // A miss is a successful result holding an empty optional, not an error: for an unknown id, an
  // unknown version of a known name, and an unknown name.
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition("d2")), std::nullopt);
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition_by_name("flow", 2)), std::nullopt);
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition_by_name("other", std::nullopt)), std::nullopt);
}

TEST_P(WorkflowDefinitions, WithoutAVersionTheHighestVersionOfTheNameIsFound) {
  const WorkflowStore store = backend().store();
  // The highest version goes in neither first nor last, so a store that returned the latest insert
  // would answer d2 instead of d3.
  for (int32_t v : {1, 3, 2}) {
    ORVANE_OK(store.insert_workflow_definition(sample_definition("d" + std::to_string(v), "flow", v)));
  }
  // A longer name that starts with "flow" and has a higher version: a lookup matching by prefix
  // would answer 9.
  ORVANE_OK(store.insert_workflow_definition(sample_definition("x9", "flow2", 9)));
  auto latest = ORVANE_VALUE(store.get_workflow_definition_by_name("flow", std::nullopt));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, 3);
  EXPECT_EQ(latest->id, "d3");
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition_by_name("flow", 2))->id, "d2");
}

TEST_P(WorkflowDefinitions, OneDefinitionPerNameAndVersion) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_definition(sample_definition("d1", "flow", 1)));
  // The id is new, so only the pair (flow, 1) can be what collides.
  auto again = store.insert_workflow_definition(sample_definition("d2", "flow", 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::Database);
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_definition_by_name("flow", 1))->id, "d1");
  // The refused insert must have left nothing under d2, or this insert of the same id would
  // collide.
  ORVANE_OK(store.insert_workflow_definition(sample_definition("d2", "flow", 2)));
}

// Regression: on Redis two first submissions of one version, racing past
// the caller's lookup, both stored their graph under the same (name,
// version).
TEST_P(WorkflowDefinitions, OfConcurrentFirstInsertsOfOneVersionExactlyOneIsStored) {
  constexpr int kThreads = 6;
  const WorkflowStore store = backend().store();
  std::atomic<int> stored = 0;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread takes its own copy of the store and of t. The ids d0 to d5 differ, so the race
    // is over name and version alone.
    threads.emplace_back([&, t, copy = store] {
      start.arrive_and_wait();
      if (copy.insert_workflow_definition(sample_definition("d" + std::to_string(t), "flow", 1))) stored.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 1);
  // The callers' answers are not enough: a loser could be refused and still leave its definition
  // behind, so the stored ones are counted too.
  EXPECT_EQ(backend().count_definitions(), 1);
  EXPECT_TRUE(ORVANE_VALUE(store.get_workflow_definition_by_name("flow", 1)));
}

TEST_P(WorkflowDefinitions, AStoredStepMetadataThatDoesNotReadFailsEveryReadOfTheDefinition) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_definition(sample_definition("d1", "flow", 1)));
  // Valid JSON of the wrong shape, a sequence where a map is expected, so the read gets past the
  // syntax and fails on the type.
  backend().overwrite_definition_field("d1", "step_metadata", "[1]");
  // All three ways to the definition must give the same error text: by id, by name and version,
  // and by latest version.
  for (auto read : {store.get_workflow_definition("d1"), store.get_workflow_definition_by_name("flow", 1),
                    store.get_workflow_definition_by_name("flow", std::nullopt)}) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "serialization error: failed to deserialize step_metadata: invalid type: sequence, expected a map at "
              "line 1 column 1");
  }
}

TEST_P(WorkflowDefinitions, EveryScopeSeesEveryDefinition) {
  // Written under scope a, then read under scope b and with no scope.
  ORVANE_OK(backend().store("a").insert_workflow_definition(sample_definition("d1", "flow", 1)));
  EXPECT_TRUE(ORVANE_VALUE(backend().store("b").get_workflow_definition("d1")));
  EXPECT_TRUE(ORVANE_VALUE(backend().store().get_workflow_definition_by_name("flow", std::nullopt)));
}

ORVANE_WORKFLOW_SUITE(WorkflowDefinitions);

}  // namespace
}  // namespace orvane::workflows::testing
