// Datagrams through the C interface: the size limit, empty datagrams, the
// bounded event queue with a host that does not poll, and the order of
// datagram events against the connection's closed event.
#include <atomic>
#include <cstring>
#include <thread>

#include "support/c_pair.h"

namespace hq::testing {
namespace {

std::vector<std::uint8_t> numbered(std::uint32_t number, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0xee);
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

std::uint32_t number_of(const Event& event) {
  std::uint32_t number = 0;
  std::memcpy(&number, event.payload.data(), sizeof number);
  return number;
}

TEST(Datagrams, RefusedBeforeTheHandshakeAndAfterTheClose) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  // Leave a text to show the -1 results keep it.
  std::uint64_t ignored = 0;
  ASSERT_EQ(halvora_quic_connection_open(b, client.handle, "nowhere", nullptr, nullptr, &ignored),
            HALVORA_QUIC_ERR_REJECTED);
  const std::string planted = b.last_error();
  std::int32_t size = 99;
  const std::uint8_t byte = 1;
  {
    // An endpoint that takes no connections never answers: the handshake
    // stays in progress however long this thread is kept from running.
    const auto silent = open_endpoint(a, {.seed = seed_of_fill(3)});
    const std::uint64_t pending = connect(b, client.handle, silent.address());
    EXPECT_EQ(halvora_quic_connection_max_datagram_size(b, pending, &size), HALVORA_QUIC_ERR_INVALID);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(halvora_quic_connection_send_datagram(b, pending, &byte, 1), HALVORA_QUIC_ERR_INVALID);
    EXPECT_EQ(b.last_error(), planted);
    halvora_quic_connection_close(b, pending, 0, nullptr);
    EXPECT_EQ(b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED).record.connection, pending);
  }
  const std::uint64_t connection = connect(b, client.handle, server.address());
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);

  struct Case {
    const char* name;
    std::uint64_t connection;
    const std::uint8_t* data;
    std::int32_t len;
  };
  const Case sends[] = {{"handle 0", 0, &byte, 1},
                        {"negative length", connection, &byte, -1},
                        {"NULL data", connection, nullptr, 1},
                        {"unknown handle", 999, &byte, 1}};
  for (const Case& c : sends) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halvora_quic_connection_send_datagram(b, c.connection, c.data, c.len),
              HALVORA_QUIC_ERR_INVALID);
  }
  EXPECT_EQ(halvora_quic_connection_max_datagram_size(b, connection, nullptr), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_connection_max_datagram_size(b, 0, &size), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(b.last_error(), planted);

  halvora_quic_connection_close(b, connection, 0, nullptr);
  EXPECT_EQ(halvora_quic_connection_max_datagram_size(b, connection, &size), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_connection_send_datagram(b, connection, &byte, 1), HALVORA_QUIC_ERR_INVALID);
}

