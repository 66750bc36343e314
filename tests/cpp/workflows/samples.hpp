// Records for the workflow store suite, filled so that a field lost or
// swapped on the way through a store shows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "workflows/records.hpp"

namespace orvane::workflows::testing {

// The DAG bytes include a zero and 0xff, so a store that cuts the blob at a NUL or passes it
// through text yields a different record. created_at follows the version: version 2 gives 1002, so
// two versions of one name never share a creation time.
inline WorkflowDefinition sample_definition(std::string id, std::string name, int32_t version) {
  WorkflowDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.version = version;
  d.dag_data = {'{', 0, 0xff, '}'};
  // The two steps set different optional fields, so values that slip from one step or field to
  // another break equality.
  d.step_metadata = {{"a", StepMetadata{.task_name = "ta", .queue = "q", .max_retries = 2}},
                     {"b", StepMetadata{.task_name = "tb", .timeout_ms = 500, .priority = -1}}};
  d.created_at = 1000 + version;
  return d;
}

inline WorkflowRun sample_run(std::string id, std::string definition_id, int64_t created_at = 100) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = std::move(definition_id);
  r.params = R"({"x":1})";
  r.state = WorkflowRunState::Pending;
  r.created_at = created_at;
  r.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  r.tracestate = "k=v";
  return r;
}

inline WorkflowNode sample_node(std::string run_id, std::string name) {
  WorkflowNode n;
  // The id has to be built before the two moves below empty its parts; "r" and "a" give "r/a".
  n.id = run_id + "/" + name;
  n.run_id = std::move(run_id);
  n.node_name = std::move(name);
  return n;
}

// The value of a Result, or the test stops with its error.
#define ORVANE_VALUE(expr)                                                         \
  ([&] {                                                                           \
    auto orvane_value_ = (expr);                                                   \
    if (!orvane_value_) throw std::runtime_error(orvane_value_.error().message()); \
    return *std::move(orvane_value_);                                              \
  }())
// ASSERT_TRUE returns from the enclosing function, so this fits only functions returning void. The
// expression is evaluated once.
#define ORVANE_OK(expr)                                                       \
  do {                                                                        \
    auto orvane_ok_ = (expr);                                                 \
    ASSERT_TRUE(orvane_ok_) << #expr << ": " << orvane_ok_.error().message(); \
  } while (false)

}  // namespace orvane::workflows::testing
