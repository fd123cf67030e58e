// Until streams are registered, the accept loops only keep the supervisor's
// shape: they wait for the connection to close and register nothing.
#include "ffi/stream_accept.h"

#include "ffi/connection_entry.h"
#include "ffi/runtime_shared.h"

namespace hq::ffi {

namespace {

asio::awaitable<void> wait_for_close(std::shared_ptr<ConnectionEntry> entry) {
  const auto closed = entry->close_signal.subscribe();
  if (!closed.value()) co_await closed.changed();
}

}  // namespace

asio::awaitable<void> accept_bidi_loop(std::shared_ptr<RuntimeShared>,
                                       std::shared_ptr<ConnectionEntry> entry) {
  co_await wait_for_close(std::move(entry));
}

asio::awaitable<void> accept_uni_loop(std::shared_ptr<RuntimeShared>,
                                      std::shared_ptr<ConnectionEntry> entry) {
  co_await wait_for_close(std::move(entry));
}

}  // namespace hq::ffi
