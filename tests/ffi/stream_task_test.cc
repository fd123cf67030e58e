// The stream data task over a real engine pair on loopback, reporting into a
// runtime's event queue: received bytes become bounded data events and a FIN
// event, queued requests reach the peer, and the halves' outcomes give the
// stream's close code.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/endpoint.h"
#include "runtime/stream_task.h"
#include "runtime/task_spawn.h"
#include "runtime_fixture.h"
#include "support/byte_pattern.h"
#include "support/engine_endpoints.h"

namespace hq::ffi::test {
namespace {

using hq::testing::pattern;

// Takes the future by value, so the caller gives it up with std::move and can wait only once. On a
// timeout it throws, because ASSERT macros cannot be used in a function that returns a value; the
// exception then ends the test. An exception stored in the future comes out of get() in the same
// way.
template <class T>
T wait_for(std::future<T> future, std::chrono::seconds limit = 20s) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    throw std::runtime_error("timed out");
  }
  return future.get();
}

// Two engine endpoints on the runtime's own executor, connected, and the
// connection-side records a stream task reports against.
class StreamTaskTest : public RuntimeTest {
 protected:
  // The base SetUp has to run first, as both endpoints are built on the io_context of the runtime
  // it opens. The accept is started but not waited for until the client has connected: each
  // handshake needs the other side running, so waiting for the server first would time out.
  void SetUp() override {
    RuntimeTest::SetUp();
    asio::io_context& io = (*shared().executor.lock())->get_executor().context();
    server_ep_ = hq::testing::make_engine_endpoint(io, *hq::testing::identity_of_fill(1), true);
    client_ep_ = hq::testing::make_engine_endpoint(io, *hq::testing::identity_of_fill(2), false);
    auto accepted = asio::co_spawn(
        server_ep_->executor(),
        [ep = server_ep_]() -> asio::awaitable<std::shared_ptr<quic::Connection>> {
          auto connection = co_await ep->accept();
          // A handshake result that tests true is an error. Either failure gives a null
          // connection, which the ASSERT at the end of SetUp reports.
          if (!connection || co_await connection->handshake()) co_return nullptr;
          co_return connection;
        },
        asio::use_future);
    std::error_code ec;
    const auto to = server_ep_->local_address(ec);
    client_ = wait_for(asio::co_spawn(
        client_ep_->executor(),
        [ep = client_ep_, to]() -> asio::awaitable<std::shared_ptr<quic::Connection>> {
          auto outcome = ep->connect(to, "halvora.local");
          if (!outcome.connection || co_await outcome.connection->handshake()) co_return nullptr;
          co_return outcome.connection;
        },
        asio::use_future));
    server_ = wait_for(std::move(accepted));
    ASSERT_TRUE(client_ && server_);
  }

  // The endpoints and connections run on the runtime's io_context, so they are closed and released
  // before the base TearDown closes the runtime under them.
  void TearDown() override {
    server_ep_->close(0, "test over");
    client_ep_->close(0, "test over");
    client_.reset();
    server_.reset();
    server_ep_.reset();
    client_ep_.reset();
    RuntimeTest::TearDown();
  }

  // A registered stream of the server connection with its queue.
  struct Stream {
    std::shared_ptr<StreamEntry> entry;
    // Empty when the stream was made without a queue, and given away when the task starts.
    std::optional<OutgoingQueue::Receiver> receiver;
  };
  // Prepares what the task works on: an entry listed in the streams table under its handle, with
  // the sending end of the queue stored in the entry and the receiving end kept for the task. The
  // ids 1 and 2 are the ones event_of_kind uses. The handle has to be new in this runtime, or the
  // insert fails.
  Stream make_stream(std::uint64_t handle, bool with_queue) {
    Stream stream{std::make_shared<StreamEntry>(), std::nullopt};
    stream.entry->endpoint = 1;
    stream.entry->connection = 2;
    stream.entry->handle = handle;
    if (with_queue) {
      auto [sender, receiver] = OutgoingQueue::create(OUTGOING_QUEUE_CAPACITY);
      *stream.entry->outgoing.lock() = std::move(sender);
      stream.receiver.emplace(std::move(receiver));
    }
    EXPECT_TRUE(insert_entry(shared().streams_table, handle, stream.entry));
    return stream;
  }

