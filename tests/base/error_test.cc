/*
 * Pins the exact text of each error built by the Error factory functions, since any change of
 * wording or punctuation fails a row. A table pairs each error with its expected text, and one
 * loop compares them, so a new kind needs only a new row.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace hq {
namespace {

TEST(ErrorText, EveryKindHasItsFixedForm) {
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  // The last row uses two different sizes, 2000 and 1200, so swapped arguments would show in the
  // text.
  const Case cases[] = {
      {"invalid key", Error::invalid_key("OS CSPRNG fill failed"),
       "invalid Ed25519 seed or PKCS#8 DER key: OS CSPRNG fill failed"},
      {"invalid spki", Error::invalid_spki("expected 44 bytes, got 43"),
       "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got 43"},
      {"tls config", Error::tls_config("x"), "TLS configuration error: x"},
      {"endpoint", Error::endpoint("Address already in use"),
       "QUIC I/O or endpoint error: Address already in use"},
      {"connect", Error::connect("y"), "QUIC connect error: y"},
      {"connection", Error::connection("timed out"), "QUIC connection error: timed out"},
      {"missing identity", Error::missing_peer_identity(), "missing verified peer RPK identity"},
      {"datagrams unavailable", Error::datagrams_unavailable(),
       "RFC 9221 datagrams are disabled or unsupported by peer"},
      {"datagram too large", Error::datagram_too_large(2000, 1200),
       "RFC 9221 datagram payload (2000 bytes) exceeds max_datagram_size (1200 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.name;
}

}  // namespace
}  // namespace hq
