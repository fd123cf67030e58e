// One netcat-like session: an established connection and one
// bidirectional stream, stdin to the stream, the stream to stdout.
//
// Ending cleanly needs care, because closing a QUIC connection drops what
// is still in flight. The listening side holds back its end-of-stream until
// it has read the peer's; so when the connecting side reads the listener's
// end-of-stream, both directions are delivered, and it closes the
// connection with code 0. Each side then exits with status 0; any other
// ending (reset stream, lost or closed connection) prints the reason and
// exits non-zero.
#pragma once

#include <cstdint>
#include <string>

#include "runtime.h"

namespace hq_tool {

enum class PipeRole { kConnecting, kListening };

// The connecting side's first byte on the stream, sent as soon as it is
// open: a listener learns of the stream only from its first bytes, so
// without it a connector with nothing to say yet (a terminal, a quiet pipe)
// would never get the listener's. The listener drops it.
inline constexpr std::uint8_t kStreamOpening = 'h';

struct PipeConnection {
  std::uint64_t connection = 0;
  std::uint64_t stream = 0;  // 0 for a listener until the peer opens one
  std::string peer_name;     // for messages: "peer <id>"
  // Added to the reason when the peer closes with the TLS alert
  // bad_certificate: a listener refuses the connector's key only after the
  // connector's side of the handshake has completed.
  std::string refused_key_note;
};

// Runs the session to its end; returns the exit status (0 clean end) after
// printing one line on stderr for a failure. The connection is closed (or
// gone) when it returns. Other peers accepted meanwhile are turned away.
int run_pipe_session(const Runtime& runtime, EventPump& events, PipeRole role, PipeConnection peer);

// SIGINT and SIGTERM end a session by closing its connection with the reason
// "interrupted", so the peer learns why. True once such a signal came.
void catch_interrupts();
bool interrupted();

}  // namespace hq_tool
