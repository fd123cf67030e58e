// halvora_quic_endpoint_open and halvora_quic_endpoint_set_peer_allowed:
// every refusal with its result and text, and what binding accepts.
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/c_pair.h"

namespace hq::testing {
namespace {

constexpr const char* kUnchanged = "the text before";

// A failed open leaves the outputs at 0 and no handle consumed.
void expect_no_handle_consumed(const Runtime& runtime) { EXPECT_EQ(open_endpoint(runtime, {}).handle, 1u); }

// Leaves a known text in the slot, so -1 results can show they kept it.
void plant_last_error(const Runtime& runtime) {
  std::uint64_t endpoint = 0;
  const SeedBytes seed = seed_of_fill(1);
  ASSERT_EQ(halvora_quic_endpoint_open(runtime, kUnchanged, seed.data(), false, 1, nullptr, 0, &endpoint,
                                       nullptr, nullptr),
            HALVORA_QUIC_ERR_REJECTED);
}

std::string planted_text() {
  return std::string("invalid bind address '") + kUnchanged + "': invalid socket address syntax";
}

TEST(EndpointOpen, RefusedArgumentsReturnMinusOneWithoutText) {
  Runtime runtime;
  plant_last_error(runtime);
  const SeedBytes seed = seed_of_fill(1);
  std::uint64_t endpoint = 5;
  std::uint16_t port = 5;
  struct Case {
    const char* name;
    const std::uint8_t* seed;
    const std::uint8_t* peers;
    std::int32_t count;
    std::uint64_t* endpoint_out;
  };
  const Case cases[] = {
      {"negative count", seed.data(), nullptr, -1, &endpoint},
      {"NULL seed", nullptr, nullptr, 0, &endpoint},
      {"NULL endpoint_out", seed.data(), nullptr, 0, nullptr},
      {"count without peers", seed.data(), nullptr, 1, &endpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halvora_quic_endpoint_open(runtime, nullptr, c.seed, true, 0, c.peers, c.count, c.endpoint_out,
                                         &port, nullptr),
              HALVORA_QUIC_ERR_INVALID);
    EXPECT_EQ(runtime.last_error(), planted_text());
  }
  EXPECT_EQ(halvora_quic_endpoint_open(nullptr, nullptr, seed.data(), true, 0, nullptr, 0, &endpoint, &port,
                                       nullptr),
            HALVORA_QUIC_ERR_INVALID);
  expect_no_handle_consumed(runtime);
}

TEST(EndpointOpen, RejectedValuesReturnMinusTwoWithTheirText) {
  const std::string long_alpn(256, 'a');
  const SeedBytes seed = seed_of_fill(1);
  struct Case {
    const char* bind;
    const char* alpn;
    std::uint32_t trust_mode;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1:\xff", nullptr, 1, "invalid UTF-8 bind address"},
      {" localhost:5000 ", nullptr, 1,
       "invalid bind address 'localhost:5000': invalid socket address syntax"},
      {"127.0.0.1", nullptr, 1, "invalid bind address '127.0.0.1': invalid socket address syntax"},
      {"::1:0", nullptr, 1, "invalid bind address '::1:0': invalid socket address syntax"},
      {"127.0.0.1:65536", nullptr, 1,
       "invalid bind address '127.0.0.1:65536': invalid socket address syntax"},
      {"256.0.0.1:1", nullptr, 1, "invalid bind address '256.0.0.1:1': invalid socket address syntax"},
      {nullptr, "\xc3(", 1, "invalid UTF-8 ALPN"},
      {nullptr, long_alpn.c_str(), 1, "ALPN exceeds maximum length of 255 UTF-8 bytes"},
      {nullptr, nullptr, 2, "unknown trust_mode 2"},
      {nullptr, nullptr, static_cast<std::uint32_t>(-1), "unknown trust_mode 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Runtime runtime;
    std::uint64_t endpoint = 5;
    std::uint16_t port = 5;
    EXPECT_EQ(halvora_quic_endpoint_open(runtime, c.bind, seed.data(), true, c.trust_mode, nullptr, 0,
                                         &endpoint, &port, c.alpn),
              HALVORA_QUIC_ERR_REJECTED);
    EXPECT_EQ(runtime.last_error(), c.text);
    EXPECT_EQ(endpoint, 0u);
    EXPECT_EQ(port, 0u);
    expect_no_handle_consumed(runtime);
  }
}

// One allow-list entry at the very end of a readable page: reading a second
// one faults.
class OneEntryBeforeAGuardPage {
 public:
  OneEntryBeforeAGuardPage() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(mapped);
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~OneEntryBeforeAGuardPage() { ::munmap(base_, 2 * page_); }
  const std::uint8_t* entry() const { return base_ + page_ - std::tuple_size_v<PeerIdBytes>; }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST(EndpointOpen, OnlyAnAllowListReadsThePeerArray) {
  // Under any other mode the array is not used, so a count larger than the
  // array must not make the call read past it.
  const OneEntryBeforeAGuardPage peers;
  const SeedBytes seed = seed_of_fill(1);
  Runtime runtime;
  std::uint64_t endpoint = 0;
  EXPECT_EQ(halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), true, 1, peers.entry(), 1000,
                                       &endpoint, nullptr, nullptr),
            HALVORA_QUIC_OK);
  EXPECT_NE(endpoint, 0u);
  EXPECT_EQ(halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), true, 2, peers.entry(), 1000,
                                       &endpoint, nullptr, nullptr),
            HALVORA_QUIC_ERR_REJECTED);
  EXPECT_EQ(runtime.last_error(), "unknown trust_mode 2");
  EXPECT_EQ(halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), true, 0, peers.entry(), 1,
                                       &endpoint, nullptr, nullptr),
            HALVORA_QUIC_OK);
}

