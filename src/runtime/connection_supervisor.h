// The supervisor of an established connection: the task that established
// it continues here, starts the three receive tasks, waits until the
// connection is closed by this side or ends in the transport, stops the
// receive tasks and tears the connection down with the close's code and
// reason.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

namespace hq::runtime {

struct RuntimeShared;
struct ConnectionEntry;
struct EstablishedConnection;

// Runs on the connection's strand; returns once the connection is torn
// down.
asio::awaitable<void> connection_supervisor(std::shared_ptr<RuntimeShared> shared,
                                            std::shared_ptr<ConnectionEntry> entry,
                                            EstablishedConnection established);

}  // namespace hq::runtime