  // Accepts the client's next bidirectional stream on the server and runs
  // the stream task on it; the future holds its close code.
  std::future<std::uint64_t> run_on_accepted(Stream stream) {
    // The promise moves into the coroutine. If no stream can be accepted, it is destroyed unset
    // and the future throws broken_promise at once instead of waiting out the limit.
    std::promise<std::uint64_t> code;
    auto result = code.get_future();
    auto shared_ptr = runtime_->shared;
    // A mutex and an atomic cannot be copied, so the view refers to the fixture's own members,
    // which have to outlive the task.
    StreamConnectionView view{streams_lock_, connection_closed_, connection_signal_.subscribe()};
    // The lambda captures nothing and takes everything as parameters. Parameters are moved into
    // the coroutine frame, while captures would stay in the temporary lambda, which is gone at the
    // end of this statement although the coroutine still runs.
    EXPECT_TRUE(spawn_task(
        shared(), server_->executor(),
        [](std::shared_ptr<quic::Connection> connection, std::shared_ptr<RuntimeShared> shared, Stream stream,
           StreamConnectionView view, std::promise<std::uint64_t> code) -> asio::awaitable<void> {
          auto bi = co_await connection->accept_bi();
          if (!bi.ok()) co_return;
          auto reset = stream.entry->reset_signal.subscribe();
          // Made outside the co_await: g++ 12 coroutine bug, see docs/compiler-notes.md.
          auto driving =
              drive_stream(StreamTaskInputs{std::move(bi.value().recv), std::move(bi.value().send), shared,
                                            stream.entry, reset, std::move(stream.receiver)},
                           view);
          // The code is published only after drive_stream has finished, so whatever the task does
          // before it returns can be checked without polling once the future is ready.
          code.set_value(co_await std::move(driving));
        }(server_, shared_ptr, std::move(stream), view, std::move(code))));
    return result;
  }

  // The client's side: writes `bytes`, optionally finishes or resets, then
  // reads everything the server sends until the end or a reset.
  struct PeerRead {
    std::vector<std::uint8_t> bytes;
    // Starts as Error, so a stream that could not be opened is not taken for one that ended well.
    // Afterwards it holds the kind of the read that stopped the loop.
    quic::ReadResult::Kind last = quic::ReadResult::Kind::Error;
    std::uint64_t code = 0;
  };
  // Reset7 waits for reset_peer_ first: a stream reset before its first
  // bytes went out never reaches the peer's accept.
  enum class PeerEnd { Finish, Reset7, KeepOpen };
  // Runs beside the test body, because the future becomes ready only when the server has ended its
  // sending half. Waiting for it before telling the stream task to finish or reset would time out.
  std::future<PeerRead> client_exchange(std::vector<std::uint8_t> bytes, PeerEnd end) {
    return asio::co_spawn(
        client_->executor(),
        [](std::shared_ptr<quic::Connection> connection, std::vector<std::uint8_t> bytes, PeerEnd end,
           async::CloseSubscription reset_now) -> asio::awaitable<PeerRead> {
          PeerRead result;
          auto bi = co_await connection->open_bi();
          if (!bi.ok()) co_return result;
          co_await bi.value().send.write_all(bytes);
          if (end == PeerEnd::Finish) bi.value().send.finish();
          if (end == PeerEnd::Reset7) {
            // The subscription was made when client_exchange was called, before the test could set
            // reset_peer_, so the signal cannot be missed.
            co_await reset_now.changed();
            // Resets only the client's sending half. The other half is still read below, which is
            // how a test sees the server's reaction.
            bi.value().send.reset(7);
          }
          for (;;) {
            auto read = co_await bi.value().recv.read(65536);
            // Kind and code are stored before the check, so the read that ends the loop leaves its
            // own values in the result.
            result.last = read.kind;
            result.code = read.code;
            if (read.kind != quic::ReadResult::Kind::Data) co_return result;
            result.bytes.insert(result.bytes.end(), read.data.begin(), read.data.end());
          }
        }(client_, std::move(bytes), end, reset_peer_.subscribe()),
        asio::use_future);
  }