TEST(EndpointOpen, BindAddressesThatParse) {
  struct Case {
    const char* bind;
    bool any_port;
  };
  const Case cases[] = {
      {nullptr, true}, {"", true}, {" \t\u3000 ", true}, {"[::1]:0", true}, {"0.0.0.0:0", true}};
  Runtime runtime;
  const SeedBytes seed = seed_of_fill(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind ? c.bind : "NULL");
    std::uint64_t endpoint = 0;
    std::uint16_t port = 0;
    EXPECT_EQ(halvora_quic_endpoint_open(runtime, c.bind, seed.data(), true, 1, nullptr, 0, &endpoint, &port,
                                         nullptr),
              HALVORA_QUIC_OK)
        << runtime.last_error();
    EXPECT_NE(port, 0u);
    halvora_quic_endpoint_close(runtime, endpoint);
  }
  // A fixed port with blanks around it: learn a free one first.
  std::uint64_t probe = 0;
  std::uint16_t port = 0;
  ASSERT_EQ(halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), true, 1, nullptr, 0, &probe,
                                       &port, nullptr),
            HALVORA_QUIC_OK);
  halvora_quic_endpoint_close(runtime, probe);
  runtime.wait_for(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED);
  const std::string fixed = " 127.0.0.1:" + std::to_string(port) + " ";
  std::uint16_t bound = 0;
  // The closed socket goes once its connections are gone; retry briefly.
  int result = HALVORA_QUIC_ERR_ENDPOINT_CREATE;
  for (int i = 0; i < 200 && result == HALVORA_QUIC_ERR_ENDPOINT_CREATE; ++i) {
    result = halvora_quic_endpoint_open(runtime, fixed.c_str(), seed.data(), true, 1, nullptr, 0, &probe,
                                        &bound, nullptr);
    if (result == HALVORA_QUIC_ERR_ENDPOINT_CREATE) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, HALVORA_QUIC_OK) << runtime.last_error();
  EXPECT_EQ(bound, port);
}

TEST(EndpointOpen, PortInUseFailsWithEndpointCreateAndConsumesNoHandle) {
  Runtime runtime;
  const auto first = open_endpoint(runtime, {.accept = true});
  ASSERT_EQ(first.handle, 1u);
  const SeedBytes seed = seed_of_fill(2);
  for (const bool accept : {true, false}) {
    std::uint64_t endpoint = 7;
    std::uint16_t port = 7;
    EXPECT_EQ(halvora_quic_endpoint_open(runtime, first.address().c_str(), seed.data(), accept, 1, nullptr, 0,
                                         &endpoint, &port, nullptr),
              HALVORA_QUIC_ERR_ENDPOINT_CREATE);
    EXPECT_EQ(runtime.last_error().rfind("QUIC I/O or endpoint error: ", 0), 0u) << runtime.last_error();
    EXPECT_EQ(endpoint, 0u);
    EXPECT_EQ(port, 0u);
  }
  EXPECT_EQ(open_endpoint(runtime, {}).handle, 2u);
}

TEST(EndpointOpen, AlpnOfExactly255BytesOrBlankIsAcceptedAndOnlyEqualAlpnsConnect) {
  Runtime a;
  Runtime b;
  const std::string longest(255, 'z');
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true, .alpn = longest.c_str()});
  // Blank is the default; the long one differs from it.
  const auto other = open_endpoint(b, {.seed = seed_of_fill(2), .alpn = " \t "});
  const std::uint64_t refused = connect(b, other.handle, server.address());
  const Event closed = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(closed.record.connection, refused);
  EXPECT_EQ(closed.record.code, 1u);
  EXPECT_EQ(closed.text().rfind("QUIC connection error: ", 0), 0u) << closed.text();
  EXPECT_EQ(b.last_error(), closed.text());
  const auto same = open_endpoint(b, {.seed = seed_of_fill(3), .alpn = longest.c_str()});
  connect(b, same.handle, server.address());
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
}

TEST(EndpointOpen, AClientOnlyEndpointNeverAccepts) {
  Runtime a;
  Runtime b;
  const auto client_only = open_endpoint(a, {.seed = seed_of_fill(1), .accept = false});
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  const std::uint64_t connection = connect(b, client.handle, client_only.address());
  a.expect_quiet(1500ms);
  b.expect_quiet(0ms);
  halvora_quic_connection_close(b, connection, 0, nullptr);
  EXPECT_EQ(b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0ms).record.connection, connection);
}

TEST(SetPeerAllowed, RefusalsAndTheirTexts) {
  Runtime runtime;
  plant_last_error(runtime);
  const auto any = open_endpoint(runtime, {.trust_mode = 1});
  const auto listed = open_endpoint(runtime, {.trust_mode = 0});
  const PeerIdBytes peer = peer_id_of(seed_of_fill(9));
  EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(runtime, 0, peer.data(), 1), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(runtime, listed.handle, nullptr, 1),
            HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(runtime, 999, peer.data(), 1), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(nullptr, listed.handle, peer.data(), 1),
            HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(runtime.last_error(), planted_text());
  for (const std::int32_t allowed : {1, 2, -1, 0, 0}) {
    EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(runtime, listed.handle, peer.data(), allowed),
              HALVORA_QUIC_OK);
  }
  for (const std::int32_t allowed : {1, 0}) {
    EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(runtime, any.handle, peer.data(), allowed),
              HALVORA_QUIC_ERR_REJECTED);
    std::vector<char> buffer(64);
    EXPECT_EQ(halvora_quic_last_error(runtime, buffer.data(), 64), 41);
    EXPECT_STREQ(buffer.data(), "endpoint trust policy is not an allowlist");
  }
}

}  // namespace
}  // namespace hq::testing
