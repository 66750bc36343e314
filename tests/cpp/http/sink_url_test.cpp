// The sink URL check as a table: every refusal with its text, in the order
// the checks run, and the host as the policy sees it (lower case, ASCII
// names, dotted IPv4 whatever form was written, compressed IPv6).
#include "core/http/sink_url.hpp"

#include <gtest/gtest.h>

namespace orvane::http {
namespace {

// Feeds a table of URLs to check_sink_url and compares one string per row. The allowlist text and
// loopback flag of a row become the policy, and the outcome, accepted or refused, is flattened to
// text so both kinds share a single comparison. Since the exact refusal is compared, a row whose
// URL breaks several rules also pins down which check answers first.
struct UrlCase {
  const char* url;
  // Holds an exact name, a suffix with a leading dot, an address or a range. `example.com` does
  // not cover `api.example.com`, while `.example` covers names beneath it.
  const char* allow;
  bool loopback;
  const char* want;  // the error text, or "host=<host> url=<text>"
};

// Adds no state to the fixture; each row becomes a separate test, so one failing row does not hide
// the others.
class CheckSinkUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CheckSinkUrl, GivesTheHostOrTheRefusal) {
  const UrlCase& c = GetParam();
  auto allow = allowlist::parse(c.allow);
  // A mistyped allowlist in a row stops here, instead of surfacing as a puzzling refusal further
  // down.
  ASSERT_TRUE(allow);
  const net::OutboundPolicy policy{*allow, c.loopback};
  auto out = check_sink_url(c.url, policy);
  const std::string got = out ? "host=" + out->host + " url=" + out->text : out.error().to_message();
  EXPECT_EQ(got, c.want) << c.url;
}

// Shared by two rows that differ only in the loopback flag, which does not help a host that is not
// loopback.
constexpr const char* kCleartext =
    "url host 'example.com' must be reached over https; cleartext http is allowed only to a loopback host with "
    "allow_loopback";

// Numeric hosts are normalised before the policy sees them: 2130706433 is 127 * 2^24 + 1, and in
// 0x7f.1 the last part fills the lower 24 bits, so both become 127.0.0.1. Tabs inside a URL
// vanish, and a trailing dot stays in the host yet still matches `localhost`. A name under
// .localhost does not count as loopback for cleartext, even when listed. A link-local address is
// refused although its range is listed. The literal with \xBC is split because the following "c"
// would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Urls, CheckSinkUrl,
    ::testing::Values(
        UrlCase{"", "example.com", false, "url is empty"}, UrlCase{" \t\n ", "example.com", false, "url is empty"},
        UrlCase{"\xC2\xA0\xE3\x80\x80", "example.com", false, "url is empty"},
        UrlCase{"example.com/hook", "example.com", false, "url is not usable: relative URL without a base"},
        UrlCase{"https://", "example.com", false, "url must include a hostname"},
        UrlCase{"https://:443/x", "example.com", false, "url must include a hostname"},
        UrlCase{"https://example.com:99999/", "example.com", false,
                "url is not usable: Port number was not a decimal number between 0 and 65535"},
        UrlCase{"https://[fe80::1%25eth0]/", "fe80::/10", false, "url is not usable: invalid IPv6 address"},
        UrlCase{"https://[::1/", "::1", true, "url is not usable: Bad IPv6 address"},
        UrlCase{"ftp://example.com/", "example.com", false, "url scheme must be http or https, got 'ftp'"},
        UrlCase{"MailTo:ops@example.com", "example.com", false, "url scheme must be http or https, got 'mailto'"},
        UrlCase{"https://user:pw@example.com/", "example.com", false, "url must not carry userinfo"},
        UrlCase{"https://user@example.com/", "example.com", false, "url must not carry userinfo"},
        UrlCase{"https://:secret@example.com/", "example.com", false, "url must not carry userinfo"},
        UrlCase{"https://api.example.com/", "example.com", false, "url host 'api.example.com' is not on the allowlist"},
        UrlCase{"http://example.com/", "example.com", false, kCleartext},
        UrlCase{"http://example.com/", "example.com", true, kCleartext},
        // Never-routable literals are refused before the cleartext rule. A
        // listed loopback address lacks only the setting, and is told so.
        UrlCase{"http://127.0.0.1/", "127.0.0.1", false,
                "url host '127.0.0.1' is a loopback address, which needs \"allow_loopback\": true"},
        UrlCase{"https://[::1]:8443/", "::1", false,
                "url host '::1' is a loopback address, which needs \"allow_loopback\": true"},
        UrlCase{"http://127.0.0.1/", "10.0.0.0/8", false, "url host '127.0.0.1' is not on the allowlist"},
        UrlCase{"http://127.0.0.1/", "10.0.0.0/8", true, "url host '127.0.0.1' is not on the allowlist"},
        UrlCase{"https://169.254.169.254/", "169.254.0.0/16", true,
                "url host '169.254.169.254' is not on the allowlist"},
        UrlCase{"http://2130706433/", "127.0.0.0/8", false,
                "url host '127.0.0.1' is a loopback address, which needs \"allow_loopback\": true"},
        UrlCase{"http://0x7f.1:8080/h", "127.0.0.0/8", true, "host=127.0.0.1 url=http://127.0.0.1:8080/h"},
        UrlCase{"http://127.0.0.1:8080/h", "127.0.0.1", true, "host=127.0.0.1 url=http://127.0.0.1:8080/h"},
        UrlCase{"http://localhost/", "localhost", false,
                "url host 'localhost' must be reached over https; cleartext http is allowed only to a loopback host "
                "with allow_loopback"},
        UrlCase{"HtTp://LOCALHOST./x", "localhost", true, "host=localhost. url=http://localhost./x"},
        UrlCase{"http://foo.localhost/", ".localhost", true,
                "url host 'foo.localhost' must be reached over https; cleartext http is allowed only to a loopback "
                "host with allow_loopback"},
        UrlCase{"http://[0:0::1]:9/", "::1", true, "host=::1 url=http://[::1]:9/"},
        UrlCase{"https://[::ffff:127.0.0.1]/", "127.0.0.1", true,
                "host=::ffff:127.0.0.1 url=https://[::ffff:127.0.0.1]/"},
        UrlCase{" \thttps://Example.COM/Hook?a=1#f\n", "example.com", false,
                "host=example.com url=https://example.com/Hook?a=1#f"},
        UrlCase{"https://exa\tmple.com/", "example.com", false, "host=example.com url=https://example.com/"},
        UrlCase{"https://b\xC3\xBC"
                "cher.example/",
                ".example", false, "host=xn--bcher-kva.example url=https://xn--bcher-kva.example/"},
        UrlCase{"https://10.1.2.3:8443/in", "10.0.0.0/8", false, "host=10.1.2.3 url=https://10.1.2.3:8443/in"}));

}  // namespace
}  // namespace orvane::http
