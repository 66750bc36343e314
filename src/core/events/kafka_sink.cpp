// The Kafka sink over librdkafka. See kafka_sink.hpp.
//
// How librdkafka's working maps onto the sink's steps: building a producer
// is building the client (its threads are the client's runtime, so a failure
// to start it is "could not start a runtime"); a metadata request for all
// topics is the fresh topic list; a partition is usable once the metadata
// names its leader; a produce is the group's records queued for their
// partition and flushed, then awaited until every delivery report is in.
// librdkafka reports connection trouble (refused credentials, all brokers
// down) through its error callback rather than through the request that
// waits, so the waits are sliced and the callback's findings are looked at
// between slices: a refused login ends the call at once instead of at the
// timeout.
#include "core/events/kafka_sink.hpp"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <climits>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"
#include "core/events/kafka_error.hpp"
#include "core/log/log.hpp"
#include "core/records/clock.hpp"

namespace orvane::kafka {
namespace {

using events::DeliveryOutcome;

constexpr const char* kLogTarget = "orvane_core::events::sink::kafka";
// How long one wait lasts before the error callback's findings are read.
constexpr std::chrono::milliseconds kSlice{100};

int slice_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, kSlice.count()));
}

bool passed(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// What the error callback saw on one producer's connections.
struct Signals {
  bool sasl_refused = false;
  bool all_brokers_down = false;
};

// The delivery reports of the group being produced.
struct Group {
  size_t pending = 0;
  int first_error = 0;
};

void on_delivery(rd_kafka_t* /*rk*/, const rd_kafka_message_t* m, void* /*opaque*/) {
  auto* g = static_cast<Group*>(m->_private);
  if (g == nullptr) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR && g->first_error == 0) g->first_error = m->err;
  if (g->pending > 0) --g->pending;
}

void on_error(rd_kafka_t* /*rk*/, int err, const char* reason, void* opaque) {
  auto* s = static_cast<Signals*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__AUTHENTICATION) s->sasl_refused = true;
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) s->all_brokers_down = true;
  ORVANE_LOG_DEBUG(kLogTarget, "kafka client: {}", reason);
}

// librdkafka's own log lines (which never carry the SASL password) go to
// the debug level; by default it would write them to stderr.
void on_log(const rd_kafka_t* /*rk*/, int /*level*/, const char* facility, const char* line) {
  ORVANE_LOG_DEBUG(kLogTarget, "kafka client {}: {}", facility, line);
}

std::string_view mechanism_name(events::SaslMechanism m) {
  switch (m) {
    case events::SaslMechanism::Plain:
      return "PLAIN";
    case events::SaslMechanism::ScramSha256:
      return "SCRAM-SHA-256";
    case events::SaslMechanism::ScramSha512:
      return "SCRAM-SHA-512";
  }
  return "SCRAM-SHA-512";
}

}  // namespace

struct KafkaSink::Partitions {
  rd_kafka_t* rk = nullptr;
  int32_t count = 0;
  // Addressed by librdkafka's callbacks until the producer is gone.
  Signals signals;
  Group group;

  ~Partitions() {
    if (rk == nullptr) return;
    // An abandoned call leaves records queued or in flight: they are
    // dropped, not sent later behind the caller's back.
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_destroy(rk);
  }
};

void KafkaSink::ConfDeleter::operator()(rd_kafka_conf_s* c) const { rd_kafka_conf_destroy(c); }

