// The two loops that take the streams a peer opens on an established
// connection, one per direction. The connection supervisor starts both on
// the connection's strand and waits for them to end; they end once the
// connection's close signal is set (or its sender is gone).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

namespace hq::ffi {

struct RuntimeShared;
struct ConnectionEntry;

asio::awaitable<void> accept_bidi_loop(std::shared_ptr<RuntimeShared> shared,
                                       std::shared_ptr<ConnectionEntry> entry);
asio::awaitable<void> accept_uni_loop(std::shared_ptr<RuntimeShared> shared,
                                      std::shared_ptr<ConnectionEntry> entry);

}  // namespace hq::ffi
