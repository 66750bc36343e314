/*
 * Turns a Redis connection URL into the settings for connecting, or into a short refusal text. The
 * scheme picks one of two routes: the socket route takes its settings from the query and returns
 * early, while the network route cuts the authority into userinfo, host and port, then reads the
 * database from the path and the timeout from the query. Both share the helpers for
 * percent-decoding and the timeout. An error returns only its text, so callers get no half-parsed
 * settings.
 */
#include "core/records/redis_url.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace orvane::storage {
namespace {

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the percent sign. In "a%4", i is 1 and i + 2 equals the
    // size 3, so it is refused before the pointers below could pass the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // The end pointer must show that both characters were used: "%4g" stops after one and is
    // refused, while "%41" gives 65, the letter A.
    if (ec != std::errc{} || p != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Longer than any server stall worth waiting out, short enough that the
// milliseconds cannot overflow.
constexpr double kMaxTimeoutSeconds = 86400.0;

// "timeout=<seconds>": a positive decimal number of seconds, at least a
// millisecond.
std::expected<std::chrono::milliseconds, std::string> timeout_value(std::string_view v) {
  const std::string refusal =
      "timeout must be a number of seconds between 0.001 and 86400, got '" + std::string(v) + "'";
  double seconds = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // from_chars also accepts "inf" and "nan", and a NaN would slip through both range comparisons
  // below. The end pointer test refuses trailing text such as "5s".
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || !std::isfinite(seconds)) {
    return std::unexpected(refusal);
  }
  // The lower bound is tested after rounding, so 0.0004 becomes 0 and is refused instead of giving
  // a zero timeout; 1.5 gives 1500.
  const double ms = std::round(seconds * 1000.0);
  if (ms < 1.0 || seconds > kMaxTimeoutSeconds) return std::unexpected(refusal);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

std::expected<RedisConnectionInfo, std::string> parse_redis_url(std::string_view url) {
  const std::string invalid = "invalid client config";
  RedisConnectionInfo info;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(invalid);
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  if (scheme == "unix" || scheme == "redis+unix") {
    const size_t q = rest.find('?');
    const std::string_view path = rest.substr(0, q);
    if (path.empty() || path.front() != '/') return std::unexpected(invalid);
    info.unix_socket = true;
    info.host = std::string(path);
    if (q != std::string_view::npos) {
      for (std::string_view params = rest.substr(q + 1); !params.empty();) {
        const size_t amp = params.find('&');
        const std::string_view kv = params.substr(0, amp);
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
        const size_t eq = kv.find('=');
        const std::string_view k = kv.substr(0, eq);
        const std::string_view v = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
        if (k == "db") {
          auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), info.db);
          if (ec != std::errc{} || p != v.data() + v.size()) return std::unexpected(invalid);
        } else if (k == "pass" || k == "password") {
          auto d = percent_decoded(v);
          if (!d) return std::unexpected(invalid);
          info.password = std::move(*d);
        } else if (k == "user") {
          auto d = percent_decoded(v);
          if (!d) return std::unexpected(invalid);
          info.username = std::move(*d);
        } else if (k == "timeout") {
          auto t = timeout_value(v);
          if (!t) return std::unexpected(t.error());
          info.command_timeout = *t;
        }
      }
    }
    return info;
  }
  // rediss:// needs TLS, which this client does not speak: refused rather
  // than silently sent in clear.
  if (scheme == "rediss") return std::unexpected(std::string(kTlsRefusal));
  if (scheme != "redis") return std::unexpected(invalid);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // The last @ ends the userinfo, so "u:p@q@h" gives user u, password p@q and host h. A slash in a
  // password must be written %2F, because the authority was already cut at the first slash.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = percent_decoded(userinfo.substr(0, colon));
    if (!user) return std::unexpected(invalid);
    // An empty user name, as in ":pw@h", leaves username unset, whereas a colon with nothing after
    // it still sets an empty password.
    if (!user->empty()) info.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percent_decoded(userinfo.substr(colon + 1));
      if (!pass) return std::unexpected(invalid);
      info.password = std::move(*pass);
    }
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:6380" gives host ::1
  // and port 6380.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid);
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return std::unexpected(invalid);
      port.remove_prefix(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(invalid);
  info.host = std::string(host);
  // An empty port, as in "h:", keeps the default 6379.
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), info.port);
    if (ec != std::errc{} || p != port.data() + port.size() || info.port <= 0 || info.port > 65535)
      return std::unexpected(invalid);
  }
  if (path.size() > 1 && path.front() == '/') {
    // Without a query or fragment, npos - 1 is still a huge count and substr runs to the end. In
    // "/3?timeout=1" the mark is at 2, so the count is 1 and the database "3".
    std::string_view db = path.substr(1, path.find_first_of("?#") - 1);
    if (!db.empty()) {
      auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), info.db);
      if (ec != std::errc{} || p != db.data() + db.size() || info.db < 0)
        return std::unexpected("the database must be a number");
    }
  }
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    std::string_view params = path.substr(q + 1);
    params = params.substr(0, params.find('#'));
    while (!params.empty()) {
      const size_t amp = params.find('&');
      const std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      // params has already moved past this pair, so skipping an empty one, as in "?&timeout=5",
      // still makes progress.
      if (kv.empty()) continue;
      const size_t eq = kv.find('=');
      const std::string_view k = kv.substr(0, eq);
      const std::string_view v = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
      if (k != "timeout") return std::unexpected("unknown URL parameter '" + std::string(k) + "' (known: timeout)");
      auto t = timeout_value(v);
      if (!t) return std::unexpected(t.error());
      // A repeated timeout overwrites the earlier one, so the last wins.
      info.command_timeout = *t;
    }
  }
  return info;
}

}  // namespace orvane::storage