TEST(Datagrams, APayloadOfExactlyTheMaximumPassesAndOneByteMoreIsRejected) {
  ConnectedPair pair;
  pair.open_and_establish();
  std::int32_t max = 0;
  ASSERT_EQ(halvora_quic_connection_max_datagram_size(pair.b, pair.at_b, &max), HALVORA_QUIC_OK);
  ASSERT_GT(max, 0);
  const auto largest = numbered(1, static_cast<std::size_t>(max));
  EXPECT_EQ(halvora_quic_connection_send_datagram(pair.b, pair.at_b, largest.data(), max), HALVORA_QUIC_OK);
  const Event received = pair.a.expect(HALVORA_QUIC_EVENT_DATAGRAM);
  EXPECT_EQ(received.payload, largest);
  EXPECT_EQ(received.record.connection, pair.at_a);
  EXPECT_EQ(received.record.endpoint, pair.server.handle);
  EXPECT_EQ(received.peer_id(), PeerIdBytes{});

  // The maximum grows as path MTU discovery finds a larger path: one byte
  // over a maximum that held before and after the call is refused. An
  // attempt during a rise may fit the larger path and go out.
  bool checked = false;
  int sent_during_rise = 0;
  for (int attempt = 0; attempt < 100 && !checked; ++attempt) {
    std::int32_t before = 0;
    std::int32_t after = 0;
    ASSERT_EQ(halvora_quic_connection_max_datagram_size(pair.b, pair.at_b, &before), HALVORA_QUIC_OK);
    const std::vector<std::uint8_t> too_large(static_cast<std::size_t>(before) + 1, 7);
    const int result = halvora_quic_connection_send_datagram(pair.b, pair.at_b, too_large.data(), before + 1);
    const std::string text = pair.b.last_error();
    ASSERT_EQ(halvora_quic_connection_max_datagram_size(pair.b, pair.at_b, &after), HALVORA_QUIC_OK);
    if (after != before) {
      if (result == HALVORA_QUIC_OK) ++sent_during_rise;
      continue;
    }
    checked = true;
    EXPECT_EQ(result, HALVORA_QUIC_ERR_REJECTED);
    EXPECT_EQ(text, "RFC 9221 datagram payload (" + std::to_string(before + 1) +
                        " bytes) exceeds max_datagram_size (" + std::to_string(before) + " bytes)");
  }
  EXPECT_TRUE(checked);
  for (int i = 0; i < sent_during_rise; ++i) pair.a.expect(HALVORA_QUIC_EVENT_DATAGRAM);
  pair.a.expect_quiet(200ms);
}

TEST(Datagrams, EmptyDatagramsArriveAsEventsWithoutPayload) {
  ConnectedPair pair;
  pair.open_and_establish();
  EXPECT_EQ(halvora_quic_connection_send_datagram(pair.a, pair.at_a, nullptr, 0), HALVORA_QUIC_OK);
  const std::uint8_t unused = 0;
  EXPECT_EQ(halvora_quic_connection_send_datagram(pair.a, pair.at_a, &unused, 0), HALVORA_QUIC_OK);
  for (int i = 0; i < 2; ++i) {
    const Event received = pair.b.expect(HALVORA_QUIC_EVENT_DATAGRAM);
    EXPECT_EQ(received.record.data_len, 0u);
    EXPECT_EQ(received.record.connection, pair.at_b);
  }
}

TEST(Datagrams, AHostThatDoesNotPollBoundsTheQueueAndLifecycleEventsStillPass) {
  ConnectedPair pair;
  pair.open_and_establish();
  const auto spare = open_endpoint(pair.a, {.seed = seed_of_fill(0x33)});
  // Sixteen-byte datagrams, far more than the event bound and the
  // transport's 65536-byte receive buffer (4096 of them) hold together.
  constexpr std::uint32_t kSent = 30000;
  constexpr std::size_t kSize = 16;
  for (std::uint32_t i = 0; i < kSent; ++i) {
    const auto payload = numbered(i, kSize);
    ASSERT_EQ(halvora_quic_connection_send_datagram(pair.b, pair.at_b, payload.data(), kSize),
              HALVORA_QUIC_OK);
  }
  // Give them time to pile up on A, which polls nothing meanwhile: a round
  // trip on another connection to A's endpoint.
  Runtime c;
  const auto third = open_endpoint(c, {.seed = seed_of_fill(0x34)});
  connect(c, third.handle, pair.server.address());
  c.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  // A lifecycle event queued by A's own host thread, however full the queue.
  halvora_quic_endpoint_close(pair.a, spare.handle);

  std::vector<std::uint32_t> numbers;
  std::optional<std::size_t> ahead_of_endpoint_closed;
  while (auto event = pair.a.next(1s)) {
    if (event->kind() == HALVORA_QUIC_EVENT_ENDPOINT_CLOSED && event->record.endpoint == spare.handle)
      ahead_of_endpoint_closed = numbers.size();
    if (event->kind() == HALVORA_QUIC_EVENT_DATAGRAM) numbers.push_back(number_of(*event));
  }
  // Never more than the bound of datagram events waited in the queue.
  ASSERT_TRUE(ahead_of_endpoint_closed);
  EXPECT_LE(*ahead_of_endpoint_closed, 4096u);
  // The reader stopped at the bound while datagrams kept coming, and the
  // transport's buffer dropped the oldest of those it held (tested below
  // this interface). How many that was depends on how much B had sent
  // before A began to drain: on a loaded machine B may still be sending
  // then, and every datagram arrives. So only the order and the newest
  // datagram are exact.
  EXPECT_GE(numbers.size(), 4096u);
  EXPECT_LE(numbers.size(), kSent);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kSent - 1);
}

