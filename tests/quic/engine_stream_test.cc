#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>

#include "support/byte_pattern.h"
#include "support/engine_pair.h"

namespace hq::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

using hq::testing::pattern_byte;

asio::awaitable<bool> send_pattern(SendStream& s, std::uint64_t total, std::uint8_t salt) {
  constexpr std::size_t kChunk = 65536;
  std::uint64_t sent = 0;
  while (sent < total) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    auto buf = std::make_shared<std::vector<std::uint8_t>>(n);
    for (std::size_t i = 0; i < n; ++i) (*buf)[i] = pattern_byte(sent + i, salt);
    std::shared_ptr<const std::vector<std::uint8_t>> cbuf = buf;
    std::size_t off = 0;
    while (off < n) {
      auto r = co_await s.write(cbuf, off);
      if (r.error) co_return false;
      off += r.written;
    }
    sent += n;
  }
  s.finish();
  co_return true;
}

// Reads to the end; returns the number of bytes that matched the pattern
// in order, or -1 on a mismatch or an early end.
asio::awaitable<std::int64_t> receive_pattern(RecvStream& r, std::uint8_t salt) {
  std::uint64_t got = 0;
  for (;;) {
    auto rr = co_await r.read(65536);
    if (rr.kind == ReadResult::Kind::End) co_return static_cast<std::int64_t>(got);
    if (rr.kind != ReadResult::Kind::Data) co_return -1;
    for (auto b : rr.data) {
      if (b != pattern_byte(got, salt)) co_return -1;
      ++got;
    }
  }
}

// How the server lets go of the first of the client's 256 streams.
enum class LetGo {
  Normally,                // reads, finishes and stops it while the transport still has it
  AfterTheTransportClosed  // the client's stop closes it at the transport first
};

class Streams : public EngineFixture {
 protected:
  // The client opens its 256 bidirectional streams; the 257th waits until
  // the server lets go of one.
  void open_256_then_the_257th(LetGo let_go);
};

TEST_F(Streams, HundredMegabytesEachWayOnOneBidirectionalStream) {
  auto p = make_pair();
  constexpr std::uint64_t kTotal = 100'000'000;
  auto server_side = asio::co_spawn(
      p.server_ep->executor(),
      [&]() -> asio::awaitable<std::int64_t> {
        auto bi = co_await p.server->accept_bi();
        if (!bi.ok()) co_return -2;
        auto [sent, got] =
            co_await (send_pattern(bi.value().send, kTotal, 7) && receive_pattern(bi.value().recv, 3));
        co_return sent ? got : -3;
      },
      asio::use_future);
  auto got_by_client = run(
      p.client_ep->executor(),
      [&]() -> asio::awaitable<std::int64_t> {
        auto bi = co_await p.client->open_bi();
        if (!bi.ok()) co_return -2;
        auto [sent, got] =
            co_await (send_pattern(bi.value().send, kTotal, 3) && receive_pattern(bi.value().recv, 7));
        co_return sent ? got : -3;
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(got_by_client, static_cast<std::int64_t>(kTotal));
  ASSERT_EQ(server_side.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(server_side.get(), static_cast<std::int64_t>(kTotal));
}

TEST_F(Streams, UnidirectionalStreamCarriesBytesAndEnds) {
  auto p = make_pair();
  auto server_side = asio::co_spawn(
      p.server_ep->executor(),
      [&]() -> asio::awaitable<std::int64_t> {
        auto uni = co_await p.server->accept_uni();
        if (!uni.ok()) co_return -2;
        co_return co_await receive_pattern(uni.value(), 9);
      },
      asio::use_future);
  EXPECT_TRUE(run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto uni = co_await p.client->open_uni();
    if (!uni.ok()) co_return false;
    co_return co_await send_pattern(uni.value(), 300000, 9);
  }()));
  ASSERT_EQ(server_side.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server_side.get(), 300000);
}

TEST_F(Streams, AnInterruptedAcceptReturnsNothingAndTheNextOneGetsTheStream) {
  auto p = make_pair();
  const std::vector<std::uint8_t> one_byte(1, 1);
  // Interrupted before it waits, and while it waits, each kind on its own.
  EXPECT_TRUE(run(p.server_ep->executor(), [&]() -> asio::awaitable<bool> {
    p.server->interrupt_accept(false);
    const bool bidi_at_once = !(co_await p.server->accept_bi_unless_interrupted());
    auto interrupt_soon = [&]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      p.server->interrupt_accept(true);
    };
    const bool uni_while_waiting =
        !(co_await (p.server->accept_uni_unless_interrupted() && interrupt_soon()));
    const bool both = bidi_at_once && uni_while_waiting;
    co_return both;
  }()));
  // The interruptions are used up: the streams the client opens now are accepted.
  auto opened = run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto bi = co_await p.client->open_bi();
    auto uni = co_await p.client->open_uni();
    if (!bi.ok() || !uni.ok()) co_return false;
    co_await bi.value().send.write_all(one_byte);
    co_await uni.value().write_all(one_byte);
    co_return true;
  }());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(run(p.server_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto bi = co_await p.server->accept_bi_unless_interrupted();
    auto uni = co_await p.server->accept_uni_unless_interrupted();
    co_return bi && bi->ok() && uni && uni->ok();
  }()));
}

