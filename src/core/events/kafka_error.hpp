// How the Kafka sink judges a failure of the client: each kind of failure
// (connecting, SASL, a request, the broker's error code, the retry budget)
// becomes Retry or Reject with a fixed text. Only the kind, or the broker's
// error code by its protocol name, reaches the text; the client's further
// detail (causes, broker messages) is dropped. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "core/events/event_sink.hpp"

namespace orvane::kafka {

struct ClientFailure {
  enum class Kind : uint8_t {
    SaslBroken,        // the SASL exchange broke: its request or answer was lost with the connection
    SaslRefused,       // the credentials or the mechanism were refused
    Connect,           // no usable connection: unreachable, TCP or TLS failure, version negotiation
    RequestIo,         // a request failed on a broken connection
    Request,           // a request could not be encoded or its reply decoded
    InvalidResponse,   // the reply did not match the request
    Server,            // the broker answered with an error code (`code`)
    RetriesExhausted,  // the operation's retries would have passed the retry budget
    Timeout,           // the client's own time limit on one operation passed
  };
  Kind kind = Kind::Connect;
  int32_t code = 0;  // the broker's error code, for Server

  static ClientFailure server(int32_t code) { return {Kind::Server, code}; }
};

// The protocol's name of a broker error code in UpperCamelCase ("NotLeaderOrFollower"
// for 6, "UnknownServerError" for -1); "Unknown(<code>)" for a code without one.
std::string error_name(int32_t code);

// Whether the broker's error code may pass (a leader moving, too few replicas
// for the moment, a throttle): those batches are offered again.
bool retryable_code(int32_t code);

// The outcome of a failure; never Delivered.
events::DeliveryOutcome describe_error(const ClientFailure& failure);

// What a failure reported by the client library with error `err` is: `connecting`
// tells a failure while the sink connects from one on a connection in use.
ClientFailure failure_of(int err, bool connecting);

}  // namespace orvane::kafka