TEST(Datagrams, ABurstThatFitsTheSendBufferArrivesWholeAtAHostThatPolls) {
  ConnectedPair pair;
  pair.open_and_establish();
  // 1000 of 1000 bytes fit the sender's 1 MiB buffer, but arrive in receive
  // batches far larger than the receiver's 65,536-byte buffer: the reader
  // must get its turns within a batch.
  constexpr std::uint32_t kSent = 1000;
  for (std::uint32_t i = 0; i < kSent; ++i) {
    const auto payload = numbered(i, 1000);
    ASSERT_EQ(halvora_quic_connection_send_datagram(pair.b, pair.at_b, payload.data(), 1000),
              HALVORA_QUIC_OK);
  }
  std::vector<std::uint32_t> numbers;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (numbers.size() < kSent && std::chrono::steady_clock::now() < deadline) {
    if (auto event = pair.a.next(100ms); event && event->kind() == HALVORA_QUIC_EVENT_DATAGRAM)
      numbers.push_back(number_of(*event));
  }
  EXPECT_EQ(numbers.size(), kSent);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

TEST(Datagrams, NoDatagramEventFollowsTheConnectionsClosedEventUnderLoad) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ConnectedPair pair;
    pair.open_and_establish();
    std::atomic<int> last_result{0};
    std::string last_text;
    std::thread blaster([&] {
      const auto payload = numbered(0, 100);
      int result = HALVORA_QUIC_OK;
      while (result == HALVORA_QUIC_OK)
        result = halvora_quic_connection_send_datagram(pair.b, pair.at_b, payload.data(), 100);
      last_text = pair.b.last_error();
      last_result = result;
    });
    // Let some arrive, then close while they keep coming.
    ASSERT_TRUE(pair.a.wait_for(HALVORA_QUIC_EVENT_DATAGRAM));
    for (int i = 0; i < round * 10; ++i) pair.a.next(100ms);
    halvora_quic_connection_close(pair.a, pair.at_a, 4, "enough");
    bool closed = false;
    while (auto event = pair.a.next(300ms)) {
      if (event->record.connection != pair.at_a) continue;
      if (event->kind() == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
        EXPECT_FALSE(closed) << "two closed events";
        closed = true;
      } else if (event->kind() == HALVORA_QUIC_EVENT_DATAGRAM) {
        EXPECT_FALSE(closed) << "a datagram event after the closed event";
      }
    }
    EXPECT_TRUE(closed);
    blaster.join();
    // Lost but not yet torn down, or already gone.
    if (last_result == HALVORA_QUIC_ERR_DATAGRAM_SEND) {
      EXPECT_EQ(last_text, "QUIC connection error: closed by peer: application error 4: enough");
    } else {
      EXPECT_EQ(last_result, HALVORA_QUIC_ERR_INVALID);
    }
    const Event remote = pair.b.wait_for(HALVORA_QUIC_EVENT_CONNECTION_CLOSED).value_or(Event{});
    EXPECT_EQ(remote.record.code, 4u);
    EXPECT_EQ(remote.text(), "enough");
  }
}

}  // namespace
}  // namespace hq::testing
