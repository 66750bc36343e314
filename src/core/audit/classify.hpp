// Classification of the dashboard's answered requests into audit records:
// a request is audited only when it matches one of the 30 state-changing
// routes below; the record names the route's pattern as its operation, one
// target per path parameter and the outcome by HTTP status. Everything here
// is computation in memory; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/records.hpp"

namespace orvane::audit {

// Stored as "token", "user", "cli", "anonymous"; the recorder makes only the
// user and anonymous kinds, the others belong to the stored vocabulary.
enum class PrincipalKind { Token = 0, User = 1, Cli = 2, Anonymous = 3 };
std::string_view principal_kind_name(PrincipalKind kind);

struct AuditPrincipal {
  PrincipalKind kind = PrincipalKind::Anonymous;
  std::string token_id;   // the user name for a signed-in user, else empty
  std::string principal;  // the user name, or "anonymous"
};

enum class Access { Read, Write };

// A pattern's segments are literals, parameters ("{job_id}") or, last only,
// a catch-all ("{*key}").
struct AuditRoute {
  std::string_view method;  // upper case
  std::string_view pattern;
};

// In matching order.
inline constexpr std::array<AuditRoute, 30> kAuditedRoutes = {{
    {"POST", "/api/auth/setup"},
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/logout"},
    {"POST", "/api/auth/change-password"},
    {"POST", "/api/jobs/{job_id}/cancel"},
    {"POST", "/api/jobs/{job_id}/replay"},
    {"POST", "/api/dead-letters/purge"},
    {"DELETE", "/api/dead-letters/{dead_id}"},
    {"POST", "/api/dead-letters/{dead_id}/retry"},
    {"POST", "/api/queues/{queue}/pause"},
    {"POST", "/api/queues/{queue}/resume"},
    {"PUT", "/api/settings/{*key}"},
    {"DELETE", "/api/settings/{*key}"},
    {"DELETE", "/api/topics/{topic}/subscriptions/{name}"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/pause"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/resume"},
    {"PUT", "/api/tasks/{task_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/override"},
    {"PUT", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/middleware"},
    {"PUT", "/api/tasks/{task_name}/middleware/{middleware_name}"},
    {"POST", "/api/grpc-tokens"},
    {"DELETE", "/api/grpc-tokens/{id}"},
    {"POST", "/api/webhooks"},
    {"PUT", "/api/webhooks/{id}"},
    {"DELETE", "/api/webhooks/{id}"},
    {"POST", "/api/webhooks/{id}/test"},
    {"POST", "/api/webhooks/{id}/rotate-secret"},
    {"POST", "/api/webhooks/{id}/deliveries/{delivery_id}/replay"},
}};

using Capture = std::pair<std::string, std::string>;  // (name, value), in path order

struct RouteMatch {
  std::string_view pattern;
  std::vector<Capture> captures;
};

// The first route whose method (ignoring ASCII case) and pattern match; the
// path is compared as given, case-sensitive, a query string included.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);
// The kind of the object a capture names, by the route's resource (the first
// segment after "/api/"); an unknown capture name is its own kind.
std::string target_kind(std::string_view pattern, std::string_view capture);
// (target kind, target) per capture, in capture order.
std::vector<Capture> collect_target_kinds(const RouteMatch& match);
// "dashboard {METHOD} {pattern}".
std::string operation_name(std::string_view method, std::string_view pattern);
// The canonical gRPC status name of an HTTP status.
std::string_view outcome_name(uint16_t status);
// One record per target (one without a target when there is none), each with
// an id of its own and the one clock reading they share.
std::vector<AuditRecord> new_record(std::string_view ns, const AuditPrincipal& principal, Access access,
                                    std::string_view operation, const std::vector<Capture>& targets,
                                    std::string_view outcome);
// The records of one answered request, empty when it is not audited. Every
// classified request is recorded as a write, whatever its status.
std::vector<AuditRecord> classify_request(std::string_view ns, const AuditPrincipal& principal, std::string_view method,
                                          std::string_view path, uint16_t status);

}  // namespace orvane::audit
