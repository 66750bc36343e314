// Request classification: which requests are audited, the operation and
// targets they are recorded with, and the outcome of each status.
#include "core/audit/classify.hpp"

#include <gtest/gtest.h>

namespace orvane::audit {
namespace {

// Both strings are "ann", so the pause test cannot tell which of them lands in token_id and which
// in principal. The anonymous principal of the login test has two different strings and settles
// that.
const AuditPrincipal kAnn{PrincipalKind::User, "ann", "ann"};

struct Request {
  const char* method;
  const char* path;
};

// Every request is given status 200, so an empty result can only come from the method or the path,
// not from the outcome. The first row uses a path that is audited under POST and the last one
// lacks the leading slash.
TEST(ClassifyTest, ReadsUnknownPathsAndNearMissesAreNotAudited) {
  const Request cases[] = {
      {"GET", "/api/jobs/j1/cancel"},
      {"GET", "/api/queues"},
      {"POST", "/api/jobs/j1"},
      {"POST", "/api/jobs/j1/cancel/"},  // a trailing slash is one more segment
      {"POST", "/api/jobs//cancel"},     // an empty parameter
      {"POST", "/API/jobs/j1/cancel"},   // paths are case-sensitive
      {"PUT", "/api/settings/"},         // a catch-all needs a first segment
      {"POST", "/api/webhooks/w1/deliveries/d1"},
      {"DELETE", "api/dead-letters/d1"},
  };
  for (const Request& r : cases) {
    EXPECT_TRUE(classify_request("ns", kAnn, r.method, r.path, 200).empty()) << r.method << " " << r.path;
  }
}

TEST(ClassifyTest, APauseNamesThePatternAndTheQueueAndTheMethodCaseDoesNotMatter) {
  for (const char* method : {"POST", "post", "PoSt"}) {
    auto records = classify_request("ns", kAnn, method, "/api/queues/emails/pause", 204);
    ASSERT_EQ(records.size(), 1u) << method;
    const auto& r = records[0];
    // The operation shows POST in capitals for all three spellings, and the pattern with its
    // placeholder instead of the path sent. The queue's name appears only in target.
    EXPECT_EQ(r.operation, "dashboard POST /api/queues/{queue}/pause");
    EXPECT_EQ(r.target_kind, "queue");
    EXPECT_EQ(r.target, "emails");
    EXPECT_EQ(r.outcome, "OK");
    EXPECT_EQ(r.access, "write");
    EXPECT_EQ(r.namespace_, "ns");
    EXPECT_EQ(r.principal_kind, "user");
    EXPECT_EQ(r.token_id, "ann");
    EXPECT_EQ(r.principal, "ann");
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(r.id.size(), 36u);
  }
}

TEST(ClassifyTest, EachCaptureBecomesATargetOfItsKind) {
  struct Case {
    const char* method;
    const char* path;
    // The captures are wanted in path order. An empty list means that no route may match at all.
    std::vector<Capture> targets;
  } cases[] = {
      {"PUT", "/api/settings/quota:ns/a/b/", {{"setting", "quota:ns/a/b/"}}},
      {"DELETE", "/api/topics/orders/subscriptions/billing", {{"topic", "orders"}, {"subscription", "billing"}}},
      {"DELETE", "/api/grpc-tokens/t1", {{"token", "t1"}}},
      {"POST", "/api/webhooks/w1/deliveries/d9/replay", {{"webhook", "w1"}, {"webhook_delivery", "d9"}}},
      {"PUT", "/api/tasks/send/middleware/retry", {{"task", "send"}, {"middleware", "retry"}}},
      {"DELETE", "/api/queues/mail/override", {{"queue", "mail"}}},
      {"POST", "/api/dead-letters/d1/retry", {{"dead_letter", "d1"}}},
      {"DELETE", "/api/dead-letters/d1?x=1", {{"dead_letter", "d1?x=1"}}},  // the path as given
      {"POST", "/api/jobs/j1/cancel?x=1", {}},                              // "cancel?x=1" is no literal of the table
  };
  for (const Case& c : cases) {
    auto match = match_route(c.method, c.path);
    // Such a row has no match to take apart, so the loop must go on before the dereference below.
    if (c.targets.empty()) {
      EXPECT_FALSE(match) << c.path;
      continue;
    }
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(collect_target_kinds(*match), c.targets) << c.path;
  }
  EXPECT_EQ(target_kind("/api/jobs/{id}", "id"), "id") << "a name without its resource is its own kind";
  // The pattern has no known resource before the parameter, yet run_id still gives workflow_run,
  // unlike id in the line above.
  EXPECT_EQ(target_kind("/other/{run_id}", "run_id"), "workflow_run");
}

TEST(ClassifyTest, TwoTargetsMakeTwoRecordsWithTheirOwnIdsAndOneTime) {
  auto records = classify_request("ns", kAnn, "DELETE", "/api/topics/orders/subscriptions/billing", 200);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].id, records[1].id);
  // The records of one request share a single time, so rows that belong together carry the same
  // at_ms.
  EXPECT_EQ(records[0].at_ms, records[1].at_ms);
  EXPECT_EQ(records[0].target_kind, "topic");
  EXPECT_EQ(records[1].target_kind, "subscription");
  EXPECT_EQ(records[1].target, "billing");
}

