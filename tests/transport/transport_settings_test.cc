/*
 * Checks how build_transport_config turns a TransportSettings into a QUIC transport config.
 * Default-constructed settings must yield a fixed set of numbers, optional settings left empty
 * must come out empty, and the idle timeout is tried at its limits, with the exact error text
 * compared. Each test builds its own settings, converts them, and looks at either the config or
 * the error.
 */
#include "transport/transport_settings.h"

#include <gtest/gtest.h>

namespace hq::transport {
namespace {

using std::chrono::milliseconds;

TEST(TransportSettingsTest, FixedValuesReachTheTransportConfig) {
  const TransportSettings settings;
  EXPECT_EQ(settings.alpn, "halvora-quic-v1");
  auto config = build_transport_config(settings);
  ASSERT_TRUE(config.ok());
  // The first star opens the result and the second follows the pointer-like value inside it. The
  // assertion above leaves the test first if there is no config to follow.
  const quic::TransportConfig& c = **config;
  EXPECT_EQ(c.max_idle_timeout, milliseconds(30000));
  EXPECT_EQ(c.keep_alive_period, milliseconds(5000));
  EXPECT_EQ(c.datagram_recv_buffer, 65536u);
  EXPECT_EQ(c.datagram_send_buffer, 1048576u);
  EXPECT_EQ(c.max_bidi_streams, 256u);
  EXPECT_EQ(c.max_uni_streams, 256u);
  EXPECT_EQ(c.stream_receive_window, 1250000u);
  EXPECT_EQ(c.receive_window, (1ull << 62) - 1);
  EXPECT_EQ(c.send_window, 10000000u);
  EXPECT_EQ(c.initial_rtt, milliseconds(333));
  EXPECT_EQ(c.max_udp_payload_size, 1452u);
}

TEST(TransportSettingsTest, AbsentValuesStayAbsent) {
  TransportSettings settings;
  settings.max_idle_timeout.reset();
  settings.keep_alive_period.reset();
  settings.datagram_recv_buffer.reset();
  auto config = build_transport_config(settings);
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE((*config)->max_idle_timeout.has_value());
  EXPECT_FALSE((*config)->keep_alive_period.has_value());
  EXPECT_FALSE((*config)->datagram_recv_buffer.has_value());
}

TEST(TransportSettingsTest, IdleTimeoutMustBeAVarintOfMilliseconds) {
  struct Case {
    const char* name;
    milliseconds timeout;
    const char* error;  // null: accepted
  };
  // The limit is tested from both sides: 2^62-1 ms passes, while 2^62 = 4611686018427387904 ms is
  // refused and quoted in the message. Zero counts as a valid timeout, not as a negative or absent
  // one.
  const Case cases[] = {
      {"zero", milliseconds(0), nullptr},
      {"largest varint", milliseconds((std::int64_t{1} << 62) - 1), nullptr},
      {"one beyond", milliseconds(std::int64_t{1} << 62),
       "TLS configuration error: invalid max_idle_timeout: 4611686018427387904 ms exceeds the largest QUIC "
       "varint "
       "(2^62-1)"},
      {"negative", milliseconds(-5), "TLS configuration error: invalid max_idle_timeout: negative duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.max_idle_timeout = c.timeout;
    auto config = build_transport_config(settings);
    if (c.error == nullptr) {
      ASSERT_TRUE(config.ok());
      EXPECT_EQ((*config)->max_idle_timeout, c.timeout);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace hq::transport
