// The scheduler's half of the attach handshake: TLS (on a tls:// listener),
// the executor's hello, its token, and our hello_ack. Runs on the accepting
// link's own thread; everything it returns belongs to that thread. Until the
// token is checked the peer is a stranger: the handshake runs against one
// deadline (the listener closes what is still in its handshake then), only a
// hello of at most kMaxHelloBytes is read, and nothing it declares is
// allocated.
//
//   accepted --TLS handshake, a hello line, both by the deadline--> greeted
//   greeted --protocol version 1, token matches, slots > 0, hello_ack sent-->
//       admitted: reads wait up to link_timeout, writes up to write_timeout
//   greeted --another version--> a hello_ack naming ours (so the executor
//       reports the mismatch), then closed
//   a first frame that is not a hello, a longer line, any other failure -->
//       closed without an answer, which the executor reads as a refusal of
//       its attach
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/attach_listener/listener_config.hpp"
#include "core/worker/attach_transport.hpp"
#include "core/worker/frame_io.hpp"
#include "core/worker/messages.hpp"
#include "core/worker/tls.hpp"

namespace orvane::attach_listener {

// The capabilities every hello_ack offers: leases are echoed, and step
// commits are relayed to the step store.
inline constexpr std::string_view kOfferedCapabilities[] = {wire::CAP_LEASE, wire::CAP_STEPS};

// The longest hello line, newline included, read before admission (its
// task names are most of it); the frame limit of 64 KiB applies after.
inline constexpr size_t kMaxHelloBytes = 32 * 1024;

struct Admitted {
  wire::Hello hello;
  std::string peer;
  std::unique_ptr<wire::FrameReader> reader;
  std::unique_ptr<wire::FrameWriter> writer;
  std::function<void()> close;
};

// The error is why the attach was refused, for the log; it never holds the
// token. Every wait ends by `deadline`.
std::expected<Admitted, std::string> admit(std::shared_ptr<executor::Socket> socket, const ListenerConfig& config,
                                           const tls::ServerConfig* tls,
                                           std::chrono::steady_clock::time_point deadline);

// Compares two tokens in time independent of where they differ and of their
// lengths.
bool same_token(std::string_view presented, std::string_view expected);

}  // namespace orvane::attach_listener