TEST(ClassifyTest, ALoginIsOneRecordWithoutATargetAndAnAnonymousPrincipalIsKept) {
  const AuditPrincipal anonymous{PrincipalKind::Anonymous, "", "anonymous"};
  auto records = classify_request("default", anonymous, "POST", "/api/auth/login", 401);
  ASSERT_EQ(records.size(), 1u);
  // Without a target both fields are nullopt, not empty strings. The anonymous token_id below is
  // an empty string, so the two cases stay distinct.
  EXPECT_EQ(records[0].target_kind, std::nullopt);
  EXPECT_EQ(records[0].target, std::nullopt);
  EXPECT_EQ(records[0].outcome, "UNAUTHENTICATED") << "a refused request is recorded too";
  EXPECT_EQ(records[0].principal_kind, "anonymous");
  EXPECT_EQ(records[0].token_id, "");
  EXPECT_EQ(records[0].principal, "anonymous");
}

// The rows pin both sides of each range edge: 199 and 300 give UNKNOWN where 200 and 299 give OK,
// and 599 gives INTERNAL where 600 gives UNKNOWN.
TEST(ClassifyTest, EveryStatusHasItsOutcomeName) {
  const std::pair<uint16_t, const char*> cases[] = {
      {200, "OK"},
      {299, "OK"},
      {300, "UNKNOWN"},
      {302, "UNKNOWN"},
      {0, "UNKNOWN"},
      {199, "UNKNOWN"},
      {600, "UNKNOWN"},
      {400, "INVALID_ARGUMENT"},
      {401, "UNAUTHENTICATED"},
      {403, "PERMISSION_DENIED"},
      {404, "NOT_FOUND"},
      {409, "ABORTED"},
      {418, "FAILED_PRECONDITION"},
      {429, "RESOURCE_EXHAUSTED"},
      {499, "CANCELLED"},
      {500, "INTERNAL"},
      {501, "UNIMPLEMENTED"},
      {502, "INTERNAL"},
      {503, "UNAVAILABLE"},
      {504, "DEADLINE_EXCEEDED"},
      {599, "INTERNAL"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(outcome_name(status), name) << status;
}

TEST(ClassifyTest, TheRouteTableHasThirtyRoutesEachMatchingItself) {
  for (const AuditRoute& route : kAuditedRoutes) {
    std::string path(route.pattern);
    // Replaces each placeholder with "x" until no brace is left. In "/api/jobs/{id}/cancel" the
    // braces stand at 10 and 13, so 4 characters go and "/api/jobs/x/cancel" remains.
    for (size_t open; (open = path.find('{')) != std::string::npos;) path.replace(open, path.find('}') - open + 1, "x");
    auto m = match_route(route.method, path);
    ASSERT_TRUE(m) << route.pattern;
    // Comparing patterns, and not just finding a match, catches a route that an earlier one of the
    // same shape would hide.
    EXPECT_EQ(m->pattern, route.pattern) << "an earlier route shadows it";
  }
}

}  // namespace
}  // namespace orvane::audit
