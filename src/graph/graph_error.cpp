/*
 * Turns an error's kind and carried text into display text through a table of patterns.
 */
#include "graph/graph_error.hpp"

#include <fmt/format.h>

#include <array>

namespace orvane::graph {

namespace {

constexpr std::array<std::string_view, 4> kPatterns = {
    "Cycle detected: {}",
    "Node not found: {}",
    "Duplicate node: {}",
    "Graph error: {}",
};

}  // namespace

std::string_view error_pattern(GraphError::Kind kind) { return kPatterns[static_cast<size_t>(kind)]; }

// The pattern is picked at run time, so fmt cannot check it during compilation.
std::string GraphError::text() const { return fmt::format(fmt::runtime(error_pattern(kind_)), detail_); }

}  // namespace orvane::graph
