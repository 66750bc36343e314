// The Kafka sink's failure table. See kafka_error.hpp.
#include "core/events/kafka_error.hpp"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace orvane::kafka {
namespace {

using events::DeliveryOutcome;

// The protocol's error names for codes 1 to 105, in code order.
constexpr std::array<std::string_view, 105> kNames = {
    "OFFSET_OUT_OF_RANGE",
    "CORRUPT_MESSAGE",
    "UNKNOWN_TOPIC_OR_PARTITION",
    "INVALID_FETCH_SIZE",
    "LEADER_NOT_AVAILABLE",
    "NOT_LEADER_OR_FOLLOWER",
    "REQUEST_TIMED_OUT",
    "BROKER_NOT_AVAILABLE",
    "REPLICA_NOT_AVAILABLE",
    "MESSAGE_TOO_LARGE",
    "STALE_CONTROLLER_EPOCH",
    "OFFSET_METADATA_TOO_LARGE",
    "NETWORK_EXCEPTION",
    "COORDINATOR_LOAD_IN_PROGRESS",
    "COORDINATOR_NOT_AVAILABLE",
    "NOT_COORDINATOR",
    "INVALID_TOPIC_EXCEPTION",
    "RECORD_LIST_TOO_LARGE",
    "NOT_ENOUGH_REPLICAS",
    "NOT_ENOUGH_REPLICAS_AFTER_APPEND",
    "INVALID_REQUIRED_ACKS",
    "ILLEGAL_GENERATION",
    "INCONSISTENT_GROUP_PROTOCOL",
    "INVALID_GROUP_ID",
    "UNKNOWN_MEMBER_ID",
    "INVALID_SESSION_TIMEOUT",
    "REBALANCE_IN_PROGRESS",
    "INVALID_COMMIT_OFFSET_SIZE",
    "TOPIC_AUTHORIZATION_FAILED",
    "GROUP_AUTHORIZATION_FAILED",
    "CLUSTER_AUTHORIZATION_FAILED",
    "INVALID_TIMESTAMP",
    "UNSUPPORTED_SASL_MECHANISM",
    "ILLEGAL_SASL_STATE",
    "UNSUPPORTED_VERSION",
    "TOPIC_ALREADY_EXISTS",
    "INVALID_PARTITIONS",
    "INVALID_REPLICATION_FACTOR",
    "INVALID_REPLICA_ASSIGNMENT",
    "INVALID_CONFIG",
    "NOT_CONTROLLER",
    "INVALID_REQUEST",
    "UNSUPPORTED_FOR_MESSAGE_FORMAT",
    "POLICY_VIOLATION",
    "OUT_OF_ORDER_SEQUENCE_NUMBER",
    "DUPLICATE_SEQUENCE_NUMBER",
    "INVALID_PRODUCER_EPOCH",
    "INVALID_TXN_STATE",
    "INVALID_PRODUCER_ID_MAPPING",
    "INVALID_TRANSACTION_TIMEOUT",
    "CONCURRENT_TRANSACTIONS",
    "TRANSACTION_COORDINATOR_FENCED",
    "TRANSACTIONAL_ID_AUTHORIZATION_FAILED",
    "SECURITY_DISABLED",
    "OPERATION_NOT_ATTEMPTED",
    "KAFKA_STORAGE_ERROR",
    "LOG_DIR_NOT_FOUND",
    "SASL_AUTHENTICATION_FAILED",
    "UNKNOWN_PRODUCER_ID",
    "REASSIGNMENT_IN_PROGRESS",
    "DELEGATION_TOKEN_AUTH_DISABLED",
    "DELEGATION_TOKEN_NOT_FOUND",
    "DELEGATION_TOKEN_OWNER_MISMATCH",
    "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED",
    "DELEGATION_TOKEN_AUTHORIZATION_FAILED",
    "DELEGATION_TOKEN_EXPIRED",
    "INVALID_PRINCIPAL_TYPE",
    "NON_EMPTY_GROUP",
    "GROUP_ID_NOT_FOUND",
    "FETCH_SESSION_ID_NOT_FOUND",
    "INVALID_FETCH_SESSION_EPOCH",
    "LISTENER_NOT_FOUND",
    "TOPIC_DELETION_DISABLED",
    "FENCED_LEADER_EPOCH",
    "UNKNOWN_LEADER_EPOCH",
    "UNSUPPORTED_COMPRESSION_TYPE",
    "STALE_BROKER_EPOCH",
    "OFFSET_NOT_AVAILABLE",
    "MEMBER_ID_REQUIRED",
    "PREFERRED_LEADER_NOT_AVAILABLE",
    "GROUP_MAX_SIZE_REACHED",
    "FENCED_INSTANCE_ID",
    "ELIGIBLE_LEADERS_NOT_AVAILABLE",
    "ELECTION_NOT_NEEDED",
    "NO_REASSIGNMENT_IN_PROGRESS",
    "GROUP_SUBSCRIBED_TO_TOPIC",
    "INVALID_RECORD",
    "UNSTABLE_OFFSET_COMMIT",
    "THROTTLING_QUOTA_EXCEEDED",
    "PRODUCER_FENCED",
    "RESOURCE_NOT_FOUND",
    "DUPLICATE_RESOURCE",
    "UNACCEPTABLE_CREDENTIAL",
    "INCONSISTENT_VOTER_SET",
    "INVALID_UPDATE_VERSION",
    "FEATURE_UPDATE_FAILED",
    "PRINCIPAL_DESERIALIZATION_FAILURE",
    "SNAPSHOT_NOT_FOUND",
    "POSITION_OUT_OF_RANGE",
    "UNKNOWN_TOPIC_ID",
    "DUPLICATE_BROKER_REGISTRATION",
    "BROKER_ID_NOT_REGISTERED",
    "INCONSISTENT_TOPIC_ID",
    "INCONSISTENT_CLUSTER_ID",
    "TRANSACTIONAL_ID_NOT_FOUND",
};

// The codes whose batches are offered again.
constexpr std::array<int32_t, 25> kRetryable = {2,  3,  5,  6,  7,  9,  13, 14, 15, 16, 19, 20, 41,
                                                51, 56, 70, 71, 74, 75, 78, 80, 83, 88, 89, 100};

// Each underscore is dropped and makes the next character keep its case; other capitals are
// lowered, so "LOG_DIR_NOT_FOUND" becomes "LogDirNotFound". The arithmetic is plain ASCII and
// independent of the locale, and characters other than A to Z pass unchanged.
std::string camel(std::string_view upper) {
  std::string out;
  bool start = true;
  for (char c : upper) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += (start || c < 'A' || c > 'Z') ? c : static_cast<char>(c - 'A' + 'a');
    start = false;
  }
  return out;
}

}  // namespace