  // Takes the stream's data events until its FIN event.
  std::vector<std::uint8_t> take_data_until_fin(std::uint64_t handle) {
    std::vector<std::uint8_t> received;
    // With a buffer of exactly READ_CHUNK_SIZE, a too-small result can only mean that an event
    // broke the chunk limit.
    std::vector<std::uint8_t> buffer(READ_CHUNK_SIZE);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      halvora_quic_event event{};
      std::uint32_t length = 0;
      // Waits at most 100 ms at a time, so the loop gets back to its 20 s deadline even when no
      // event ever comes.
      const auto result = halvora_quic_next_event(runtime_, 100, &event, buffer.data(),
                                                  static_cast<std::int32_t>(buffer.size()), &length);
      EXPECT_NE(result, HALVORA_QUIC_BUFFER_TOO_SMALL) << "an event longer than READ_CHUNK_SIZE";
      if (result != HALVORA_QUIC_EVENT_READY) continue;
      EXPECT_EQ(event.kind, HALVORA_QUIC_EVENT_STREAM_DATA);
      EXPECT_EQ(event.stream, handle);
      // The FIN comes as an event of its own without bytes. Data events before it have to carry at
      // least one, so an empty event can never be mistaken for the end.
      if (event.flags == HALVORA_QUIC_EVENT_FLAG_FIN) {
        EXPECT_EQ(length, 0u);
        return received;
      }
      EXPECT_GE(length, 1u);
      received.insert(received.end(), buffer.begin(), buffer.begin() + length);
    }
    ADD_FAILURE() << "no FIN event";
    // Returns what had arrived by the deadline, so the caller's comparison still shows how far the
    // stream got.
    return received;
  }

  std::shared_ptr<quic::Endpoint> server_ep_;
  std::shared_ptr<quic::Endpoint> client_ep_;
  std::shared_ptr<quic::Connection> server_;
  std::shared_ptr<quic::Connection> client_;
  std::mutex streams_lock_;
  // No test here writes this flag or sets connection_signal_, so the stream ends are caused by the
  // stream itself and not by its connection.
  std::atomic<bool> connection_closed_{false};
  async::CloseSignal connection_signal_;
  // Holds back the reset of PeerEnd::Reset7 until the test has seen the server take the stream.
  async::CloseSignal reset_peer_;
};