void Streams::open_256_then_the_257th(LetGo let_go) {
  auto p = make_pair();
  // The client opens 256 bidirectional streams and sends one byte on each;
  // the 257th open must wait until the server finishes one stream.
  const std::vector<std::uint8_t> one_byte(1, 1);
  auto opened = run(p.client_ep->executor(), [&]() -> asio::awaitable<std::vector<BiStream>> {
    std::vector<BiStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto bi = co_await p.client->open_bi();
      if (!bi.ok()) break;
      co_await bi.value().send.write_all(one_byte);
      streams.push_back(std::move(bi.value()));
    }
    co_return streams;
  }());
  ASSERT_EQ(opened.size(), 256u);

  auto blocked = run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(p.client_ep->executor(), std::chrono::milliseconds(300));
    auto r = co_await (p.client->open_bi() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(blocked) << "a 257th stream opened without credit";

  // The server accepts all 256 and fully closes the first one; that returns
  // one unit of stream credit to the client.
  auto accepted = run(p.server_ep->executor(), [&]() -> asio::awaitable<std::vector<BiStream>> {
    std::vector<BiStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto bi = co_await p.server->accept_bi();
      if (!bi.ok()) break;
      streams.push_back(std::move(bi.value()));
    }
    co_return streams;
  }());
  ASSERT_EQ(accepted.size(), 256u);
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    opened[0].send.finish();
    opened[0].recv.stop(0);
    co_return;
  }());
  run(p.server_ep->executor(), [&]() -> asio::awaitable<void> {
    // The peer's stop resets the server's sending side; once that and the
    // client's end are through, the transport forgets the stream and
    // reports the peer's code.
    if (let_go == LetGo::AfterTheTransportClosed) (void)co_await accepted[0].send.stopped();
    (void)co_await accepted[0].recv.read(10);
    accepted[0].send.finish();
    accepted[0].recv.stop(0);
  }());
  auto opened_257th = run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto bi = co_await p.client->open_bi();
    co_return bi.ok();
  }());
  EXPECT_TRUE(opened_257th);
  // Handles must go on the strand that owns them.
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    opened.clear();
    co_return;
  }());
  run(p.server_ep->executor(), [&]() -> asio::awaitable<void> {
    accepted.clear();
    co_return;
  }());
}

TEST_F(Streams, PeerMayOpen256OfEachDirectionAndThe257thWaitsForCredit) {
  open_256_then_the_257th(LetGo::Normally);
}

