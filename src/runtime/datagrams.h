// RFC 9221 datagrams of an established connection: the size-checked,
// non-waiting send, and the task that turns received datagrams into bounded
// HALVORA_QUIC_EVENT_DATAGRAM events.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "async/close_signal.h"
#include "base/error.h"
#include "identity/result.h"
#include "quic/connection.h"

namespace hq::runtime {

struct RuntimeShared;
struct ConnectionEntry;

struct DatagramSent {};

// Hands one datagram to the connection without waiting (the oldest queued
// datagrams make room when the send buffer is full). Errors:
// DatagramsUnavailable, DatagramTooLarge against the maximum current at the
// send, Connection when the connection is lost.
Result<DatagramSent> send_datagram(quic::Connection& connection, std::span<const std::uint8_t> payload);

// Started by the connection supervisor on the connection's strand; ends
// when `closed` is set or loses its sender, when the connection can no
// longer be read, or when an event can not be queued.
asio::awaitable<void> datagram_receive_task(std::shared_ptr<RuntimeShared> shared,
                                            std::shared_ptr<ConnectionEntry> entry,
                                            std::shared_ptr<quic::Connection> connection,
                                            async::CloseSubscription closed);

}  // namespace hq::runtime
