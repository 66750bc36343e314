// PyWorkflowBuilder: the Python side's description of a workflow before it is
// submitted. It keeps the steps as a DAG (an edge from each predecessor to the
// step waiting for it) and a map of step metadata, and writes both as the two
// documents `PyQueue.submit_workflow` takes. It never touches storage.
//
// Invariant: the names list, the metadata keys and the graph's nodes hold the
// same names. add_step checks everything it could refuse before it changes
// anything, so a refused call leaves the builder as it was.
// Thread-safety: every method runs under the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dag.hpp"
#include "workflows/step_metadata.hpp"

namespace orvane::python::workflows {

namespace nb = nanobind;

class PyWorkflowBuilder {
 public:
  struct Step {
    std::string name;
    std::vector<std::string> after;
    orvane::workflows::StepMetadata metadata;
  };

  // Raises ValueError "add_node failed: Duplicate node: {}" or "add_edge
  // failed: ..." (the graph's own texts); nothing changes then.
  void add_step(Step step);
  size_t step_count() const { return names_.size(); }
  const std::vector<std::string>& step_names() const { return names_; }
  // (graph document, step-metadata document); RuntimeError when a writer fails.
  std::pair<std::string, std::string> serialize() const;

 private:
  graph::Dag dag_;
  std::vector<std::string> names_;
  orvane::workflows::StepMetadataMap metadata_;
};

// Registers the class (exec step).
void register_workflow_builder(nb::module_& m);

}  // namespace orvane::python::workflows
