// The operation frame of the PostgreSQL backend: a plain BEGIN, the body,
// COMMIT on success, ROLLBACK on failure. A failing ROLLBACK's error is
// returned in place of the body's, and the connection is then broken, so the
// pool closes it rather than reuse a session in an unknown state.
//
// Thread-safety: runs on the caller's thread with a connection it holds.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/storage/core_error.hpp"
#include "core/storage/postgres/connection.hpp"

namespace orvane::storage::postgres {

inline constexpr std::string_view kDependencyRefused = "dependency not found or already dead/cancelled";

// What an enqueue body returns to roll back over a refused dependency; the
// frame passes it through, so callers see CoreError::DependencyNotFound.
inline CoreError abort_signal() { return CoreError::dependency_not_found(std::string(kDependencyRefused)); }

template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, CoreError>> : std::true_type {};

// `begin` opens the transaction: "BEGIN", or BEGIN with settings of the
// transaction's own in the same round trip.
template <class F>
auto run_in_transaction(Connection& conn, F&& body, std::string_view begin = "BEGIN")
    -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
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

}  // namespace orvane::storage::postgres
