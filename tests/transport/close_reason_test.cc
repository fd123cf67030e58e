#include "transport/close_reason.h"

#include <gtest/gtest.h>

namespace hq::transport {
namespace {

using Kind = quic::ConnectionError::Kind;

TEST(CloseReasonTest, EveryKindMapsToItsCodeAndReason) {
  struct Case {
    const char* name;
    quic::ConnectionError error;
    CloseReason expected;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"application close", {Kind::ApplicationClosed, 42, "bye"}, {42, "bye"}},
      {"application close, three-byte UTF-8 reason",
       {Kind::ApplicationClosed, 42, "\xe2\x82\xac"},
       {42, "\xe2\x82\xac"}},
      {"application close, invalid byte replaced",
       {Kind::ApplicationClosed, 7,
        "a\xff"
        "b"},
       {7, "a" + fffd + "b"}},
      {"application close, empty reason", {Kind::ApplicationClosed, 0, ""}, {0, ""}},
      {"application close, largest code",
       {Kind::ApplicationClosed, (1ull << 62) - 1, "x"},
       {(1ull << 62) - 1, "x"}},
      {"transport close with reason", {Kind::ConnectionClosed, 0x0a, "bad frame"}, {10, "bad frame"}},
      {"transport close, invalid reason bytes", {Kind::ConnectionClosed, 0x01, "\xc0"}, {1, fffd}},
      {"transport close, no reason",
       {Kind::ConnectionClosed, 0x0a, ""},
       {10, "connection closed (PROTOCOL_VIOLATION)"}},
      {"transport close, TLS alert 42",
       {Kind::ConnectionClosed, 0x12a, ""},
       {0x12a, "connection closed (Code::crypto(2a))"}},
      {"transport close, unknown code",
       {Kind::ConnectionClosed, 0x1234, ""},
       {0x1234, "connection closed (Code(1234))"}},
      {"idle timeout", {Kind::TimedOut, 0, ""}, {1, "timed out"}},
      {"stateless reset", {Kind::Reset, 0, ""}, {1, "reset by peer"}},
      {"locally closed", {Kind::LocallyClosed, 0, ""}, {1, "closed"}},
      {"version mismatch",
       {Kind::VersionMismatch, 0, ""},
       {1, "peer doesn't implement any supported version"}},
      {"local protocol violation",
       {Kind::TransportError, 0x07, "stream frame beyond offset"},
       {1, "stream frame beyond offset"}},
      {"local violation without detail", {Kind::TransportError, 0x03, ""}, {1, "FLOW_CONTROL_ERROR"}},
      {"CIDs exhausted", {Kind::CidsExhausted, 0, ""}, {1, "CIDs exhausted"}},
  };
  for (const auto& c : cases) {
    const CloseReason got = close_reason_of(c.error);
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.reason, c.expected.reason) << c.name;
  }
}

TEST(CloseReasonTest, TransportCloseWithoutReasonNamesTheCode) {
  const char* const rfc9000[] = {"NO_ERROR",
                                 "INTERNAL_ERROR",
                                 "CONNECTION_REFUSED",
                                 "FLOW_CONTROL_ERROR",
                                 "STREAM_LIMIT_ERROR",
                                 "STREAM_STATE_ERROR",
                                 "FINAL_SIZE_ERROR",
                                 "FRAME_ENCODING_ERROR",
                                 "TRANSPORT_PARAMETER_ERROR",
                                 "CONNECTION_ID_LIMIT_ERROR",
                                 "PROTOCOL_VIOLATION",
                                 "INVALID_TOKEN",
                                 "APPLICATION_ERROR",
                                 "CRYPTO_BUFFER_EXCEEDED",
                                 "KEY_UPDATE_ERROR",
                                 "AEAD_LIMIT_REACHED",
                                 "NO_VIABLE_PATH"};
  const auto reason = [](std::uint64_t code) {
    return close_reason_of({Kind::ConnectionClosed, code, ""}).reason;
  };
  for (std::uint64_t code = 0; code <= 0x10; ++code) {
    EXPECT_EQ(reason(code), std::string("connection closed (") + rfc9000[code] + ")");
  }
  struct Case {
    std::uint64_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x11, "Code(11)"},          {0xff, "Code(ff)"},          {0x100, "Code::crypto(00)"},
      {0x10a, "Code::crypto(0a)"}, {0x178, "Code::crypto(78)"}, {0x1ff, "Code::crypto(ff)"},
      {0x200, "Code(200)"},        {0xabcdef, "Code(abcdef)"},  {(1ull << 62) - 1, "Code(3fffffffffffffff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(c.code), std::string("connection closed (") + c.name + ")") << c.code;
  }
}

}  // namespace
}  // namespace hq::transport
