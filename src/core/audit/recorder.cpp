// The audit recorder and its writer thread; see recorder.hpp.
#include "core/audit/recorder.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/audit/classify.hpp"
#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"

namespace orvane::audit {

namespace {

constexpr std::string_view kLog = "orvane_core::audit::recorder";
// Records that will not be stored are logged under a target of their own, so
// an operator can route the lost trail somewhere else.
constexpr std::string_view kDroppedLog = "orvane::audit";

void log_dropped(const AuditRecord& record, std::string_view reason) {
  ORVANE_LOG_WARN(kDroppedLog, "{}: {}", reason, record.to_json());
}

int64_t retention_ms(std::chrono::seconds retention) {
  int64_t ms;
  if (__builtin_mul_overflow(static_cast<int64_t>(retention.count()), int64_t{1000}, &ms))
    return std::numeric_limits<int64_t>::max();
  return ms;
}

struct Writer {
  storage::Storage storage;
  std::string ns;
  int64_t retention_ms = 0;
  runtime::Receiver<AuditRecord> records;

  // The namespace's records past the retention, then its read records (with
  // the same cutoff; kept as its own pass so a shorter read retention can
  // join without another statement shape).
  void prune() {
    int64_t cutoff;
    if (__builtin_sub_overflow(now_ms(), retention_ms, &cutoff)) cutoff = std::numeric_limits<int64_t>::min();
    auto all = storage.purge_audit(ns, cutoff, std::nullopt);
    Result<uint64_t> total = all;
    if (all) {
      auto reads = storage.purge_audit(ns, cutoff, std::string_view("read"));
      total = reads ? Result<uint64_t>(*all + *reads) : reads;
    }
    if (!total) {
      ORVANE_LOG_WARN(kLog, "audit: pruning '{}' failed: {}", ns, total.error().message());
    } else if (*total > 0) {
      ORVANE_LOG_INFO(kLog, "audit: pruned {} record(s) past the retention window in '{}'", *total, ns);
    }
  }

  void append(const std::vector<AuditRecord>& batch) {
    auto stored = storage.append_audit(batch);
    if (stored) return;
    ORVANE_LOG_ERROR(kLog, "audit: could not store {} record(s): {}", batch.size(), stored.error().message());
    for (const AuditRecord& r : batch) log_dropped(r, "audit write failed");
  }

  // Until every sender is gone and the channel is empty: the records still
  // queued at close are stored before the loop ends.
  void run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_prune = Clock::now();
    std::vector<AuditRecord> batch;
    batch.reserve(kMaxBatch);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= next_prune) {
        prune();
        next_prune = now + kPrunePeriod;
      }
      AuditRecord first;
      const auto wait = std::max(Clock::duration::zero(), next_prune - Clock::now());
      const runtime::RecvStatus got = records.recv_for(first, wait);
      if (got == runtime::RecvStatus::Empty) continue;
      if (got == runtime::RecvStatus::Closed) return;
      batch.clear();
      batch.push_back(std::move(first));
      AuditRecord more;
      while (batch.size() < kMaxBatch && records.try_recv(more) == runtime::RecvStatus::Received)
        batch.push_back(std::move(more));
      append(batch);
    }
  }
};

}  // namespace

struct AuditRecorder::Session {
  std::string ns;
  runtime::Sender<AuditRecord> sender;
  std::optional<runtime::OneshotReceiver<bool>> done;
};

AuditRecorder::AuditRecorder() = default;
AuditRecorder::~AuditRecorder() { close(); }

Status AuditRecorder::start(storage::Storage storage, const std::optional<std::string>& ns,
                            std::chrono::seconds retention) {
  runtime::MutexLock lock(mu_);
  if (session_) return {};
  auto session = std::make_unique<Session>();
  session->ns = ns ? *ns : std::string(kDefaultNamespace);
  auto [tx, rx] = runtime::make_channel<AuditRecord>(kChannelCapacity);
  auto [done_tx, done_rx] = runtime::make_oneshot<bool>();
  auto writer =
      std::make_unique<Writer>(Writer{std::move(storage), session->ns, retention_ms(retention), std::move(rx)});
  try {
    // Detached: close waits for the done signal with a deadline and must be
    // able to return while the writer is still busy.
    std::thread([writer = std::move(writer), done_tx = std::move(done_tx)]() mutable {
      pthread_setname_np(pthread_self(), "orvane-audit");
      writer->run();
      writer.reset();  // the storage handle goes before the signal
      done_tx.send(true);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(CoreError::other(e.what()));
  }
  session->sender = std::move(tx);
  session->done.emplace(std::move(done_rx));
  session_ = std::move(session);
  return {};
}

void AuditRecorder::record(std::string_view method, std::string_view path, uint16_t status,
                           const std::optional<std::string>& user) {
  runtime::MutexLock lock(mu_);
  if (!session_) return;
  AuditPrincipal principal;
  if (user) {
    principal = AuditPrincipal{PrincipalKind::User, *user, *user};
  } else {
    principal = AuditPrincipal{PrincipalKind::Anonymous, "", "anonymous"};
  }
  for (AuditRecord& r : classify_request(session_->ns, principal, method, path, status)) {
    switch (session_->sender.try_send(r)) {
      case runtime::SendStatus::Sent:
        break;
      case runtime::SendStatus::Full:
        log_dropped(r, "audit buffer full");
        break;
      case runtime::SendStatus::Closed:
        log_dropped(r, "audit writer stopped");
        break;
    }
  }
}

void AuditRecorder::close() {
  std::unique_ptr<Session> session;
  {
    runtime::MutexLock lock(mu_);
    session = std::move(session_);
  }
  if (!session) return;
  session->sender.reset();  // the writer drains what is queued, then ends
  bool signal = false;
  if (session->done && session->done->recv_for(signal, kCloseWait) != runtime::RecvStatus::Received) {
    ORVANE_LOG_WARN(kLog, "audit: the writer was still appending {} after close; records it had not stored are lost",
                    fmt::format("{}s", kCloseWait.count()));
  }
}

bool AuditRecorder::recording() const {
  runtime::MutexLock lock(mu_);
  return session_ != nullptr;
}

size_t AuditRecorder::queued() const {
  runtime::MutexLock lock(mu_);
  return session_ ? kChannelCapacity - session_->sender.free_slots() : 0;
}

}  // namespace orvane::audit
