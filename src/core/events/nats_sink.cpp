// The NATS sink over the C NATS client. See nats_sink.hpp.
//
// How failures are judged: a connect that may work later (no server took
// it, timed out, input or output failed) is Retry "nats unreachable: <kind>";
// one that never will (unusable address, authorisation refused, TLS failed)
// is Reject "nats refused to connect: <kind>". Publishes and
// acknowledgements follow the same split. Only the kind's text goes into a
// message, never the client's further detail.
#include "core/events/nats_sink.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <cstdlib>
#include <cstring>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"
#include "core/events/text.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::nats {
namespace {

using events::DeliveryOutcome;

// Time left until the deadline in whole milliseconds, rounded down, so 250.9 ms gives 250. A
// deadline already passed gives 1, because the client does not read zero as "no time left": a
// flush refuses it, and a wait for acknowledgements would have no bound.
int64_t millis_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return std::max<int64_t>(left, 1);
}

bool passed(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Sorts a failed connect by whether trying again can help. Statuses without a case, such as no
// server being reachable, fall to the default and are retried.
DeliveryOutcome connect_failure(natsStatus s) {
  switch (s) {
    case NATS_ADDRESS_MISSING:
    case NATS_INVALID_ARG:
      return DeliveryOutcome::reject("nats refused to connect: failed to parse server or server list");
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return DeliveryOutcome::reject("nats refused to connect: authorization violation");
    case NATS_SSL_ERROR:
    case NATS_SECURE_CONNECTION_REQUIRED:
    case NATS_SECURE_CONNECTION_WANTED:
      return DeliveryOutcome::reject("nats refused to connect: TLS error");
    case NATS_TIMEOUT:
      return DeliveryOutcome::retry("nats unreachable: timed out");
    default:
      return DeliveryOutcome::retry("nats unreachable: IO error");
  }
}

// Splits on whether the message itself is at fault: too large or on a bad subject, it would fail
// the same way again, so it is rejected. Other statuses are blamed on the connection and retried.
DeliveryOutcome core_publish_failure(natsStatus s) {
  if (s == NATS_MAX_PAYLOAD) return DeliveryOutcome::reject("nats refused the message: max payload size exceeded");
  if (s == NATS_INVALID_SUBJECT) return DeliveryOutcome::reject("nats refused the message: invalid subject");
  return DeliveryOutcome::retry("nats publish failed: failed to send message");
}

// Judges both local client errors, passed with code 0, and errors the server sent back, which
// carry a JetStream code. The codes are tested before the switch because the status beside them
// can be a general one: NATS_ERR with JSStreamNotFoundErr must read as "no stream found", not as
// the default. Unlike the connect and core versions, an unlisted status here is a Reject.
DeliveryOutcome jetstream_failure(natsStatus s, int code) {
  if (s == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr)
    return DeliveryOutcome::reject("jetstream refused the message: no stream found for given subject");
  if (code == JSStreamWrongLastMsgIDErr)
    return DeliveryOutcome::reject("jetstream refused the message: wrong last message id");
  if (code == JSStreamWrongLastSequenceErr)
    return DeliveryOutcome::reject("jetstream refused the message: wrong last sequence");
  switch (s) {
    case NATS_TIMEOUT:
      return DeliveryOutcome::retry("jetstream publish failed: timed out: didn't receive ack in time");
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
      return DeliveryOutcome::retry("jetstream publish failed: broken pipe");
    case NATS_MAX_PAYLOAD:
      return DeliveryOutcome::reject("jetstream refused the message: max payload size exceeded");
    default:
      return DeliveryOutcome::reject("jetstream refused the message: publish failed");
  }
}

struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using Msg = std::unique_ptr<natsMsg, MsgFree>;

// The message of one event on its subject, or the status that refused it.
natsStatus make_msg(Msg& out, const std::string& subject, const Message& m) {
  // Ownership passes to `out` as soon as the message exists, so a header that fails to set leaves
  // nothing to free by hand. The caller must look at the status, since `out` may then hold a
  // message with some headers missing.
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size()));
  if (s != NATS_OK) return s;
  out.reset(raw);
  for (const auto& [k, v] : m.headers)
    if ((s = natsMsgHeader_Set(raw, k.c_str(), v.c_str())) != NATS_OK) return s;
  return NATS_OK;
}

