#include "runtime/datagrams.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/first_of.h"
#include "runtime/connection_entry.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"

namespace hq::runtime {

namespace {
// How many ready datagrams the receive task queues before it lets the rest
// of the strand run.
constexpr std::size_t kDatagramsPerTurn = 64;
}  // namespace

Result<DatagramSent> send_datagram(quic::Connection& connection, std::span<const std::uint8_t> payload) {
  const auto max = connection.max_datagram_size();
  if (!max) return Error::datagrams_unavailable();
  if (payload.size() > *max) return Error::datagram_too_large(payload.size(), *max);
  const auto sent = connection.send_datagram(payload);
  switch (sent.kind) {
    case quic::DatagramSendResult::Kind::Queued:
      return DatagramSent{};
    case quic::DatagramSendResult::Kind::Unavailable:
      return Error::datagrams_unavailable();
    case quic::DatagramSendResult::Kind::TooLarge:
      // The maximum shrank since it was read above.
      return Error::datagram_too_large(*max + 1, *max);
    case quic::DatagramSendResult::Kind::ConnectionLost:
      break;
  }
  return Error::connection(sent.connection.text());
}

asio::awaitable<void> datagram_receive_task(std::shared_ptr<RuntimeShared> shared,
                                            std::shared_ptr<ConnectionEntry> entry,
                                            std::shared_ptr<quic::Connection> connection,
                                            async::CloseSubscription closed) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  for (std::size_t taken_at_once = 0;; ++taken_at_once) {
    if (closed.value() || closed.sender_gone()) co_return;
    if (taken_at_once == kDatagramsPerTurn) {
      // The endpoint's other work (its socket, above all) shares the strand.
      taken_at_once = 0;
      co_await asio::post(strand, asio::use_awaitable);
    }
    // A datagram already received is taken without the race below, which
    // would pick it anyway with the signal clear: under load that race per
    // datagram cost more than the rest of the path.
    std::optional<Payload> ready = connection->try_read_datagram();
    if (!ready) {
      taken_at_once = 0;
      auto next =
          co_await async::first_of(async::BranchOrder::Random, closed.changed(), connection->read_datagram());
      if (next.index() == 0) continue;
      auto& received = std::get<1>(next);
      // Lost or closed: the supervisor reports the end.
      if (!received) co_return;
      ready = std::move(received.value());
    }
    Payload payload = std::move(*ready);
    const halvora_quic_event event = datagram_event(entry->endpoint, entry->handle, payload.size());
    BoundedEventTarget target{entry->close_marks(), entry->close_signal.subscribe(), std::nullopt};
    if (!co_await push_event_bounded(shared, std::move(target), std::nullopt, event, std::move(payload)))
      co_return;
  }
}

}  // namespace hq::runtime