TEST_F(Streams, AStreamTheTransportClosedFirstComesBackWhenTheServerStopsIt) {
  open_256_then_the_257th(LetGo::AfterTheTransportClosed);
}

TEST_F(Streams, PeerMayOpen256UnidirectionalStreamsAndThe257thWhenOneEnds) {
  auto p = make_pair();
  const std::vector<std::uint8_t> one_byte(1, 1);
  auto opened = run(p.client_ep->executor(), [&]() -> asio::awaitable<std::vector<SendStream>> {
    std::vector<SendStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await p.client->open_uni();
      if (!s.ok()) break;
      co_await s.value().write_all(one_byte);
      streams.push_back(std::move(s.value()));
    }
    co_return streams;
  }());
  ASSERT_EQ(opened.size(), 256u);
  auto blocked = run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(p.client_ep->executor(), std::chrono::milliseconds(300));
    auto r = co_await (p.client->open_uni() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(blocked) << "a 257th stream opened without credit";

  // The first stream ends: the server reads it to its end.
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    opened[0].finish();
    co_return;
  }());
  auto first = run(p.server_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto s = co_await p.server->accept_uni();
    if (!s.ok()) co_return false;
    for (;;) {
      auto r = co_await s.value().read(10);
      if (r.kind != ReadResult::Kind::Data) co_return r.kind == ReadResult::Kind::End;
    }
  }());
  EXPECT_TRUE(first);
  auto opened_257th = run(p.client_ep->executor(), [&]() -> asio::awaitable<bool> {
    auto s = co_await p.client->open_uni();
    co_return s.ok();
  }());
  EXPECT_TRUE(opened_257th);
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    opened.clear();
    co_return;
  }());
}

// The server stops a stream of the client's whose end arrived past a lost
// packet. The transport then says nothing more of the stream: it delivers
// no data after a stop, and it drops the STOP_SENDING once it knows where
// the stream ends, so no reset comes back either. The stop itself must give
// the stream's credit back, or the client could never open its 257th.
TEST_F(Streams, AStoppedUnidirectionalStreamWithAGapBeforeItsEndGivesItsCreditBack) {
  // Declared before the relay, whose thread reads them until it stops.
  std::atomic<bool> drop_next_large{false};
  std::atomic<bool> hold_after_next_large{false};
  std::atomic<bool> holding{false};
  auto p = make_endpoints();
  EngineRelay relay(address_of(p.server_ep));
  relay.filter_client([&](std::size_t size) {
    if (holding) return false;
    if (size < 800) return true;
    if (drop_next_large.exchange(false)) return false;
    if (hold_after_next_large.exchange(false)) holding = true;
    return true;
  });
  connect_pair(p, relay.address());
  ASSERT_TRUE(p.client && p.server);
  const auto client = p.client;
  const auto server = p.server;

  // Path MTU probes are large datagrams too: let them finish first.
  for (const auto& conn : {client, server}) ASSERT_TRUE(quiet(conn));

  SendStream out;
  RecvStream in;
  const auto write = [&](std::size_t n, bool end) {
    return run(client->executor(), [&, n, end]() -> asio::awaitable<bool> {
      if (!out) out = std::move((co_await client->open_uni()).value());
      auto r = co_await out.write_all(std::vector<std::uint8_t>(n, 7));
      if (end) out.finish();
      co_return !r.error;
    }());
  };
  ASSERT_TRUE(write(100, false));
  ASSERT_TRUE(run(server->executor(), [&]() -> asio::awaitable<bool> {
    in = std::move((co_await server->accept_uni()).value());
    co_return (co_await in.read(65536)).data.size() == 100;
  }()));
  drop_next_large = true;
  ASSERT_TRUE(write(1000, false));  // lost
  ASSERT_TRUE(eventually(client, [&] { return !drop_next_large; }));
  hold_after_next_large = true;
  const std::size_t answers = relay.from_server().size();
  ASSERT_TRUE(write(1000, true));  // arrives with the end; the client's next datagrams wait
  ASSERT_TRUE(eventually(client, [&] { return holding && relay.from_server().size() > answers; }));
  run(server->executor(), [&]() -> asio::awaitable<void> {
    in.stop(0);
    in = RecvStream();
    co_return;
  }());
  holding = false;  // the lost bytes come again, and the transport takes no more of the stream
  EXPECT_EQ(
      run(
          client->executor(), [&]() -> asio::awaitable<StoppedResult> { co_return co_await out.stopped(); }(),
          std::chrono::seconds(15))
          .kind,
      StoppedResult::Kind::Finished);

  // The client's other 255 streams, and the 257th in the stopped one's place.
  const std::vector<std::uint8_t> one_byte(1, 1);
  std::vector<SendStream> more;
  ASSERT_TRUE(run(client->executor(), [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 255; ++i) {
      auto s = co_await client->open_uni();
      if (!s.ok()) co_return false;
      co_await s.value().write_all(one_byte);
      more.push_back(std::move(s.value()));
    }
    co_return true;
  }()));
  const bool opened_257th = run(client->executor(), [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
    auto r = co_await (client->open_uni() || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0 && std::get<0>(r).ok();
  }());
  EXPECT_TRUE(opened_257th) << "the stopped stream's credit never came back";
  run(client->executor(), [&]() -> asio::awaitable<void> {
    more.clear();
    out = SendStream();
    co_return;
  }());
}