int32_t partition_for(std::span<const uint8_t> key, int32_t count) {
  constexpr uint32_t m = 0x5bd1e995;
  const size_t len = key.size();
  uint32_t h = 0x9747b28c ^ static_cast<uint32_t>(len);
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t k = static_cast<uint32_t>(key[i]) | static_cast<uint32_t>(key[i + 1]) << 8 |
                 static_cast<uint32_t>(key[i + 2]) << 16 | static_cast<uint32_t>(key[i + 3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  switch (len % 4) {
    case 3:
      h ^= static_cast<uint32_t>(key[i + 2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(key[i + 1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= key[i];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return static_cast<int32_t>((h & 0x7fffffff) % static_cast<uint32_t>(count));
}

Record record(const events::JobEvent& e, std::string_view source, bool include_payload) {
  Record r;
  r.key = e.job_id;
  r.value = event::to_cloudevent_text(e, source, include_payload);
  r.headers = {{"content-type", "application/cloudevents+json"}};
  // A record's timestamp counts milliseconds from 1970 and librdkafka reads 0
  // as "now", so a time before 1970 cannot be written: it takes the clock.
  r.timestamp_ms = e.time_ms > 0 ? e.time_ms : now_ms();
  return r;
}

std::expected<std::unique_ptr<KafkaSink>, std::string> KafkaSink::make(
    std::vector<std::string> brokers, std::string topic, std::shared_ptr<const events::SinkTls> tls,
    std::optional<SaslSettings> sasl, std::string source, std::chrono::milliseconds timeout, bool include_payload) {
  std::unique_ptr<rd_kafka_conf_s, ConfDeleter> conf(rd_kafka_conf_new());
  char err[512];
  // `secret` settings keep librdkafka's text out of the message, in case it
  // ever echoes a value.
  auto set = [&](const char* key, const std::string& value, bool secret = false) -> std::expected<void, std::string> {
    if (rd_kafka_conf_set(conf.get(), key, value.c_str(), err, sizeof err) == RD_KAFKA_CONF_OK) return {};
    if (std::string_view(key).starts_with("ssl") || std::string_view(key).starts_with("enable.ssl"))
      return std::unexpected(fmt::format("TLS could not be configured: {}", err));
    if (secret) return std::unexpected(fmt::format("the Kafka client refused the setting {}", key));
    return std::unexpected(fmt::format("the Kafka client could not be configured: {}", err));
  };
  std::string bootstrap;
  for (const auto& b : brokers) bootstrap += (bootstrap.empty() ? "" : ",") + b;
  const int64_t budget = std::clamp<int64_t>(timeout.count(), 1, INT_MAX);
  const char* protocol = tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext");
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap},
      {"client.id", "orvane-events"},
      {"security.protocol", protocol},
      // Acknowledged by every in-sync replica, the broker given 30 s.
      {"acks", "all"},
      {"request.timeout.ms", "30000"},
      {"compression.codec", "none"},
      {"enable.idempotence", "false"},
      // The client retries inside one call, 100 ms apart, within the call's
      // budget; the delivery thread retries whole batches beyond it.
      {"retry.backoff.ms", "100"},
      {"message.timeout.ms", std::to_string(budget)},
      // A topic that is missing fails the call instead of being created.
      {"allow.auto.create.topics", "false"},
  };
  for (const auto& [k, v] : settings)
    if (auto ok = set(k, v); !ok) return std::unexpected(ok.error());
  if (tls) {
    // Exactly the anchors of the sink's trust, and verification of the chain
    // and of the broker's name always on.
    for (const auto& [k, v] : {std::pair<const char*, std::string>{"ssl.ca.pem", tls->anchors_pem},
                               {"enable.ssl.certificate.verification", "true"},
                               {"ssl.endpoint.identification.algorithm", "https"}})
      if (auto ok = set(k, v); !ok) return std::unexpected(ok.error());
  }
  if (sasl) {
    if (auto ok = set("sasl.mechanisms", std::string(mechanism_name(sasl->mechanism))); !ok)
      return std::unexpected(ok.error());
    if (auto ok = set("sasl.username", sasl->username, true); !ok) return std::unexpected(ok.error());
    if (auto ok = set("sasl.password", sasl->password, true); !ok) return std::unexpected(ok.error());
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
  rd_kafka_conf_set_error_cb(conf.get(), on_error);
  rd_kafka_conf_set_log_cb(conf.get(), on_log);
  return std::unique_ptr<KafkaSink>(
      new KafkaSink(std::move(conf), std::move(topic), std::move(source), timeout, include_payload));
}

KafkaSink::KafkaSink(std::unique_ptr<rd_kafka_conf_s, ConfDeleter> conf, std::string topic, std::string source,
                     std::chrono::milliseconds timeout, bool include_payload)
    : conf_(std::move(conf)),
      topic_(std::move(topic)),
      source_(std::move(source)),
      timeout_(timeout),
      include_payload_(include_payload) {}

// The producer goes first, while the settings it was made from still exist.
KafkaSink::~KafkaSink() { partitions_.reset(); }

DeliveryOutcome KafkaSink::call_bound() const {
  return DeliveryOutcome::retry(fmt::format("kafka did not answer within {} ms", timeout_.count()));
}

DeliveryOutcome KafkaSink::deliver(const events::Batch& batch) {
  // A timeout too long for the clock is as good as none.
  const auto deadline =
      Clock::now() + std::min<std::chrono::milliseconds>(timeout_, std::chrono::hours(24 * 365 * 100));
  if (auto ran = run(batch, deadline); !ran) return std::move(ran.error());
  return DeliveryOutcome::delivered();
}

std::expected<void, DeliveryOutcome> KafkaSink::run(const events::Batch& batch, Clock::time_point deadline) {
  // Taken out for the call; only a call that sent every group puts it back.
  std::unique_ptr<Partitions> parts = std::move(partitions_);
  if (!parts) {
    auto connected = connect(deadline);
    if (!connected) return Failed(std::move(connected.error()));
    parts = std::move(*connected);
  }
  std::vector<std::vector<Record>> groups(static_cast<size_t>(parts->count));
  for (const auto& e : batch) {
    const auto* id = reinterpret_cast<const uint8_t*>(e->job_id.data());
    groups[static_cast<size_t>(partition_for({id, e->job_id.size()}, parts->count))].push_back(
        record(*e, source_, include_payload_));
  }
  for (size_t p = 0; p < groups.size(); ++p) {
    if (groups[p].empty()) continue;
    if (auto sent = produce(*parts, static_cast<int32_t>(p), groups[p], deadline); !sent) return sent;
  }
  partitions_ = std::move(parts);
  return {};
}

std::expected<std::unique_ptr<KafkaSink::Partitions>, DeliveryOutcome> KafkaSink::connect(Clock::time_point deadline) {
  auto parts = std::make_unique<Partitions>();
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(conf_.get());
  rd_kafka_conf_set_opaque(conf, &parts->signals);
  char err[512];
  parts->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (parts->rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Failed(DeliveryOutcome::retry(fmt::format("could not start a runtime: {}", err)));
  }
  // librdkafka first waits for a usable broker (answering _TRANSPORT while it
  // has none), then sends the request. The wait for a broker goes in slices,
  // so a refused login or all brokers down end the call at once; a request
  // once sent gets the rest of the time, since abandoning it would only
  // cost the connection.
  const rd_kafka_metadata_t* md = nullptr;
  bool sent = false;
  while (true) {
    if (passed(deadline)) return Failed(call_bound());
    const int wait =
        sent ? static_cast<int>(std::max<int64_t>(
                   1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()))
             : slice_ms(deadline);
    const rd_kafka_resp_err_t e = rd_kafka_metadata(parts->rk, 1, nullptr, &md, wait);
    rd_kafka_poll(parts->rk, 0);
    if (parts->signals.sasl_refused) {
      if (md != nullptr) rd_kafka_metadata_destroy(md);
      return Failed(describe_error({ClientFailure::Kind::SaslRefused, 0}));
    }
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    if (e == RD_KAFKA_RESP_ERR__TRANSPORT) {
      if (parts->signals.all_brokers_down) return Failed(describe_error({ClientFailure::Kind::Connect, 0}));
      continue;
    }
    if (e == RD_KAFKA_RESP_ERR__TIMED_OUT) {
      sent = true;
      continue;
    }
    return Failed(describe_error(failure_of(e, true)));
  }
  std::unique_ptr<const rd_kafka_metadata_t, void (*)(const rd_kafka_metadata_t*)> owned(md, rd_kafka_metadata_destroy);
  const rd_kafka_metadata_topic_t* topic = nullptr;
  for (int i = 0; i < md->topic_cnt; ++i)
    if (topic_ == md->topics[i].topic) topic = &md->topics[i];
  if (topic == nullptr || topic->err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || topic->partition_cnt == 0)
    return Failed(DeliveryOutcome::retry(fmt::format("kafka topic '{}' is not in the cluster metadata", topic_)));
  if (topic->err != RD_KAFKA_RESP_ERR_NO_ERROR) return Failed(describe_error(failure_of(topic->err, true)));
  std::vector<const rd_kafka_metadata_partition_t*> partitions;
  for (int i = 0; i < topic->partition_cnt; ++i) partitions.push_back(&topic->partitions[i]);
  std::ranges::sort(partitions, {}, &rd_kafka_metadata_partition_t::id);
  for (size_t i = 0; i < partitions.size(); ++i)
    if (partitions[i]->id != static_cast<int32_t>(i))
      return Failed(DeliveryOutcome::retry(
          fmt::format("kafka topic '{}' reported partitions that are not 0..{}", topic_, partitions.size())));
  // A partition is usable once it has a leader; a topic still electing one
  // is offered again later.
  for (const auto* p : partitions)
    if (p->leader < 0)
      return Failed(describe_error(ClientFailure::server(
          p->err != RD_KAFKA_RESP_ERR_NO_ERROR ? p->err : RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE)));
  parts->count = static_cast<int32_t>(partitions.size());
  return parts;
}

std::expected<void, DeliveryOutcome> KafkaSink::produce(Partitions& parts, int32_t partition,
                                                        const std::vector<Record>& records,
                                                        Clock::time_point deadline) {
  parts.group = Group{};
  for (const auto& r : records) {
    rd_kafka_headers_t* headers = rd_kafka_headers_new(r.headers.size());
    for (const auto& [k, v] : r.headers)
      rd_kafka_header_add(headers, k.data(), static_cast<ssize_t>(k.size()), v.data(), static_cast<ssize_t>(v.size()));
    const rd_kafka_resp_err_t e = rd_kafka_producev(
        parts.rk, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(r.key.data(), r.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()), RD_KAFKA_V_HEADERS(headers),
        RD_KAFKA_V_TIMESTAMP(r.timestamp_ms), RD_KAFKA_V_OPAQUE(&parts.group), RD_KAFKA_V_END);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_headers_destroy(headers);  // not taken over by a refused produce
      return Failed(describe_error(failure_of(e, false)));
    }
    ++parts.group.pending;
  }
  // A flush sends at once, whatever the linger time; every report of the
  // group is in before the next group goes out.
  while (parts.group.pending > 0) {
    if (passed(deadline)) return Failed(call_bound());
    rd_kafka_flush(parts.rk, slice_ms(deadline));
    if (parts.signals.sasl_refused) return Failed(describe_error({ClientFailure::Kind::SaslRefused, 0}));
  }
  if (parts.group.first_error != 0) return Failed(describe_error(failure_of(parts.group.first_error, false)));
  return {};
}

std::expected<std::unique_ptr<KafkaSink>, events::EventsConfigError> sink_from_config(const events::KafkaSinkConfig& c,
                                                                                      std::string_view source) {
  auto fail = [&](std::string m) {
    return std::unexpected(events::EventsConfigError::sink_setup(c.name, std::move(m)));
  };
  std::shared_ptr<const events::SinkTls> tls;
  if (c.tls) {
    auto t = events::sink_tls_config(c.ca_file);
    if (!t) return fail(t.error());
    tls = std::move(*t);
  }
  std::optional<SaslSettings> sasl;
  if (c.sasl) {
    auto user = events::read_env(c, "username_env", c.sasl->username_env);
    if (!user) return std::unexpected(std::move(user.error()));
    auto password = events::read_env(c, "password_env", c.sasl->password_env);
    if (!password) return std::unexpected(std::move(password.error()));
    sasl = SaslSettings{c.sasl->mechanism, std::move(*user), std::move(*password)};
  }
  auto sink = KafkaSink::make(c.brokers, c.topic, std::move(tls), std::move(sasl), std::string(source),
                              std::chrono::milliseconds(c.timeout_ms), c.include_payload);
  if (!sink) return fail(sink.error());
  return std::move(*sink);
}

}  // namespace orvane::kafka
