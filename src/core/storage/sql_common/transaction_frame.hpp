// The frame both SQL backends wrap an operation body in: the begin statement
// the backend names, the body, COMMIT on success, ROLLBACK on failure; and
// the signal a body returns to roll back over a refused dependency.
//
// `Conn` offers begin(text), commit() and rollback(), each a Status. A failed
// COMMIT or ROLLBACK is returned as its own error in place of the body's
// outcome (the connection then marks itself broken, so its pool closes it).
// Runs on the caller's thread with a connection it holds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/records/core_error.hpp"

namespace orvane::storage::sql_common {

using orvane::kDependencyRefused;

// What an enqueue body returns to roll back over a refused dependency; the
// frame passes it through, so callers see CoreError::DependencyNotFound.
inline CoreError abort_signal() { return dependency_refused(); }

template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, CoreError>> : std::true_type {};

// Runs `body(conn)` (returning Result<T> or Status) inside a transaction that
// `begin` opens.
template <class Conn, class F>
auto in_transaction(Conn& conn, std::string_view begin, F&& body) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  static_assert(is_result<R>::value, "the body returns Result<T> or Status");
  if (auto s = conn.begin(begin); !s) return std::unexpected(std::move(s.error()));
  R out = body(conn);
  if (out) {
    if (auto c = conn.commit(); !c) return std::unexpected(std::move(c.error()));
    return out;
  }
  if (auto r = conn.rollback(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace orvane::storage::sql_common
