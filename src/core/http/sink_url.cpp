// Parsing, normalising and checking the sink URL. See sink_url.hpp.
#include "core/http/sink_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include <memory>

#include "core/net/allowlist.hpp"

namespace orvane::http {
namespace {

// Lets every early return in check_sink_url release the parser handle.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// Owns one string that libcurl allocated; curl_url_get writes it into p. A part that was never
// delivered leaves p null, which str() reads as empty and curl_free ignores. Each object is filled
// only once, because a second write to p would leak the first string.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// Without the unsigned cast, bytes from 0x80 up could compare as negative, and the trimming loops
// would eat UTF-8 text at either end.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What a browser's parser strips before it reads a URL: C0 controls and
// spaces at both ends, every tab and line break inside.
std::string browser_clean(std::string_view s) {
  while (!s.empty() && c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && c0_or_space(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The scheme before the first ":", when the text starts with one
// (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")), lower-cased.
std::optional<std::string> leading_scheme(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; later ones may also be digits or "+-.". "/a:b"
    // therefore has no scheme, while "example.com:80" yields "example.com", which check_sink_url
    // then reports as a bad scheme rather than as a relative URL.
    if (!alpha && (i == 0 || !other)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme.push_back(c);
  }
  return scheme;
}

// Only Unicode White_Space: ASCII blanks, or U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 in UTF-8.
bool only_white_space(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Each pass strips one whole character from the front or returns false, so the loop ends. Empty
  // input counts as white space.
  while (!s.empty()) {
    if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      continue;
    }
    // U+2000..U+200A: E2 80 80..8A
    if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A) {
      s.remove_prefix(3);
      continue;
    }
    // U+2028, U+2029 and U+202F share the E2 80 prefix but end above 8A, so they fall through the
    // range test and are matched in the table.
    bool wide = false;
    for (std::string_view w : kWide)
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        wide = true;
        break;
      }
    if (!wide) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The host as the policy judges it, or the parser-style reason it is unusable.
std::expected<std::string, std::string> normalise_host(std::string host) {
  // Parsing and printing again gives every spelling of an IPv6 address one form, without brackets,
  // for the policy to compare. Brackets around anything else are refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = net::parse_ip(std::string_view(host).substr(1, host.size() - 2));
    if (!v6 || v6->is_v4()) return std::unexpected("invalid IPv6 address");
    return v6->to_string();
  }
  if (!is_ascii(host)) {
    // Only hosts with non-ASCII bytes take this path. Nontransitional processing keeps characters
    // such as "ß" distinct instead of mapping them to "ss", and the NFC flag makes composed and
    // decomposed spellings give the same name.
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK)
      return std::unexpected("invalid international domain name");
    // The copy must come before idn2_free releases the buffer.
    host = ascii;
    idn2_free(ascii);
  }
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

}  // namespace

std::string HttpSinkError::to_message() const {
  // There is no default case, so a compiler that checks enum switches can point out a new Kind
  // without a message. The return after the switch serves only values outside the enum.
  switch (kind_) {
    case Kind::EmptyUrl:
      return "url is empty";
    case Kind::UnusableUrl:
      return fmt::format("url is not usable: {}", value_);
    case Kind::BadScheme:
      return fmt::format("url scheme must be http or https, got '{}'", value_);
    case Kind::NoHost:
      return "url must include a hostname";
    case Kind::UrlUserinfo:
      return "url must not carry userinfo";
    case Kind::HostNotAllowed:
      return fmt::format("url host '{}' is not on the allowlist", value_);
    case Kind::LoopbackNotAllowed:
      return fmt::format("url host '{}' is a loopback address, which needs \"allow_loopback\": true", value_);
    case Kind::CleartextNotAllowed:
      return fmt::format(
          "url host '{}' must be reached over https; cleartext http is allowed only to a loopback host with "
          "allow_loopback",
          value_);
    case Kind::ClientBuild:
      return fmt::format("HTTP client could not be built: {}", value_);
  }
  return "HTTP client could not be configured";
}

std::expected<SinkUrl, HttpSinkError> check_sink_url(std::string_view url, const net::OutboundPolicy& policy) {
  using K = HttpSinkError::Kind;
  // Tested on the raw text because browser_clean strips ASCII only: a lone U+00A0 would survive it
  // and be reported as a relative URL instead of an empty one.
  if (only_white_space(url)) return std::unexpected(K::EmptyUrl);
  const std::string cleaned = browser_clean(url);

  // A URL of another scheme is named as such even where the parser below,
  // which knows only hierarchical URLs, would not read it.
  const auto scheme = leading_scheme(cleaned);
  if (!scheme) return std::unexpected(HttpSinkError(K::UnusableUrl, "relative URL without a base"));
  if (*scheme != "http" && *scheme != "https") return std::unexpected(HttpSinkError(K::BadScheme, *scheme));

  Url u(curl_url());
  if (!u) return std::unexpected(HttpSinkError(K::UnusableUrl, curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // The scheme is already narrowed to http or https here, so the flag admitting unsupported
  // schemes lets in no others. The other two flags accept a space left inside the URL and encode
  // it.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_NO_HOST) return std::unexpected(K::NoHost);
  if (rc != CURLUE_OK) return std::unexpected(HttpSinkError(K::UnusableUrl, curl_url_strerror(rc)));

  CurlString raw_host, zone, user, password, port, text;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host.p, 0) != CURLUE_OK || raw_host.str().empty())
    return std::unexpected(K::NoHost);
  // Success means a zone was present, as in "[fe80::1%25eth0]". The parser keeps the zone apart
  // from the host, so normalise_host would not notice it.
  if (curl_url_get(u.get(), CURLUPART_ZONEID, &zone.p, 0) == CURLUE_OK)
    return std::unexpected(HttpSinkError(K::UnusableUrl, "invalid IPv6 address"));
  auto host = normalise_host(raw_host.str());
  if (!host) return std::unexpected(HttpSinkError(K::UnusableUrl, std::move(host.error())));

  // The return codes are ignored on purpose: a missing part leaves its pointer null and reads as
  // empty, the same as a part that is present but empty.
  curl_url_get(u.get(), CURLUPART_USER, &user.p, 0);
  curl_url_get(u.get(), CURLUPART_PASSWORD, &password.p, 0);
  if (!user.str().empty() || !password.str().empty()) return std::unexpected(K::UrlUserinfo);

  // Both branches refuse the host; loopback_needs_flag only picks the message that tells the
  // operator which setting is missing.
  if (!policy.host_allowed(*host)) {
    if (policy.loopback_needs_flag(*host)) return std::unexpected(HttpSinkError(K::LoopbackNotAllowed, *host));
    return std::unexpected(HttpSinkError(K::HostNotAllowed, *host));
  }
  if (*scheme == "http" && !allowlist::is_loopback_host(*host, policy.allow_loopback))
    return std::unexpected(HttpSinkError(K::CleartextNotAllowed, *host));

  SinkUrl out;
  out.scheme = *scheme;
  // Client::post skips the lookup when this is set and allows sockets to this address alone. The
  // final dot is dropped just for this parse; out.host keeps the host as the policy judged it.
  out.literal = net::parse_ip(allowlist::without_final_dot(*host));
  out.host = *host;
  // Written back, so the text the client reads names exactly the checked host.
  const std::string written = out.literal && !out.literal->is_v4() ? "[" + *host + "]" : *host;
  // The order matters: the host is replaced before the full URL is read, so text carries the
  // normalised name. An IPv6 host such as ::1 needs its brackets back for this. CURLU_DEFAULT_PORT
  // supplies 443 for https or 80 for http when the URL names no port.
  if (curl_url_set(u.get(), CURLUPART_HOST, written.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &text.p, 0) != CURLUE_OK)
    return std::unexpected(HttpSinkError(K::UnusableUrl, "the URL could not be written back"));
  // The parser accepts only decimal ports up to 65535, so the conversion neither throws nor
  // truncates.
  out.port = static_cast<uint16_t>(std::stoul(port.str()));
  out.text = text.str();
  return out;
}

}  // namespace orvane::http
