// The attach address grammar and the executor's default settings.
#include <gtest/gtest.h>

#include <regex>

#include "core/worker/executor_config.hpp"

namespace orvane::executor {
namespace {

struct AddressCase {
  const char* input;
  bool ok;
  bool is_tls;
  const char* host_port_or_error;
};

class ParseAttachAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseAttachAddress, GivesTheAddressOrTheFixedMessage) {
  const AddressCase& c = GetParam();
  auto got = parse_attach_address(c.input);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->is_tls, c.is_tls);
    EXPECT_EQ(got->host_port, c.host_port_or_error);
  } else {
    ASSERT_FALSE(got.has_value()) << got->host_port;
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(got.error().message, c.host_port_or_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseAttachAddress,
    ::testing::Values(
        AddressCase{"  tls://sched-host:7443 \t\n", true, true, "sched-host:7443"},
        AddressCase{"\u00a0\u3000tcp://sched-host:7000\u2003", true, false, "sched-host:7000"},
        AddressCase{"sched-host:7000", true, false, "sched-host:7000"},
        // An upper-case scheme is no scheme: the whole text is a plaintext address.
        AddressCase{"TLS://x:1", true, false, "TLS://x:1"}, AddressCase{":7000", true, false, "127.0.0.1:7000"},
        AddressCase{"tcp://:7000", true, false, "127.0.0.1:7000"},
        AddressCase{"tls://:7000", true, true, "127.0.0.1:7000"}, AddressCase{"[::1]:7000", true, false, "[::1]:7000"},
        AddressCase{"", false, false, "an attach address must not be empty"},
        AddressCase{" \u2028 ", false, false, "an attach address must not be empty"},
        AddressCase{"unix:/run/orvane.sock", false, false,
                    "unix socket attach addresses are not supported on this platform"},
        AddressCase{"unix:", false, false, "unix socket attach addresses are not supported on this platform"},
        AddressCase{"unix", false, false,
                    "'unix' has no port \u2014 an attach address looks like host:port or unix:/run/orvane.sock"},
        AddressCase{"tls://", false, false,
                    "'tls://' has no port \u2014 an attach address looks like host:port or unix:/run/orvane.sock"},
        AddressCase{"tcp://", false, false,
                    "'tcp://' has no port \u2014 an attach address looks like host:port or unix:/run/orvane.sock"},
        AddressCase{" localhost ", false, false,
                    "'localhost' has no port \u2014 an attach address looks like host:port or unix:/run/orvane.sock"}));

TEST(ExecutorConfig, DefaultsNameTheSdkAndAFreshId) {
  ExecutorConfig a("python", "2.1.0");
  ExecutorConfig b("python", "2.1.0");
  EXPECT_TRUE(std::regex_match(
      a.executor_id, std::regex("python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << a.executor_id;
  EXPECT_NE(a.executor_id, b.executor_id);
  EXPECT_EQ(a.sdk, "python");
  EXPECT_EQ(a.version, "2.1.0");
  EXPECT_EQ(a.slots, 1u);
  EXPECT_FALSE(a.token.has_value());
  EXPECT_EQ(a.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(a.write_timeout, std::chrono::seconds(30));
  EXPECT_EQ(a.heartbeat_interval, std::chrono::seconds(5));
  EXPECT_EQ(a.shutdown_budget, std::chrono::seconds(30));
  EXPECT_EQ(a.step_ack_timeout, std::chrono::seconds(30));
  EXPECT_EQ(a.task_log_capacity, 4096u);
}

}  // namespace
}  // namespace orvane::executor