TEST_F(StreamTaskTest, ReceivedBytesArriveInBoundedChunksThenFinAndAGracefulCloseEndsWithZero) {
  auto stream = make_stream(9, true);
  // Keeps a reference to the entry, because stream is moved into the task and the test still has
  // to reach the signals and the queue.
  auto entry = stream.entry;
  auto code = run_on_accepted(std::move(stream));
  const auto sent = pattern(100'000, 3);
  auto peer = client_exchange(sent, PeerEnd::Finish);
  EXPECT_EQ(take_data_until_fin(9), sent);

  // Two queued requests, then the host's graceful close.
  {
    // This is a copy of the sender. The braces end it before drop_outgoing_sender, so that the
    // drop removes the last one.
    auto sender = **entry->outgoing.lock();
    // At 70,000 bytes the request is longer than the client's 65,536-byte reads, so it takes at
    // least two of them and the pieces have to be joined in order.
    ASSERT_EQ(sender.try_push(SendRequest{pattern(70'000, 5), false}), async::PushResult::Pushed);
    ASSERT_EQ(sender.try_push(SendRequest{{1, 2, 3}, false}), async::PushResult::Pushed);
  }
  // Dropping the sender stops further requests, while the two already queued still have to go out
  // before the half is finished; the expected bytes below prove it.
  drop_outgoing_sender(*entry);
  entry->finish_signal.set();

  EXPECT_EQ(wait_for(std::move(code)), 0u);
  const PeerRead read = wait_for(std::move(peer));
  auto expected = pattern(70'000, 5);
  expected.insert(expected.end(), {1, 2, 3});
  EXPECT_EQ(read.last, quic::ReadResult::Kind::End);
  EXPECT_EQ(read.bytes, expected);
}

TEST_F(StreamTaskTest, PeerResetEndsTheStreamWithThePeersCodeAndUnregistersIt) {
  auto stream = make_stream(9, true);
  auto entry = stream.entry;
  auto code = run_on_accepted(std::move(stream));
  auto peer = client_exchange({1}, PeerEnd::Reset7);
  // Once the server has the stream, the client resets its side.
  ASSERT_TRUE(eventually([&] { return shared().events.bounded_count() == 1; }));
  reset_peer_.set();
  EXPECT_EQ(wait_for(std::move(code)), 7u);
  // Since the code is already there, the task must have taken the stream out of the table and
  // dropped its sender by now. A host call can then neither find the stream nor queue more for it.
  EXPECT_EQ(find_entry(shared().streams_table, 9), nullptr);
  EXPECT_FALSE(entry->outgoing.lock()->has_value());
  // The writer, cut short, abandons its side with the same code.
  const PeerRead read = wait_for(std::move(peer));
  EXPECT_EQ(read.last, quic::ReadResult::Kind::Reset);
  EXPECT_EQ(read.code, 7u);
}

TEST_F(StreamTaskTest, AbortiveCloseResetsAndStopsWithTheResetCode) {
  auto stream = make_stream(9, true);
  auto entry = stream.entry;
  auto code = run_on_accepted(std::move(stream));
  auto peer = client_exchange({42}, PeerEnd::KeepOpen);
  ASSERT_TRUE(eventually([&] { return shared().events.bounded_count() == 1; }));
  // The code is stored before the signal is set, so a task woken by the signal finds 5 and not an
  // older value.
  entry->reset_code = 5;
  entry->reset_signal.set();
  drop_outgoing_sender(*entry);
  // Both halves were cancelled: the task has no code of its own; the
  // teardown that set the signal reports 5.
  EXPECT_EQ(wait_for(std::move(code)), 0u);
  // The client never ended its own side, so the reset with code 5 that it reads comes from the
  // host's abort alone.
  const PeerRead read = wait_for(std::move(peer));
  EXPECT_EQ(read.last, quic::ReadResult::Kind::Reset);
  EXPECT_EQ(read.code, 5u);
}

TEST_F(StreamTaskTest, ReadingPausesWhileTheEventQueueIsFullAndResumesWithoutLoss) {
  // Fills the bounded part of the queue completely, so the stream's first chunk finds no room
  // until the test takes a datagram.
  for (std::uint64_t i = 0; i < BOUNDED_EVENT_LIMIT; ++i) {
    Payload payload(1);
    ASSERT_EQ(admit_bounded_event(shared(), CloseMarks{streams_lock_, connection_closed_, nullptr},
                                  event_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), payload),
              BoundedAdmission::queued);
  }
  auto stream = make_stream(9, true);
  auto entry = stream.entry;
  auto code = run_on_accepted(std::move(stream));
  const auto sent = pattern(3'000'000, 11);
  auto peer = client_exchange(sent, PeerEnd::Finish);

  // The reader can not jump the queue: the datagram events come out
  // first, then the whole stream in order, and the bound always holds.
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(READ_CHUNK_SIZE);
  std::uint64_t datagrams = 0;
  const auto deadline = Clock::now() + 20s;
  bool fin = false;
  while (!fin && Clock::now() < deadline) {
    // Checked on every round, because each event taken frees one place that the paused reader may
    // fill at once.
    EXPECT_LE(shared().events.bounded_count(), BOUNDED_EVENT_LIMIT);
    halvora_quic_event event{};
    if (halvora_quic_next_event(runtime_, 100, &event, buffer.data(),
                                static_cast<std::int32_t>(buffer.size()),
                                nullptr) != HALVORA_QUIC_EVENT_READY)
      continue;
    if (event.kind == HALVORA_QUIC_EVENT_DATAGRAM) {
      ASSERT_TRUE(received.empty()) << "a datagram after stream data";
      ++datagrams;
      continue;
    }
    ASSERT_EQ(event.kind, HALVORA_QUIC_EVENT_STREAM_DATA);
    // The FIN event has a data_len of 0, so the insert below adds nothing for it.
    fin = event.flags == HALVORA_QUIC_EVENT_FLAG_FIN;
    received.insert(received.end(), buffer.begin(), buffer.begin() + event.data_len);
  }
  // Tells a finished stream from a loop that ran into its deadline.
  EXPECT_TRUE(fin);
  EXPECT_EQ(datagrams, BOUNDED_EVENT_LIMIT);
  EXPECT_EQ(received, sent);
  ASSERT_EQ(shared().events.size(), 0u) << "events left after the FIN";
  // The FIN closed only the receiving half. The task gives its code once the sending half has
  // ended too, so that half is told to finish here with nothing queued, and the client reads a
  // plain end.
  entry->finish_signal.set();
  drop_outgoing_sender(*entry);
  EXPECT_EQ(wait_for(std::move(code)), 0u);
  EXPECT_EQ(wait_for(std::move(peer)).last, quic::ReadResult::Kind::End);
}

// The reader's peer abort decides first, then the writer's, then a failure of either half, which
// gives 1; otherwise the code is 0. With aborts of 9 on the writer and 7 on the reader the result
// is 7, while a writer abort of 9 beside a failed reader gives 9.
TEST(CloseCode, FollowsThePeerAbortThenFailureRules) {
  const HalfEnd finished{HalfOutcome::Finished, 0};
  const HalfEnd cancelled{HalfOutcome::Cancelled, 0};
  const HalfEnd failed{HalfOutcome::Failed, 0};
  struct Case {
    const char* name;
    HalfEnd writer;
    HalfEnd reader;
    std::uint64_t code;
  } cases[] = {
      {"both finished", finished, finished, 0},
      {"both cancelled", cancelled, cancelled, 0},
      {"reader peer abort wins over writer's",
       {HalfOutcome::PeerAborted, 9},
       {HalfOutcome::PeerAborted, 7},
       7},
      {"writer peer abort wins over reader failure", {HalfOutcome::PeerAborted, 9}, failed, 9},
      {"reader failure", finished, failed, 1},
      {"writer failure", failed, cancelled, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_close_code(c.writer, c.reader), c.code) << c.name;
}

}  // namespace
}  // namespace hq::ffi::test
