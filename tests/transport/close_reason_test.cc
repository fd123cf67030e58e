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

// Spot checks written from the registries, not from the name table, so a
// misspelt or shifted entry there shows: RFC 9000 section 20.1 for the
// transport codes, RFC 9001 section 4.8 for CRYPTO_ERROR (0x0100 plus the
// TLS alert of RFC 8446 section 6).
TEST(CloseReasonTest, TransportCloseWithoutReasonNamesTheCode) {
  struct Case {
    std::uint64_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x00, "NO_ERROR"},
      {0x01, "INTERNAL_ERROR"},
      {0x03, "FLOW_CONTROL_ERROR"},
      {0x06, "FINAL_SIZE_ERROR"},
      {0x08, "TRANSPORT_PARAMETER_ERROR"},
      {0x0a, "PROTOCOL_VIOLATION"},
      {0x0c, "APPLICATION_ERROR"},
      {0x0f, "AEAD_LIMIT_REACHED"},
      {0x10, "NO_VIABLE_PATH"},
      // Past the last registered code, and the gap below CRYPTO_ERROR.
      {0x11, "Code(11)"},
      {0xff, "Code(ff)"},
      // close_notify, handshake_failure (40), certificate_required (116),
      // no_application_protocol (120), and the top of the range.
      {0x100, "Code::crypto(00)"},
      {0x128, "Code::crypto(28)"},
      {0x174, "Code::crypto(74)"},
      {0x178, "Code::crypto(78)"},
      {0x1ff, "Code::crypto(ff)"},
      {0x200, "Code(200)"},
      {0xabcdef, "Code(abcdef)"},
      {(1ull << 62) - 1, "Code(3fffffffffffffff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(close_reason_of({Kind::ConnectionClosed, c.code, ""}).reason,
              std::string("connection closed (") + c.name + ")")
        << std::hex << "code 0x" << c.code;
  }
}

}  // namespace
}  // namespace hq::transport
