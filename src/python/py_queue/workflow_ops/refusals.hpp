// The one crossing of a node transition's refusal into Python: a store or
// enqueue failure becomes RuntimeError (StoreUnavailable where the store did
// not answer), a refusal of a kind the tracker branches on the class of
// orvane.exceptions its kind maps to, and a plain refusal ValueError, each
// with the refusal's text.
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "workflows/refusal.hpp"

namespace orvane::py_queue::workflow_ops {

// The orvane.exceptions class a kind is raised as; none for a plain
// ValueError.
const char* refusal_class_name(workflows::RefusalKind kind);

[[noreturn]] void raise_refusal(const workflows::Refusal& refusal);

// A transition's value, or its refusal raised.
template <class T>
T unwrap_outcome(workflows::Outcome<T>&& outcome) {
  if (!outcome) raise_refusal(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace orvane::py_queue::workflow_ops
