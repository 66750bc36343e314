// The pinned libcurl client. See client.hpp.
//
// Why the three callbacks: CURLOPT_RESOLVE makes the handle take our checked
// answer instead of asking the system, the open-socket check makes sure no
// connection goes anywhere else even if libcurl found an address some other
// way, and the resolver-start hook aborts a request the moment libcurl would
// start a lookup of a name of its own. The pre-request hook counts the sends of one
// call, so libcurl's silent resend on a fresh connection is refused.
#include "core/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace orvane::http {
namespace {

using Attempt = Client::Attempt;

// Bodies of answers are not read; past this much the transfer is cut (the
// status has arrived by then and decides).
constexpr size_t kDiscardLimit = 64 * 1024;

struct Discard {
  size_t seen = 0;
};

size_t discard_body(char* /*data*/, size_t size, size_t count, void* user) {
  auto* d = static_cast<Discard*>(user);
  d->seen += size * count;
  return d->seen > kDiscardLimit ? 0 : size * count;
}

curl_socket_t open_checked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* at = static_cast<Attempt*>(user);
  const auto ip = net::from_sockaddr(&address->addr);
  if (purpose != CURLSOCKTYPE_IPCXN || !ip ||
      std::find(at->allowed.begin(), at->allowed.end(), *ip) == at->allowed.end()) {
    at->refusal = fmt::format("refused to connect to {}: not an address checked for this host",
                              ip ? ip->to_string() : std::string("an unknown address"));
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int before_send(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/, int /*local_port*/) {
  auto* at = static_cast<Attempt*>(user);
  if (++at->sends > 1) {
    at->refusal = "the connection closed before the request was answered";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int refuse_own_lookup(void* /*resolver_state*/, void* /*reserved*/, void* user) {
  static_cast<Attempt*>(user)->refusal = "the client tried to look a name up by itself";
  return 1;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

long millis(std::chrono::nanoseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  Slist resolve;  // the pinned answer, kept until the handle has read it
  char error[CURL_ERROR_SIZE] = {};
  Discard discard;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Client::Client(std::shared_ptr<const net::OutboundPolicy> policy, std::chrono::milliseconds connect_timeout,
               ClientSeams seams)
    : resolver_(std::move(policy), std::move(seams.lookup)),
      connect_timeout_(connect_timeout),
      pin_lifetime_(seams.pin_lifetime),
      handle_(std::make_unique<Handle>()) {}

Client::~Client() = default;

std::expected<std::unique_ptr<Client>, HttpSinkError> client_with_resolver(
    std::shared_ptr<const net::OutboundPolicy> policy, std::chrono::milliseconds connect_timeout, ClientSeams seams) {
  static std::once_flag global;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto fail = [](CURLcode rc) {
    return std::unexpected(HttpSinkError(HttpSinkError::Kind::ClientBuild, curl_easy_strerror(rc)));
  };
  if (global_rc != CURLE_OK) return fail(global_rc);

  std::unique_ptr<Client> c(new Client(std::move(policy), connect_timeout, std::move(seams)));
  Client::Handle& h = *c->handle_;
  h.curl = curl_easy_init();
  if (h.curl == nullptr) return fail(CURLE_FAILED_INIT);
  CURL* e = h.curl;
  Attempt* at = &c->attempt_;
  for (CURLcode rc : {
           curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L),
           curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"),
           curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L),
           curl_easy_setopt(e, CURLOPT_PROXY, ""),  // "" also ignores the proxy variables
           curl_easy_setopt(e, CURLOPT_NOPROXY, "*"),
           curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(connect_timeout)),
           curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.error),
           curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body),
           curl_easy_setopt(e, CURLOPT_WRITEDATA, &h.discard),
           curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_checked),
           curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, at),
           curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_send),
           curl_easy_setopt(e, CURLOPT_PREREQDATA, at),
           curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, at),
           curl_easy_setopt(e, CURLOPT_POST, 1L),
       })
    if (rc != CURLE_OK) return fail(rc);
  return c;
}

std::optional<std::string> Client::pin(const SinkUrl& url, Clock::time_point now, Clock::time_point deadline) {
  if (pin_ && pin_->host == url.host && pin_->port == url.port && now - pin_->at < pin_lifetime_) return std::nullopt;
  pin_.reset();
  auto addresses = resolver_.resolve(url.host, std::min(deadline, now + connect_timeout_));
  if (!addresses) return addresses.error().text();

  std::string entry = fmt::format("{}:{}:", url.host, url.port);
  for (size_t i = 0; i < addresses->size(); ++i) {
    const net::IpAddress& a = (*addresses)[i];
    if (i > 0) entry += ',';
    entry += a.is_v4() ? a.to_string() : "[" + a.to_string() + "]";
  }
  Slist list;
  if (!append(list, fmt::format("-{}:{}", url.host, url.port)) || !append(list, entry)) return "out of memory";
  if (curl_easy_setopt(handle_->curl, CURLOPT_RESOLVE, list.get()) != CURLE_OK) return "the answer could not be pinned";
  handle_->resolve = std::move(list);
  pin_ = Pin{url.host, url.port, std::move(*addresses), now};
  return std::nullopt;
}

PostResult Client::post(const SinkUrl& url, std::string_view body, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto failed = [&](std::string why) {
    pin_.reset();
    return PostResult{0, "request failed: " + why};
  };

  attempt_ = Attempt{};
  if (url.literal) {
    attempt_.allowed = {*url.literal};
  } else {
    if (auto refused = pin(url, start, deadline)) return failed(std::move(*refused));
    attempt_.allowed = pin_->addresses;
  }

  Slist lines;
  for (const auto& line : headers)
    if (!append(lines, line)) return failed("out of memory");
  // No "Expect: 100-continue" pause before larger bodies.
  if (!append(lines, "Expect:")) return failed("out of memory");

  Handle& h = *handle_;
  h.error[0] = '\0';
  h.discard = {};
  const auto left = deadline - Clock::now();
  CURL* e = h.curl;
  curl_easy_setopt(e, CURLOPT_URL, url.text.c_str());
  // libcurl reads an address literal through its resolver too, without a
  // query; only a name must never be looked up by it.
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION,
                   url.literal ? static_cast<curl_resolver_start_callback>(nullptr) : refuse_own_lookup);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(left));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(std::min<std::chrono::nanoseconds>(connect_timeout_, left)));
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && attempt_.refusal.empty()) return PostResult{status, {}};
  if (!attempt_.refusal.empty()) return failed(attempt_.refusal);
  return failed(h.error[0] != '\0' ? std::string(h.error) : std::string(curl_easy_strerror(rc)));
}

}  // namespace orvane::http
