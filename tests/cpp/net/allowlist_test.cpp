// The outbound policy as tables: allowlist parsing with every error text,
// name and address matching, the never-routable set, the loopback rules, and
// the two checks of the policy (URL host and resolved answers).
#include "core/net/allowlist.hpp"

#include <gtest/gtest.h>

#include "core/net/outbound_policy.hpp"

namespace orvane::allowlist {
namespace {

using net::IpAddress;
using net::parse_ip;

// Parses a literal the test takes for valid. A bad one is recorded as a failure and replaced by a
// default address, because ASSERT cannot be used in a function that returns a value.
IpAddress ip(const char* text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// Works like ip(): a text that does not parse records its error and yields an empty allowlist, so
// the test goes on to its own checks.
Allowlist list(const char* text) {
  auto l = parse(text);
  EXPECT_TRUE(l) << text << ": " << (l ? "" : l.error().text());
  return l ? *l : Allowlist({});
}

// An octet with a leading zero is refused, also in the IPv4 tail of an IPv6 address, because some
// parsers read it as octal: 010 could mean 10 or 8. Zones, brackets, ports and surrounding blanks
// are not part of an address either.
TEST(IpAddress, OnlyTheStrictTextFormsAreAddresses) {
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "::", "::1", "fe80::1", "::ffff:10.1.2.3",
                          "2001:db8::1", "2001:DB8:0:0:0:0:0:1"})
    EXPECT_TRUE(parse_ip(yes)) << yes;
  for (const char* no : {"", "010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.04", "0x7f.0.0.1", "[::1]",
                         "fe80::1%eth0", "1.2.3.4:80", " 1.2.3.4", "::ffff:010.0.0.1", "1234.0.0.1"})
    EXPECT_FALSE(parse_ip(no)) << no;
  // Printing gives one canonical form: the mapped form keeps its dotted tail, while other IPv6
  // text is lower-cased and its run of zeros shortened.
  EXPECT_EQ(ip("::ffff:10.1.2.3").to_string(), "::ffff:10.1.2.3");
  EXPECT_EQ(ip("2001:DB8:0:0:0:0:0:1").to_string(), "2001:db8::1");
}

TEST(AllowlistParse, ReadsEntriesInOrderTrimmedAndLowerCased) {
  auto l = list("10.0.0.0/8, .Example.com , api.test");
  // The variant type shows how an entry was read. A leading dot makes a Suffix stored without the
  // dot, and a plain name an Exact.
  const std::vector<AllowEntry> want = {Cidr{ip("10.0.0.0"), 8}, Suffix{"example.com"}, Exact{"api.test"}};
  EXPECT_EQ(l.entries(), want);
  // An address without a prefix becomes a network of one address: /128 for IPv6, /32 for IPv4.
  EXPECT_EQ(list("::1").entries(), (std::vector<AllowEntry>{Cidr{ip("::1"), 128}}));
  EXPECT_EQ(list("1.2.3.4").entries(), (std::vector<AllowEntry>{Cidr{ip("1.2.3.4"), 32}}));
  // A single plus sign before the prefix length is accepted; the fault table below shows that two
  // are not.
  EXPECT_EQ(list("10.0.0.0/+8").entries(), (std::vector<AllowEntry>{Cidr{ip("10.0.0.0"), 8}}));
  // A leading zero makes a name, and an asterisk is a letter of one.
  EXPECT_EQ(list("010.0.0.1, *.Example.com").entries(),
            (std::vector<AllowEntry>{Exact{"010.0.0.1"}, Exact{"*.example.com"}}));
  // Tabs, line breaks and spaces are trimmed; a vertical tab is not.
  EXPECT_EQ(list("\t a.test \r\n,\f").entries(), std::vector<AllowEntry>{Exact{"a.test"}});
  // The vertical tab stays in the name, so trimming must not be widened to everything isspace
  // accepts.
  EXPECT_EQ(list("\va.test").entries(), std::vector<AllowEntry>{Exact{"\va.test"}});
  // A network in IPv4-mapped form is the IPv4 network it names.
  EXPECT_EQ(list("::ffff:10.0.0.0/104").entries(), (std::vector<AllowEntry>{Cidr{ip("10.0.0.0"), 8}}));
  // The mapped form puts 96 fixed bits before the IPv4 address, so /104 above becomes 104 - 96 =
  // /8, and a bare mapped address becomes /32.
  EXPECT_EQ(list("::ffff:10.0.0.1").entries(), (std::vector<AllowEntry>{Cidr{ip("10.0.0.1"), 32}}));
}

// One rejected text with its exact message, so changing the wording of an error means changing
// this table.
struct ParseFault {
  const char* text;
  const char* message;
};

class AllowlistParseFault : public ::testing::TestWithParam<ParseFault> {};

TEST_P(AllowlistParseFault, IsReportedWithItsText) {
  auto l = parse(GetParam().text);
  // ASSERT rather than EXPECT, since a successful result has no error to read on the next line.
  ASSERT_FALSE(l) << GetParam().text;
  EXPECT_EQ(l.error().text(), GetParam().message);
}

// The prefix is judged in two stages. 255 still reads as a number and fails against the family's
// limit, while 256 is already not a valid prefix length. Entries are quoted after trimming, so " .
// " is reported as '.', but a blank inside one is kept, as in '/ 8'. Blank entries between commas
// are skipped; only a list with nothing else counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, AllowlistParseFault,
    ::testing::Values(
        ParseFault{"", "allowlist is empty"}, ParseFault{" , ,\t,\n", "allowlist is empty"},
        ParseFault{"10.0.0.0/8/1", "malformed allowlist entry '10.0.0.0/8/1': a CIDR entry takes exactly one '/'"},
        ParseFault{"10.0.0.0/33",
                   "malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
        ParseFault{"::/129", "malformed allowlist entry '::/129': prefix /129 exceeds /128 for this address family"},
        ParseFault{"10.0.0.0/255",
                   "malformed allowlist entry '10.0.0.0/255': prefix /255 exceeds /32 for this address family"},
        ParseFault{"10.0.0.0/", "malformed allowlist entry '10.0.0.0/': '' is not a valid prefix length"},
        ParseFault{"10.0.0.0/256", "malformed allowlist entry '10.0.0.0/256': '256' is not a valid prefix length"},
        ParseFault{"10.0.0.0/-8", "malformed allowlist entry '10.0.0.0/-8': '-8' is not a valid prefix length"},
        ParseFault{"10.0.0.0/++8", "malformed allowlist entry '10.0.0.0/++8': '++8' is not a valid prefix length"},
        ParseFault{"10.0.0.0/ 8", "malformed allowlist entry '10.0.0.0/ 8': ' 8' is not a valid prefix length"},
        ParseFault{"/8", "malformed allowlist entry '/8': '' is not an IP address"},
        ParseFault{"example.com/8", "malformed allowlist entry 'example.com/8': 'example.com' is not an IP address"},
        ParseFault{" . ", "malformed allowlist entry '.': a suffix rule needs a name after the leading dot"},
        // The first malformed entry is the one reported.
        ParseFault{"ok.test, 1.2.3.4/40, ., 10/8",
                   "malformed allowlist entry '1.2.3.4/40': prefix /40 exceeds /32 for this address family"}));

TEST(AllowlistMatch, NamesMatchExactAndSuffixEntriesOnly) {
  // Holds one entry of each kind, so the hosts below can tell their rules apart.
  auto l = list("example.com, .corp.test, 10.0.0.0/8");
  // Case and one trailing dot are ignored. The suffix entry covers corp.test itself and names at
  // any depth below it, and a host that is an address literal is tested against the networks.
  for (const char* yes : {"example.com", "Example.COM.", "corp.test", "api.corp.test", "a.b.CORP.test.", "10.1.2.3"})
    EXPECT_TRUE(l.allows_host(yes)) << yes;
  // An exact entry does not reach subdomains, a suffix matches only at a dot, so badcorp.test
  // fails, and two trailing dots are one too many.
  for (const char* no : {"api.example.com", "badcorp.test", "corp.test.evil", "example.com..", "11.0.0.1", "ample.com"})
    EXPECT_FALSE(l.allows_host(no)) << no;
}

TEST(AllowlistMatch, AddressesMatchNetworksOfTheirFamily) {
  auto l = list("10.1.2.3/8, 172.16.0.0/12, 2001:db8::/32, example.com");
  for (const char* yes : {"10.200.0.1", "::ffff:10.1.2.3", "172.31.255.255", "2001:db8:ffff::1"})
    EXPECT_TRUE(l.allows_ip(ip(yes))) << yes;
  for (const char* no : {"11.0.0.1", "172.32.0.0", "2001:db9::1", "::10.1.2.3"})
    EXPECT_FALSE(l.allows_ip(ip(no))) << no;

  auto all_v6 = list("::/0");
  EXPECT_TRUE(all_v6.allows_ip(ip("2001:db8::1")));
  EXPECT_FALSE(all_v6.allows_ip(ip("::ffff:10.1.2.3")));
  EXPECT_FALSE(all_v6.allows_ip(ip("10.1.2.3")));
  auto all_v4 = list("0.0.0.0/0");
  EXPECT_TRUE(all_v4.allows_ip(ip("::ffff:8.8.8.8")));
  EXPECT_FALSE(all_v4.allows_ip(ip("2001:db8::1")));
  // An entry in mapped form matches the address in both forms.
  auto mapped = list("::ffff:192.0.2.7");
  EXPECT_TRUE(mapped.allows_ip(ip("192.0.2.7")));
  EXPECT_TRUE(mapped.allows_ip(ip("::ffff:192.0.2.7")));
}

TEST(NeverRoutable, IsExactlyTheFixedSet) {
  for (const char* yes : {"0.0.0.0", "127.0.0.1", "127.255.255.255", "169.254.169.254", "224.0.0.1", "239.1.1.1",
                          "255.255.255.255", "100.100.100.200", "::", "::1", "::ffff:127.0.0.1", "::ffff:169.254.0.1",
                          "fe80::1", "febf::1", "ff02::1", "fd00:ec2::254"})
    EXPECT_TRUE(never_routable(ip(yes))) << yes;
  for (const char* no : {"10.0.0.1", "192.168.1.1", "172.16.0.1", "100.64.0.1", "100.100.100.201", "1.0.0.0",
                         "223.255.255.255", "fc00::1", "fd00:ec2::255", "fec0::1", "2001:db8::1"})
    EXPECT_FALSE(never_routable(ip(no))) << no;
}

// Regression: under a wide allowlist (::/0, 0.0.0.0/0) the policy let through
// all of 0.0.0.0/8 but 0.0.0.0, and the IPv4-compatible, NAT64 and 6to4 forms
// of loopback and link-local addresses; only the IPv4-mapped form was refused.
struct EmbeddedCase {
  const char* address;
  // Drives all three checks of the test: true means refused as a literal host and as a resolved
  // answer.
  bool refused;
};
class EmbeddedV4 : public ::testing::TestWithParam<EmbeddedCase> {};

TEST_P(EmbeddedV4, IsJudgedByTheIpv4AddressItCarries) {
  const EmbeddedCase c = GetParam();
  EXPECT_EQ(never_routable(ip(c.address)), c.refused) << c.address;
  // The list admits every address of both families, so a refusal can come only from the
  // never-routable rule and not from a missing entry.
  const net::OutboundPolicy policy{list("0.0.0.0/0, ::/0"), false};
  EXPECT_EQ(policy.host_allowed(c.address), !c.refused) << c.address;
  auto resolved = policy.check_resolved("hooks.test", {ip(c.address)});
  EXPECT_EQ(resolved.has_value(), !c.refused) << c.address;
  if (c.refused) {
    // Repeats the check above as an ASSERT, because reading error() from a successful result would
    // be invalid.
    ASSERT_FALSE(resolved);
    // The message names the address in its own printed form, not the IPv4 address found inside it.
    EXPECT_EQ(resolved.error().text(),
              "host 'hooks.test' resolves to " + ip(c.address).to_string() + ", which is never a valid destination");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedV4,
                         ::testing::Values(EmbeddedCase{"0.0.0.1", true}, EmbeddedCase{"0.255.255.255", true},
                                           EmbeddedCase{"::127.0.0.1", true}, EmbeddedCase{"::169.254.169.254", true},
                                           EmbeddedCase{"::0.0.0.2", true}, EmbeddedCase{"64:ff9b::127.0.0.1", true},
                                           EmbeddedCase{"64:ff9b::a9fe:a9fe", true},
                                           EmbeddedCase{"64:ff9b::224.0.0.1", true},
                                           EmbeddedCase{"2002:7f00:1::", true},
                                           EmbeddedCase{"2002:a9fe:a9fe:1::1", true}, EmbeddedCase{"2002:0:1::1", true},
                                           EmbeddedCase{"::8.8.8.8", false}, EmbeddedCase{"64:ff9b::8.8.8.8", false},
                                           EmbeddedCase{"2002:808:808::1", false},
                                           EmbeddedCase{"2003:7f00:1::", false}));

// The function takes the setting as its second argument, so the same hosts are run with it on and
// off.
TEST(LoopbackHost, NeedsAllowLoopbackAndALoopbackLiteralOrLocalhost) {
  for (const char* yes :
       {"localhost", "LOCALHOST.", "LocalHost", "127.0.0.1", "127.9.9.9.", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(is_loopback_host(yes, true)) << yes;
    EXPECT_FALSE(is_loopback_host(yes, false)) << yes;
  }
  for (const char* no : {"foo.localhost", "localhost.localdomain", "128.0.0.1", "::2", "example.com"})
    EXPECT_FALSE(is_loopback_host(no, true)) << no;
}

// Builds a policy from an allowlist text and the loopback setting, in the order of
// OutboundPolicy's members.
net::OutboundPolicy policy(const char* allow, bool loopback) { return {list(allow), loopback}; }

TEST(OutboundPolicy, UrlHostLiteralsAreRefusedWhenNeverRoutableUnlessLoopbackIsAllowed) {
  // The loopback setting lifts the refusal for loopback only; a link-local address stays refused
  // although its network is listed.
  EXPECT_FALSE(policy("169.254.0.0/16", true).host_allowed("169.254.169.254"));
  // Being listed is not enough for loopback; the next line passes only because the setting is on
  // as well.
  EXPECT_FALSE(policy("127.0.0.1", false).host_allowed("127.0.0.1"));
  EXPECT_TRUE(policy("127.0.0.1", true).host_allowed("127.0.0.1"));
  EXPECT_TRUE(policy("127.0.0.0/8", true).host_allowed("127.0.0.1."));
  // Loopback allowed, but the allowlist must still hold the address.
  EXPECT_FALSE(policy("localhost", true).host_allowed("127.0.0.1"));
  EXPECT_TRUE(policy("::1", true).host_allowed("::1"));
  EXPECT_TRUE(policy("10.0.0.0/8", false).host_allowed("10.9.9.9"));
  // A name is judged here by the allowlist alone. The addresses it resolves to are a separate
  // matter for check_resolved.
  EXPECT_TRUE(policy(".example.com", false).host_allowed("api.example.com"));
  EXPECT_FALSE(policy(".example.com", false).host_allowed("example.org"));
}

// One call of check_resolved: the policy's allowlist and loopback setting, the host asked for, the
// addresses it resolved to, and the outcome.
struct Answer {
  const char* allow;
  bool loopback;
  const char* host;
  std::vector<const char*> addresses;
  // The full error text is compared, so a row also fixes which address is blamed and for which
  // reason.
  const char* error;  // nullptr: passes
};

class CheckResolved : public ::testing::TestWithParam<Answer> {};

TEST_P(CheckResolved, JudgesTheWholeAnswer) {
  const Answer& a = GetParam();
  std::vector<IpAddress> addresses;
  for (const char* s : a.addresses) addresses.push_back(ip(s));
  auto out = policy(a.allow, a.loopback).check_resolved(a.host, addresses);
  if (a.error == nullptr) {
    ASSERT_TRUE(out) << out.error().text();
    // An accepted answer comes back complete and in the same order.
    EXPECT_EQ(*out, addresses);
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), a.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckResolved,
    ::testing::Values(Answer{"hooks.test", false, "hooks.test", {}, "could not resolve 'hooks.test': no addresses"},
                      Answer{"hooks.test",
                             false,
                             "hooks.test",
                             {"10.0.0.5", "127.0.0.1"},
                             "host 'hooks.test' resolves to 127.0.0.1, a loopback address, which needs "
                             "\"allow_loopback\": true"},
                      Answer{"hooks.test", true, "hooks.test", {"10.0.0.5", "127.0.0.1"}, nullptr},
                      // Listed by name or network, loopback lacks only the setting, and is told so.
                      Answer{"localhost",
                             false,
                             "localhost",
                             {"127.0.0.1"},
                             "host 'localhost' resolves to 127.0.0.1, a loopback address, which needs "
                             "\"allow_loopback\": true"},
                      Answer{"127.0.0.0/8",
                             false,
                             "local.test",
                             {"127.0.0.1"},
                             "host 'local.test' resolves to 127.0.0.1, a loopback address, which needs "
                             "\"allow_loopback\": true"},
                      Answer{"10.0.0.0/8",
                             false,
                             "local.test",
                             {"::1"},
                             "host 'local.test' resolves to ::1, which is never a valid destination"},
                      Answer{"10.0.0.0/8",
                             false,
                             "svc.internal",
                             {"10.0.0.1", "192.0.2.1"},
                             "host 'svc.internal' resolves to 192.0.2.1, which is not on the allowlist"},
                      Answer{"10.0.0.0/8", false, "svc.internal", {"10.0.0.1", "10.2.3.4"}, nullptr},
                      Answer{".example.com", false, "api.example.com", {"203.0.113.7"}, nullptr},
                      Answer{".example.com",
                             true,
                             "api.example.com",
                             {"203.0.113.7", "169.254.169.254"},
                             "host 'api.example.com' resolves to 169.254.169.254, which is never a valid destination"},
                      Answer{".example.com",
                             false,
                             "api.example.com.",
                             {"::ffff:127.0.0.1"},
                             "host 'api.example.com.' resolves to ::ffff:127.0.0.1, a loopback address, which needs "
                             "\"allow_loopback\": true"},
                      // A loopback answer needs the name or the network on the list too.
                      Answer{"127.0.0.0/8",
                             true,
                             "local.test",
                             {"127.0.0.1", "::1"},
                             "host 'local.test' resolves to ::1, which is not on the allowlist"},
                      Answer{"127.0.0.0/8, ::1", true, "local.test", {"127.0.0.1", "::1"}, nullptr}));

}  // namespace
}  // namespace orvane::allowlist