std::string error_name(int32_t code) {
  if (code == -1) return "UnknownServerError";
  // The table starts at code 1, hence the shift by one: code 3 reads kNames[2] and gives
  // "UnknownTopicOrPartition". Code 0 and codes above 105 fall through to the numbered form, as in
  // "Unknown(106)". Inserting or removing a name would shift the names of all codes after it.
  if (code >= 1 && code <= static_cast<int32_t>(kNames.size())) return camel(kNames[static_cast<size_t>(code - 1)]);
  return fmt::format("Unknown({})", code);
}

// A code absent from the list counts as lasting. That includes -1 and codes beyond the name table,
// so describe_error rejects their batches instead of offering them again.
bool retryable_code(int32_t code) { return std::ranges::find(kRetryable, code) != kRetryable.end(); }

DeliveryOutcome describe_error(const ClientFailure& f) {
  using K = ClientFailure::Kind;
  switch (f.kind) {
    // A handshake lost with its connection says nothing about the credentials, so it is retried;
    // an actual refusal would meet the same answer again, so it is rejected.
    case K::SaslBroken:
      return DeliveryOutcome::retry("kafka connection broke during the SASL handshake");
    case K::SaslRefused:
      return DeliveryOutcome::reject("kafka refused the SASL credentials");
    case K::Connect:
      return DeliveryOutcome::retry("kafka brokers unreachable");
    case K::RequestIo:
      return DeliveryOutcome::retry("kafka connection broke");
    // Rejected, unlike the neighbouring connection faults: a batch that cannot be encoded would
    // fail again in the same way.
    case K::Request:
      return DeliveryOutcome::reject("kafka request could not be encoded or its reply read");
    case K::InvalidResponse:
      return DeliveryOutcome::retry("kafka sent a response that did not fit the request");
    case K::Server:
      // Code 7 is in kRetryable and gives a retry with "kafka error: RequestTimedOut"; code 29 is
      // not and gives a rejection with "kafka refused the batch: TopicAuthorizationFailed".
      if (retryable_code(f.code)) return DeliveryOutcome::retry(fmt::format("kafka error: {}", error_name(f.code)));
      return DeliveryOutcome::reject(fmt::format("kafka refused the batch: {}", error_name(f.code)));
    case K::RetriesExhausted:
      return DeliveryOutcome::retry("kafka stayed unavailable for the whole batch budget");
    case K::Timeout:
      return DeliveryOutcome::retry("kafka timed out");
  }
  // Reached by a kind outside the enumerators. It is treated like RequestIo, so the batch is
  // offered again.
  return DeliveryOutcome::retry("kafka connection broke");
}