// Callbacks of the client: the JWT and the nonce signature come from the
// sink's in-memory credentials, so no secret ever touches the disk.
natsStatus user_jwt(char** jwt, char** /*custom_error*/, void* closure) {
  // The closure is the sink's own credentials. The client frees the returned text, so it gets a
  // heap copy and not a pointer into that string.
  const auto* c = static_cast<const Credentials*>(closure);
  *jwt = strdup(c->jwt.c_str());
  return *jwt ? NATS_OK : NATS_NO_MEMORY;
}

// Signs the server's nonce with the seed each time the client authenticates, reconnects included.
// The client takes over the signature buffer that nats_Sign allocates.
natsStatus sign_nonce(char** /*custom_error*/, unsigned char** sig, int* len, const char* nonce, void* closure) {
  const auto* c = static_cast<const Credentials*>(closure);
  return nats_Sign(c->seed.c_str(), nonce, sig, len);
}

// Runs on a client thread when a published message is refused or gets no acknowledgement, hence
// the lock. It files the status and JetStream code under the message's Nats-Msg-Id, which
// publish_jetstream looks up once its wait ends. A failure without a readable id is not recorded,
// and emplace keeps the first failure if an id fails twice.
void on_ack_error(jsCtx* /*js*/, jsPubAckErr* pae, void* closure) {
  auto* failures = static_cast<NatsSink::AckFailures*>(closure);
  const char* id = nullptr;
  if (pae->Msg == nullptr || natsMsgHeader_Get(pae->Msg, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return;
  runtime::MutexLock lock(failures->mutex);
  failures->by_id.emplace(id, std::pair<int, int>{static_cast<int>(pae->Err), static_cast<int>(pae->ErrCode)});
}

// The text between the armour line that holds `marker` and the next line
// that starts with dashes.
std::optional<std::string> armoured(std::string_view text, std::string_view marker) {
  // Works on lines: "-----BEGIN NATS USER JWT-----", "abc", "def", "------END NATS USER JWT------"
  // gives "abcdef", as wrapped lines are trimmed and joined. A missing marker, an empty body or
  // text that ends before a closing dashed line gives nullopt, so a truncated file is not taken
  // for a whole one.
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t line = text.find('\n', at);
  if (line == std::string_view::npos) return std::nullopt;
  std::string body;
  for (size_t pos = line + 1; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = events::text::trim(text.substr(pos, end - pos));
    if (l.starts_with("---")) return body.empty() ? std::nullopt : std::optional<std::string>(body);
    body += l;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Holds nothing: its presence in runtime_ records that nats_Open succeeded, so later calls skip
// that step.
struct NatsSink::Runtime {};

void NatsSink::ClientDeleter::operator()(__natsConnection* c) const { natsConnection_Destroy(c); }
void NatsSink::OptionsDeleter::operator()(__natsOptions* o) const { natsOptions_Destroy(o); }

Message message(const events::JobEvent& e, std::string_view source, bool include_payload) {
  Message m;
  // The order matters: publish_jetstream reads the event id back as headers[1]. JetStream uses
  // Nats-Msg-Id to drop duplicates within the stream's window, which covers a batch sent again
  // after a Retry.
  m.headers = {{"content-type", "application/cloudevents+json"}, {"Nats-Msg-Id", event::event_id(e)}};
  m.body = event::to_cloudevent_text(e, source, include_payload);
  return m;
}

// Needs both blocks of the .creds text. The seed must start with "SU", the prefix of a user seed,
// and must also produce a signature over a fixed text, so a damaged seed is caught at
// configuration and not at the first connect.
std::optional<Credentials> parse_credentials(std::string_view text) {
  auto jwt = armoured(text, "BEGIN NATS USER JWT");
  auto seed = armoured(text, "BEGIN USER NKEY SEED");
  if (!jwt || !seed || !seed->starts_with("SU")) return std::nullopt;
  // A seed the client cannot sign with is no seed.
  unsigned char* sig = nullptr;
  int len = 0;
  if (nats_Sign(seed->c_str(), "orvane", &sig, &len) != NATS_OK) {
    nats_GetLastError(nullptr);
    return std::nullopt;
  }
  free(sig);
  return Credentials{std::move(*jwt), std::move(*seed)};
}

std::optional<std::vector<std::string>> parse_servers(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = value.find(',', pos);
    const std::string_view piece =
        events::text::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (piece.empty()) return std::nullopt;
    std::string url = piece.find("://") == std::string_view::npos ? "nats://" + std::string(piece) : std::string(piece);
    const size_t scheme_end = url.find("://");
    const std::string_view scheme = std::string_view(url).substr(0, scheme_end);
    if (scheme != "nats" && scheme != "tls") return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme_end + 3);
    // From here the pieces are cut only for checking; the stored url keeps its user info and path.
    // "u:p@host:4222/x" is reduced to "host:4222". Cutting at the last '@' before looking for '/'
    // lets a password contain either character.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find('/'));
    std::string_view host = rest, port;
    // A bracketed IPv6 address has colons of its own, so the port is sought after the bracket:
    // "[::1]:4222" gives host "::1" and port "4222". Anything other than a colon after the bracket
    // is refused.
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port.empty() && port.front() != ':') return std::nullopt;
      if (!port.empty()) port.remove_prefix(1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    // The length test comes first, so std::stoi sees at most five digits and cannot overflow.
    // "65535" passes and "65536" does not; a missing port is accepted.
    if (!port.empty() && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) return std::nullopt;
    out.push_back(std::move(url));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// Stores the settings and touches no network; the client library is opened and the connection made
// by the first deliver.
NatsSink::NatsSink(std::vector<std::string> servers, std::optional<Credentials> credentials,
                   std::shared_ptr<const events::SinkTls> tls, subject::SubjectTemplate subject, std::string source,
                   std::chrono::milliseconds timeout, bool core, bool include_payload)
    : servers_(std::move(servers)),
      credentials_(std::move(credentials)),
      tls_(std::move(tls)),
      subject_(std::move(subject)),
      source_(std::move(source)),
      timeout_(timeout),
      core_(core),
      include_payload_(include_payload) {}

NatsSink::~NatsSink() = default;

// The outcome when the sink's own timeout ran out, whatever step was under way. It is a Retry,
// since a slow server may answer next time.
DeliveryOutcome NatsSink::call_bound() const {
  return DeliveryOutcome::retry(fmt::format("nats did not answer within {} ms", timeout_.count()));
}

// Returns nullopt once client_ is set, otherwise the outcome that ends the call. The options are
// built on the first attempt and reused by later ones; they reach options_ only when complete, so
// a failed build is freed by `owned` and started afresh next time.
std::optional<DeliveryOutcome> NatsSink::connect(Clock::time_point deadline) {
  if (!options_) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return DeliveryOutcome::retry("nats unreachable: IO error");
    std::unique_ptr<__natsOptions, OptionsDeleter> owned(opts);
    std::vector<const char*> servers;
    for (const auto& s : servers_) servers.push_back(s.c_str());
    bool secure = false;
    for (const auto& s : servers_) secure = secure || s.starts_with("tls://");
    natsStatus st = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    if (st == NATS_OK) st = natsOptions_SetName(opts, "orvane-events");
    // A negative count means no limit: the client keeps trying to restore a lost connection by
    // itself. The sink depends on this, as it keeps client_ after a failed publish and does not
    // connect again.
    if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
    // The anchors go in whether or not TLS is asked for, so a server that
    // demands TLS is verified against them too; verification stays on.
    if (st == NATS_OK) st = natsOptions_SetCATrustedCertificates(opts, tls_->anchors_pem.c_str());
    if (st == NATS_OK && (secure || tls_->from_ca_file)) st = natsOptions_SetSecure(opts, true);
    if (st != NATS_OK) return DeliveryOutcome::reject("nats refused to connect: TLS error");
    // The callbacks get pointers into credentials_, which must therefore stay in place and
    // unchanged for as long as the options or the connection can use them.
    if (credentials_ &&
        natsOptions_SetUserCredentialsCallbacks(opts, user_jwt, &*credentials_, sign_nonce, &*credentials_) != NATS_OK)
      return DeliveryOutcome::reject("credentials are not valid");
    options_ = std::move(owned);
  }
  natsOptions* opts = options_.get();
  // Set on every attempt, because the cached options would otherwise carry the time that was left
  // in an earlier call.
  natsStatus st = natsOptions_SetTimeout(opts, millis_left(deadline));
  if (st != NATS_OK) {
    nats_GetLastError(nullptr);
    return DeliveryOutcome::retry("nats unreachable: IO error");
  }
  natsConnection* nc = nullptr;
  st = natsConnection_Connect(&nc, opts);
  nats_GetLastError(nullptr);
  if (st != NATS_OK) {
    // The deadline is checked before the status, so a connect that failed after time ran out
    // counts as a Retry even if its status would be a Reject.
    if (passed(deadline)) return call_bound();
    return connect_failure(st);
  }
  client_.reset(nc);
  return std::nullopt;
}

// One deadline, fixed on entry, covers opening the library, connecting and publishing, so a slow
// connect leaves less time for the rest. Each stage is skipped once it has succeeded, and a failed
// one is tried again by the next call.
DeliveryOutcome NatsSink::deliver(const events::Batch& batch) {
  const auto deadline = Clock::now() + timeout_;
  if (!runtime_) {
    if (nats_Open(-1) != NATS_OK)
      return DeliveryOutcome::retry("could not start a runtime: the NATS client did not open");
    runtime_ = std::make_unique<Runtime>();
  }
  if (!client_) {
    if (auto failed = connect(deadline)) return *failed;
  }
  return core_ ? publish_core(batch, deadline) : publish_jetstream(batch, deadline);
}

// Publishing only hands messages to the client's buffer, so the flush at the end is what shows
// that the server has read them. Core NATS does not tell whether a subscriber got them. The first
// failure ends the call, and messages handed over before it may still go out, so a retry can
// repeat them.
DeliveryOutcome NatsSink::publish_core(const events::Batch& batch, Clock::time_point deadline) {
  for (const auto& e : batch) {
    Msg msg;
    natsStatus s = make_msg(msg, subject::render(subject_, *e), message(*e, source_, include_payload_));
    if (s == NATS_OK) s = natsConnection_PublishMsg(client_.get(), msg.get());
    if (s != NATS_OK) {
      nats_GetLastError(nullptr);
      return core_publish_failure(s);
    }
  }
  if (natsConnection_FlushTimeout(client_.get(), millis_left(deadline)) != NATS_OK) {
    nats_GetLastError(nullptr);
    return passed(deadline) ? call_bound() : DeliveryOutcome::retry("nats flush failed");
  }
  return DeliveryOutcome::delivered();
}

// Publishes the whole batch without waiting between messages, then waits once for the
// acknowledgements. Refusals arrive through on_ack_error and are matched to the batch by event id.
// A single outcome covers the batch, though some of its messages may have been stored when it is a
// failure.
DeliveryOutcome NatsSink::publish_jetstream(const events::Batch& batch, Clock::time_point deadline) {
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = timeout_.count();
  jo.PublishAsync.ErrHandler = on_ack_error;
  jo.PublishAsync.ErrHandlerClosure = ack_failures_.get();
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, client_.get(), &jo) != NATS_OK) {
    nats_GetLastError(nullptr);
    return DeliveryOutcome::retry("jetstream publish failed: broken pipe");
  }
  std::unique_ptr<jsCtx, void (*)(jsCtx*)> ctx(js, jsCtx_Destroy);
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  {
    runtime::MutexLock lock(ack_failures_->mutex);
    // Must happen before the first publish. A failure left from an earlier call would otherwise
    // condemn a retried event that carries the same id.
    ack_failures_->by_id.clear();
  }
  for (const auto& e : batch) {
    Message m = message(*e, source_, include_payload_);
    ids.push_back(m.headers[1].second);
    Msg msg;
    natsStatus s = make_msg(msg, subject::render(subject_, *e), m);
    if (s != NATS_OK) {
      nats_GetLastError(nullptr);
      return s == NATS_INVALID_SUBJECT ? jetstream_failure(NATS_ERR, 0) : jetstream_failure(s, 0);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = millis_left(deadline);
    // On success the client takes the message and sets `raw` to null; if it did not take it, `raw`
    // is still set and must be freed here. Releasing it from `msg` first prevents a double free.
    natsMsg* raw = msg.release();
    s = js_PublishMsgAsync(js, &raw, &po);
    if (raw != nullptr) natsMsg_Destroy(raw);
    if (s != NATS_OK) {
      nats_GetLastError(nullptr);
      // A timeout at this point means the client's window of unacknowledged messages stayed full,
      // not that one acknowledgement was late, so it has its own text.
      if (s == NATS_TIMEOUT) return DeliveryOutcome::retry("jetstream publish failed: max ack pending reached");
      return jetstream_failure(s, 0);
    }
  }
  jsPubOptions co;
  jsPubOptions_Init(&co);
  co.MaxWait = millis_left(deadline);
  const natsStatus done = js_PublishAsyncComplete(js, &co);
  nats_GetLastError(nullptr);
  {
    // The first failure in publish order decides.
    runtime::MutexLock lock(ack_failures_->mutex);
    // Looked up by publish order and not by arrival: if c fails before b in the batch a, b, c, b
    // decides. This comes before the check of `done`, so a recorded reason wins over a general
    // timeout.
    for (const auto& id : ids) {
      auto it = ack_failures_->by_id.find(id);
      if (it != ack_failures_->by_id.end())
        return jetstream_failure(static_cast<natsStatus>(it->second.first), it->second.second);
    }
  }
  // The wait was rounded down to whole milliseconds, so it can end just before the deadline; then
  // it is reported as a missing acknowledgement. Both answers are a Retry.
  if (done == NATS_TIMEOUT) return passed(deadline) ? call_bound() : jetstream_failure(NATS_TIMEOUT, 0);
  if (done != NATS_OK) return jetstream_failure(done, 0);
  return DeliveryOutcome::delivered();
}

// Checks the settings in turn, and the first bad one becomes the error, tagged with the sink's
// name. Nothing is connected, so an unreachable server shows up in deliver and not here.
std::expected<std::unique_ptr<NatsSink>, events::EventsConfigError> sink_from_config(const events::NatsSinkConfig& c,
                                                                                     std::string_view source) {
  auto fail = [&](std::string m) {
    return std::unexpected(events::EventsConfigError::sink_setup(c.name, std::move(m)));
  };
  auto url = events::read_env_nonblank("url_env", c.url_env);
  if (!url) return fail(url.error());
  auto servers = parse_servers(*url);
  // The message does not repeat the value, since a server URL may contain a user name and
  // password.
  if (!servers) return fail("url is not a usable NATS server URL or comma-separated list");
  std::optional<Credentials> credentials;
  // Without credentials_env the sink stays without credentials, and connect installs no
  // authentication callbacks.
  if (c.credentials_env) {
    auto text = events::read_env_nonblank("credentials_env", *c.credentials_env);
    if (!text) return fail(text.error());
    credentials = parse_credentials(*text);
    if (!credentials) return fail("credentials are not a valid .creds file");
  }
  auto subject = subject::parse(c.subject);
  if (!subject) return fail(subject.error());
  auto tls = events::sink_tls_config(c.ca_file);
  if (!tls) return fail(tls.error());
  return std::make_unique<NatsSink>(std::move(*servers), std::move(credentials), std::move(*tls), std::move(*subject),
                                    std::string(source), std::chrono::milliseconds(c.timeout_ms),
                                    c.mode == events::NatsMode::Core, c.include_payload);
}

}  // namespace orvane::nats