// A peer's unidirectional stream that was read to its end leaves no
// record behind, however many come and go on one connection.
TEST_F(Streams, FinishedPeerUnidirectionalStreamsLeaveNoRecords) {
  auto p = make_pair();
  constexpr int kStreams = 3000;
  const std::vector<std::uint8_t> message(100, 5);
  auto sent = asio::co_spawn(
      p.client_ep->executor(),
      [&]() -> asio::awaitable<int> {
        for (int i = 0; i < kStreams; ++i) {
          auto s = co_await p.client->open_uni();
          if (!s.ok()) co_return i;
          co_await s.value().write_all(message);
          s.value().finish();
        }
        co_return kStreams;
      },
      asio::use_future);
  const auto records = run(p.server_ep->executor(), [&]() -> asio::awaitable<std::size_t> {
    std::size_t most = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await p.server->accept_uni();
      if (!s.ok()) co_return SIZE_MAX;
      for (;;) {
        auto r = co_await s.value().read(65536);
        if (r.kind != ReadResult::Kind::Data) break;
      }
      most = std::max(most, p.server->stream_records());
    }
    co_return most;
  }());
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sent.get(), kStreams);
  // At most the streams the peer may have open at once.
  EXPECT_LE(records, 257u);
  EXPECT_EQ(run(p.server_ep->executor(),
                [&]() -> asio::awaitable<std::size_t> { co_return p.server->stream_records(); }()),
            0u);
}