ClientFailure failure_of(int err, bool connecting) {
  using K = ClientFailure::Kind;
  // The broker's own codes: librdkafka passes them through unchanged (and
  // uses 10, MessageTooLarge, for a record it refuses to send itself).
  if (err == RD_KAFKA_RESP_ERR_UNKNOWN || err > 0) {
    // These codes are not in kRetryable, so the batch would be rejected either way. Singling them
    // out changes the text, which then names the credentials instead of a refused batch.
    if (err == RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED || err == RD_KAFKA_RESP_ERR_UNSUPPORTED_SASL_MECHANISM ||
        err == RD_KAFKA_RESP_ERR_ILLEGAL_SASL_STATE)
      return {K::SaslRefused, 0};
    return ClientFailure::server(err);
  }
  // What remains are librdkafka's local errors, which are negative and below -1. An err of 0 would
  // also get here and come out as RequestIo, so callers must rule out success first.
  switch (err) {
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
      return {K::SaslRefused, 0};
    // The message timeout is set to the sink's whole time budget in KafkaSink::make and covers the
    // client's own retries, so its end means the retries ran out, not that one operation was slow.
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
      return {K::RetriesExhausted, 0};
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
      return {K::Timeout, 0};
    // TLS and name resolution fail before a connection is usable, so these count as Connect
    // whatever `connecting` says.
    case RD_KAFKA_RESP_ERR__SSL:
    case RD_KAFKA_RESP_ERR__RESOLVE:
      return {K::Connect, 0};
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
      // The one place where the flag matters. The sink passes true while it fetches metadata and
      // false while it produces; both outcomes are retried, with "kafka brokers unreachable" or
      // "kafka connection broke" as the text.
      return {connecting ? K::Connect : K::RequestIo, 0};
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
      // The client's own finding is turned into the broker's code 3, so it shares that code's name
      // and its place in kRetryable: the batch is retried with "kafka error:
      // UnknownTopicOrPartition".
      return ClientFailure::server(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
    case RD_KAFKA_RESP_ERR__BAD_MSG:
    case RD_KAFKA_RESP_ERR__BAD_COMPRESSION:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE:
    case RD_KAFKA_RESP_ERR__INVALID_TYPE:
      // These faults lie in the request or its data rather than in the connection, so
      // describe_error rejects the batch.
      return {K::Request, 0};
    default:
      // Any other local failure (a queue full, a purge) may pass: the batch is
      // offered again rather than lost.
      return {K::RequestIo, 0};
  }
}

}  // namespace orvane::kafka
