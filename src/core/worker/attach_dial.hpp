// Dialling the scheduler's attach address: plain TCP, or TLS over TCP. It
// sits above both transports (attach_transport.hpp, tls.hpp), so neither
// needs the other's opening.
// Thread-safety: safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "core/worker/attach_transport.hpp"
#include "core/worker/executor_config.hpp"
#include "core/worker/io_error.hpp"

namespace orvane::tls {
struct TlsOptions;
}

namespace orvane::executor {

// Plain TCP (no TLS options allowed) or TLS over TCP, verified against the
// options' CA file or the system trust store.
IoResult<std::unique_ptr<AttachTransport>> connect(const AttachAddress& address, std::chrono::milliseconds timeout,
                                                   const tls::TlsOptions* tls);

}  // namespace orvane::executor