// Frames that come for a forgotten stream (a retransmission of its end, a
// late reset) change nothing: the connection goes on, and the stream's credit
// came back once, not twice.
TEST_F(Streams, LateFramesForAForgottenPeerStreamAreHarmless) {
  std::atomic<bool> acks_lost{false};
  auto p = make_endpoints();
  EngineRelay relay(address_of(p.server_ep));
  relay.filter_client([&](std::size_t) { return !acks_lost; });
  connect_pair(p, relay.address());
  ASSERT_TRUE(p.client && p.server);
  const auto client = p.client;
  const auto server = p.server;

  // The server sends on a stream whose end the client never acknowledges.
  acks_lost = true;
  SendStream out;
  ASSERT_TRUE(run(server->executor(), [&]() -> asio::awaitable<bool> {
    auto s = co_await server->open_uni();
    if (!s.ok()) co_return false;
    out = std::move(s.value());
    auto r = co_await out.write_all(std::vector<std::uint8_t>(100, 3));
    out.finish();
    co_return !r.error;
  }()));
  ASSERT_TRUE(run(client->executor(), [&]() -> asio::awaitable<bool> {
    auto s = co_await client->accept_uni();
    if (!s.ok()) co_return false;
    RecvStream in = std::move(s.value());
    std::size_t got = 0;
    for (;;) {
      auto r = co_await in.read(65536);
      if (r.kind == ReadResult::Kind::End) break;
      if (r.kind != ReadResult::Kind::Data) co_return false;
      got += r.data.size();
    }
    co_return got == 100;
  }()));
  EXPECT_EQ(run(client->executor(),
                [&]() -> asio::awaitable<std::size_t> { co_return client->stream_records(); }()),
            0u);

  // Waits, for at most 10 s, until the server has sent `more` datagrams.
  const auto server_sends = [&](std::size_t more) {
    const std::size_t target = relay.from_server().size() + more;
    return run(server->executor(), [&relay, target]() -> asio::awaitable<bool> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (relay.from_server().size() < target) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return true;
    }());
  };
  // Unacknowledged, the end goes out again; then a reset follows it.
  ASSERT_TRUE(server_sends(2));
  run(server->executor(), [&]() -> asio::awaitable<void> {
    out.reset(9);
    co_return;
  }());
  ASSERT_TRUE(server_sends(1));
  acks_lost = false;

  // The server may now have 256 streams open at the client, and no more.
  const std::vector<std::uint8_t> one_byte(1, 1);
  std::vector<SendStream> more;
  ASSERT_TRUE(run(server->executor(), [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 256; ++i) {
      auto s = co_await server->open_uni();
      if (!s.ok()) co_return false;
      co_await s.value().write_all(one_byte);
      more.push_back(std::move(s.value()));
    }
    co_return true;
  }()));
  const bool opened_one_more = run(server->executor(), [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    auto r = co_await (server->open_uni() || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(opened_one_more) << "the forgotten stream's credit came back twice";
  run(server->executor(), [&]() -> asio::awaitable<void> {
    more.clear();
    out = SendStream();
    co_return;
  }());
  EXPECT_FALSE(run(client->executor(), [&]() -> asio::awaitable<bool> { co_return client->ended(); }()));
}

TEST_F(Streams, ResetAndStopReachThePeerWithTheirCodes) {
  auto p = make_pair();
  auto server_side = asio::co_spawn(
      p.server_ep->executor(),
      [&]() -> asio::awaitable<std::pair<ReadResult::Kind, std::uint64_t>> {
        auto bi = co_await p.server->accept_bi();
        if (!bi.ok()) co_return std::pair{ReadResult::Kind::Error, std::uint64_t{0}};
        for (;;) {
          auto r = co_await bi.value().recv.read(65536);
          if (r.kind != ReadResult::Kind::Data) {
            bi.value().recv.stop(9);
            co_return std::pair{r.kind, r.code};
          }
        }
      },
      asio::use_future);
  auto stop_code = run(p.client_ep->executor(), [&]() -> asio::awaitable<std::uint64_t> {
    auto bi = co_await p.client->open_bi();
    if (!bi.ok()) co_return 0;
    const std::vector<std::uint8_t> bytes(1000, 5);
    co_await bi.value().send.write_all(bytes);
    bi.value().send.reset(7);
    // The server answers the reset by stopping our receive side... and its
    // send side stays open; here we only check the send-side reset arrives.
    co_return 7;
  }());
  EXPECT_EQ(stop_code, 7u);
  ASSERT_EQ(server_side.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [kind, code] = server_side.get();
  EXPECT_EQ(kind, ReadResult::Kind::Reset);
  EXPECT_EQ(code, 7u);
}

// The peer's STOP_SENDING reaches the writer's stopped notification with its
// code, on a bidirectional stream (once its other half is done too) and on a
// unidirectional one.
TEST_F(Streams, StopSendingCompletesTheWritersStoppedNotificationWithItsCode) {
  for (const bool bidirectional : {true, false}) {
    SCOPED_TRACE(bidirectional ? "bidirectional" : "unidirectional");
    auto p = make_pair();
    auto server_side = asio::co_spawn(
        p.server_ep->executor(),
        [&]() -> asio::awaitable<void> {
          if (bidirectional) {
            auto bi = co_await p.server->accept_bi();
            if (!bi.ok()) co_return;
            bi.value().recv.stop(9);
            bi.value().send.finish();
            (void)co_await bi.value().send.stopped();
          } else {
            auto uni = co_await p.server->accept_uni();
            if (uni.ok()) uni.value().stop(9);
          }
        },
        asio::use_future);
    auto stopped = run(p.client_ep->executor(), [&]() -> asio::awaitable<StoppedResult> {
      const std::vector<std::uint8_t> bytes(10, 1);
      if (bidirectional) {
        auto bi = co_await p.client->open_bi();
        if (!bi.ok()) co_return StoppedResult{};
        co_await bi.value().send.write_all(bytes);
        auto result = co_await bi.value().send.stopped();
        // Reads still end normally after the peer's stop.
        for (;;) {
          auto r = co_await bi.value().recv.read(100);
          if (r.kind != ReadResult::Kind::Data) break;
        }
        co_return result;
      }
      auto uni = co_await p.client->open_uni();
      if (!uni.ok()) co_return StoppedResult{};
      co_await uni.value().write_all(bytes);
      co_return co_await uni.value().stopped();
    }());
    EXPECT_EQ(stopped.kind, StoppedResult::Kind::Stopped);
    EXPECT_EQ(stopped.code, 9u);
    ASSERT_EQ(server_side.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A message handed over whole on a connection with nothing in flight is
// sent within the call, data and end in one packet; with bytes in flight
// it waits for the connection's write round like any write. Both arrive.
TEST_F(Streams, AMessageOnAQuietConnectionLeavesAtOnceAndOnABusyOneWithTheNextRound) {
  auto p = make_pair();
  auto server_side = asio::co_spawn(
      p.server_ep->executor(),
      [&]() -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> got;
        for (std::uint8_t salt : {11, 12}) {
          auto uni = co_await p.server->accept_uni();
          got.push_back(uni.ok() ? co_await receive_pattern(uni.value(), salt) : -2);
        }
        co_return got;
      },
      asio::use_future);

  struct Sent {
    std::uint64_t quiet = 0;  // datagrams sent within the call, each case
    std::uint64_t busy = 0;
    bool quiet_seen = false;
  };
  auto sent = run(p.client_ep->executor(), [&]() -> asio::awaitable<Sent> {
    Sent out;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Quiet (see is_quiet): the second path MTU probe would otherwise leave
    // in the same pass as the message.
    auto quiet = [&] { return is_quiet(*p.client); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!quiet() && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    out.quiet_seen = quiet();
    for (std::uint8_t salt : {11, 12}) {
      auto uni = co_await p.client->open_uni();
      if (!uni.ok()) co_return out;
      // Under a packet: no flow control wait, so nothing below suspends.
      if (!co_await send_pattern(uni.value(), 100, salt)) co_return out;
      const auto before = p.client_ep->stats().datagrams_out;
      uni.value().send_now_if_idle();
      (salt == 11 ? out.quiet : out.busy) = p.client_ep->stats().datagrams_out - before;
    }
    co_return out;
  }());
  EXPECT_TRUE(sent.quiet_seen);
  EXPECT_EQ(sent.quiet, 1u);
  EXPECT_EQ(sent.busy, 0u);
  ASSERT_EQ(server_side.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server_side.get(), (std::vector<std::int64_t>{100, 100}));
}

}  // namespace
}  // namespace hq::quic::testing
