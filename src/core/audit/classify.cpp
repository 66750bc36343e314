// Request classification; see classify.hpp.
#include "core/audit/classify.hpp"

#include <fmt/format.h>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"

namespace orvane::audit {

namespace {

// Works on ASCII letters alone and ignores the locale; every other byte, including those of UTF-8
// sequences, comes back unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Splits at every "/": a leading or trailing "/" gives an empty segment.
std::vector<std::string_view> segments(std::string_view s) {
  // The pieces are views into s, so they last only as long as its buffer. "/api/x" gives "", "api"
  // and "x", and an empty string gives one empty segment.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Walks pattern and path segment by segment. Literal segments must be equal, case included,
// "{name}" captures one segment, and "{*name}" captures the rest and ends the match at once, so
// anything after it in a pattern is not looked at.
std::optional<RouteMatch> match_pattern(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  RouteMatch m{pattern, {}};
  for (size_t i = 0; i < want.size(); ++i) {
    if (i >= have.size()) return std::nullopt;
    const std::string_view w = want[i];
    const bool parameter = w.size() >= 2 && w.front() == '{' && w.back() == '}';
    if (!parameter) {
      if (w != have[i]) return std::nullopt;
      continue;
    }
    // A parameter needs a value, so "/api/settings/" does not match "/api/settings/{key}".
    if (have[i].empty()) return std::nullopt;
    const std::string_view name = w.substr(1, w.size() - 2);
    if (name.starts_with('*')) {
      // The rest of the path from this segment on, separators included.
      const size_t offset = static_cast<size_t>(have[i].data() - path.data());
      m.captures.emplace_back(std::string(name.substr(1)), std::string(path.substr(offset)));
      return m;
    }
    m.captures.emplace_back(std::string(name), std::string(have[i]));
  }
  // A path shorter than the pattern has already failed in the loop, so this rejects paths with
  // segments left over.
  if (have.size() != want.size()) return std::nullopt;
  return m;
}

// Gives the segment after "/api/": "/api/webhooks/{id}" yields "webhooks". Without a further
// slash, find() returns npos and substr takes all that remains; patterns outside "/api/" yield an
// empty view.
std::string_view resource_of(std::string_view pattern) {
  constexpr std::string_view kApi = "/api/";
  if (!pattern.starts_with(kApi)) return {};
  const std::string_view rest = pattern.substr(kApi.size());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::string_view principal_kind_name(PrincipalKind kind) {
  switch (kind) {
    case PrincipalKind::Token:
      return "token";
    case PrincipalKind::User:
      return "user";
    case PrincipalKind::Cli:
      return "cli";
    case PrincipalKind::Anonymous:
      break;
  }
  return "anonymous";
}

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  // The first matching route in table order wins, so where patterns overlap, the order of
  // kAuditedRoutes decides which one is recorded.
  for (const AuditRoute& route : kAuditedRoutes) {
    if (!equals_ignoring_ascii_case(method, route.method)) continue;
    if (auto m = match_pattern(route.pattern, path)) return m;
  }
  return std::nullopt;
}

// Capture names such as "id" are ambiguous alone, so those rules also require the resource: under
// "webhooks" it becomes "webhook", under "grpc-tokens" "token". A capture that no rule covers
// keeps its own name as the kind.
std::string target_kind(std::string_view pattern, std::string_view capture) {
  struct Rule {
    std::string_view capture;
    std::string_view resource;  // empty: any
    std::string_view kind;
  };
  static constexpr Rule kRules[] = {
      {"id", "webhooks", "webhook"},
      {"id", "grpc-tokens", "token"},
      {"key", "settings", "setting"},
      {"name", "topics", "subscription"},
      {"queue", "", "queue"},
      {"queue_name", "", "queue"},
      {"topic", "", "topic"},
      {"job_id", "", "job"},
      {"run_id", "", "workflow_run"},
      {"dead_id", "", "dead_letter"},
      {"task_name", "", "task"},
      {"delivery_id", "webhooks", "webhook_delivery"},
      {"middleware_name", "", "middleware"},
  };
  const std::string_view resource = resource_of(pattern);
  for (const Rule& r : kRules) {
    if (r.capture == capture && (r.resource.empty() || r.resource == resource)) return std::string(r.kind);
  }
  return std::string(capture);
}

std::vector<Capture> collect_target_kinds(const RouteMatch& match) {
  std::vector<Capture> out;
  out.reserve(match.captures.size());
  // Keeps the order of the captures, one entry for each, so a path with two parameters produces
  // two targets.
  for (const auto& [name, value] : match.captures) out.emplace_back(target_kind(match.pattern, name), value);
  return out;
}

// Built from the pattern rather than the requested path, so requests for different ids share one
// operation name. The method is uppercased because match_route() accepts it in any case.
std::string operation_name(std::string_view method, std::string_view pattern) {
  std::string upper(method);
  for (char& c : upper) c = ascii_upper(c);
  return fmt::format("dashboard {} {}", upper, pattern);
}

std::string_view outcome_name(uint16_t status) {
  if (status >= 200 && status <= 299) return "OK";
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ABORTED";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      break;
  }
  // Reached only by codes the switch does not name: 422 becomes FAILED_PRECONDITION and 500
  // becomes INTERNAL. Codes outside 200-299 and 400-599, such as 302, end as UNKNOWN.
  if (status >= 400 && status <= 499) return "FAILED_PRECONDITION";
  if (status >= 500 && status <= 599) return "INTERNAL";
  return "UNKNOWN";
}

std::vector<AuditRecord> new_record(std::string_view ns, const AuditPrincipal& principal, Access access,
                                    std::string_view operation, const std::vector<Capture>& targets,
                                    std::string_view outcome) {
  // Read once, so all records of one request carry the same time, while each gets an id of its
  // own.
  const int64_t at = now_ms();
  auto make = [&](const Capture* target) {
    AuditRecord r;
    r.id = new_job_id();
    r.namespace_ = std::string(ns);
    r.at_ms = at;
    r.principal_kind = std::string(principal_kind_name(principal.kind));
    r.token_id = principal.token_id;
    r.principal = principal.principal;
    r.operation = std::string(operation);
    if (target) {
      r.target_kind = target->first;
      r.target = target->second;
    }
    r.outcome = std::string(outcome);
    r.access = access == Access::Read ? "read" : "write";
    return r;
  };
  std::vector<AuditRecord> out;
  // A request without targets still leaves one record, with its target fields at their defaults.
  if (targets.empty()) {
    out.push_back(make(nullptr));
    return out;
  }
  out.reserve(targets.size());
  for (const Capture& t : targets) out.push_back(make(&t));
  return out;
}

// A request that matches no audited route yields no records. Otherwise there is one record per
// captured parameter, or a single one without captures, and access is recorded as write whatever
// the method. Failed requests are recorded too, since status only selects the outcome name.
std::vector<AuditRecord> classify_request(std::string_view ns, const AuditPrincipal& principal, std::string_view method,
                                          std::string_view path, uint16_t status) {
  auto match = match_route(method, path);
  if (!match) return {};
  return new_record(ns, principal, Access::Write, operation_name(method, match->pattern), collect_target_kinds(*match),
                    outcome_name(status));
}

}  // namespace orvane::audit
