// The one reader of a job's tie to its workflow: which metadata names a run,
// a node and a compensated node, and which names none.
#include "core/records/workflow_tie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::storage {
namespace {

struct TieCase {
  const char* metadata;
  std::optional<WorkflowTie> tie;
};

bool same(const std::optional<WorkflowTie>& a, const std::optional<WorkflowTie>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->run_id == b->run_id && a->node_name == b->node_name && a->compensates == b->compensates;
}

TEST(WorkflowTie, ReadsTheRunTheNodeAndTheCompensatedNodeAJobNames) {
  const TieCase cases[] = {
      {R"({"workflow_node_name":"a","workflow_run_id":"r"})", WorkflowTie{"r", "a", std::nullopt}},
      {R"({"workflow_run_id":"r","workflow_compensates":"a","traceparent":"x"})", WorkflowTie{"r", std::nullopt, "a"}},
      {R"({"workflow_run_id":"r"})", WorkflowTie{"r", std::nullopt, std::nullopt}},
      // Members that are not strings name nothing; the run id must.
      {R"({"workflow_run_id":"r","workflow_node_name":1,"workflow_compensates":null})",
       WorkflowTie{"r", std::nullopt, std::nullopt}},
      {R"({"workflow_run_id":7,"workflow_node_name":"a"})", std::nullopt},
      {R"(["workflow_run_id"])", std::nullopt},
      {R"(not json, but it says workflow_run_id)", std::nullopt},
      {R"({"queue":"default"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const TieCase& c : cases) {
    EXPECT_TRUE(same(workflow_tie(c.metadata), c.tie)) << c.metadata;
    Job job;
    job.metadata = std::string(c.metadata);
    EXPECT_TRUE(same(workflow_tie(job), c.tie)) << c.metadata;
  }
  EXPECT_FALSE(workflow_tie(Job{}).has_value());
}

TEST(WorkflowTie, TheMetadataANodeJobIsWrittenWithReadsBack) {
  auto tie = workflow_tie(workflow_tie_metadata("r1", "step \"x\""));
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->run_id, "r1");
  EXPECT_EQ(tie->node_name, "step \"x\"");
  EXPECT_FALSE(tie->compensates.has_value());
}

}  // namespace
}  // namespace orvane::storage
