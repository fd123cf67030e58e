// Streams the peer opens: the two loops that accept them on an established
// connection, one per direction, and their registration. The connection
// supervisor starts both loops on the connection's strand and waits for them
// to end; they end once the connection's close signal is set (or its sender
// is gone), or when the transport reports the connection closing.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "quic/stream.h"

namespace hq::runtime {

struct RuntimeShared;
struct ConnectionEntry;

asio::awaitable<void> accept_bidi_loop(std::shared_ptr<RuntimeShared> shared,
                                       std::shared_ptr<ConnectionEntry> entry);
asio::awaitable<void> accept_uni_loop(std::shared_ptr<RuntimeShared> shared,
                                      std::shared_ptr<ConnectionEntry> entry);

// Registers a stream the peer opened (send empty for a unidirectional one),
// queues HALVORA_QUIC_EVENT_STREAM_OPENED and starts its stream_task. A
// connection that is closed or closing registers nothing and the halves
// are released. Runs on the connection's strand.
void register_incoming_stream(const std::shared_ptr<RuntimeShared>& shared,
                              const std::shared_ptr<ConnectionEntry>& connection, quic::SendStream send,
                              quic::RecvStream recv, bool unidirectional);

}  // namespace hq::runtime
