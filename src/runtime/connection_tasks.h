// The tasks that establish connections: connect_task for each connection
// the host opens, incoming_connection_task for each attempt an accepting
// endpoint admits. Both continue as the connection's supervisor once it is
// established.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "async/close_signal.h"
#include "identity/peer_id.h"
#include "quic/connection.h"
#include "quic/udp_socket.h"

namespace hq::runtime {

struct RuntimeShared;
struct EndpointEntry;
struct ConnectionEntry;

// The server name used when the host gives none (13 bytes).
inline constexpr std::string_view kDefaultServerName = "halvora.local";

struct ConnectRequest {
  quic::UdpAddress remote;
  std::string server_name;
  // When present, the server must present exactly this PeerId, whatever the
  // endpoint's own policy says.
  std::optional<PeerId> expected_peer;
};

// Runs on the endpoint's strand. `closed` is a subscription to the
// connection's close signal taken when the connection was registered.
asio::awaitable<void> connect_task(std::shared_ptr<RuntimeShared> shared,
                                   std::shared_ptr<ConnectionEntry> entry, ConnectRequest request,
                                   async::CloseSubscription closed);

// Runs on the endpoint's strand with an attempt whose handshake is under
// way. A failed attempt ends silently: nothing is registered or reported.
asio::awaitable<void> incoming_connection_task(std::shared_ptr<RuntimeShared> shared,
                                               std::shared_ptr<EndpointEntry> endpoint,
                                               std::shared_ptr<quic::Connection> attempt);

}  // namespace hq::runtime
