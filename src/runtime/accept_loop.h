// The task of an accepting endpoint that admits incoming connection
// attempts, one incoming_connection_task each, until the endpoint closes.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "async/close_signal.h"

namespace hq::runtime {

struct RuntimeShared;
struct EndpointEntry;

// Runs on the endpoint's strand; `closed` is a subscription to the
// endpoint's close signal.
asio::awaitable<void> accept_loop(std::shared_ptr<RuntimeShared> shared, std::shared_ptr<EndpointEntry> entry,
                                  async::CloseSubscription closed);

}  // namespace hq::runtime
