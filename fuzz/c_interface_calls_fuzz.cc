// Random sequences of C-interface calls against a live pair of runtimes on
// loopback.
//
// Runtime A holds an accepting endpoint, runtime B a dialing one, and a
// connection joins them. Each input decodes into up to 64 calls: opening
// and closing endpoints, connections and streams, sends of random lengths
// with and without data, datagrams, next_event with odd buffers, the
// allow-list, last_error and the identity functions, on live, stale, made-up
// and zero handles of either runtime, now and then a scratch runtime of its
// own. Every event taken goes to an EventChecker per runtime, so any break
// of the event-stream rules aborts, as does a result outside the documented
// set or an internal fault. Every wait is bounded; at the end of an input
// what it opened is closed, and the live pair is rebuilt if the input ended
// it.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "halvora_quic.h"
#include "support/event_checker.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Seed = std::array<std::uint8_t, 32>;

// Aborting makes libFuzzer report the current input as a crash and save it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "c_interface_calls_fuzz: %s\n", why.c_str());
  std::abort();
}

// A seed from one byte, so that an endpoint can be given the identity of the pair's listener (1)
// or dialer (2) on purpose.
Seed seed_of(std::uint8_t fill) {
  Seed seed;
  seed.fill(fill);
  return seed;
}

// The range shared by the calls. The two variants below add codes of particular calls, and callers
// narrow the range further where a code does not apply.
bool documented(std::int32_t r) { return r >= -3 && r <= 0; }
bool documented_open_endpoint(std::int32_t r) { return documented(r) || r == -1001 || r == -1002; }
bool documented_datagram(std::int32_t r) { return documented(r) || r == -1003 || r == -1004; }

void expect(bool ok, const char* call, std::int32_t r) {
  if (!ok) die(std::string(call) + " returned " + std::to_string(r));
}

// One runtime of the pair, with what the current input made on it.
struct Side {
  explicit Side(const char* n) : name(n) {}
  const char* name;
  halvora_quic_runtime* runtime = nullptr;
  hq::testing::EventChecker checker;
  // Handles returned or announced lately, live or not; the oldest go once
  // there are kKnownLimit.
  std::vector<std::uint64_t> known;
  std::size_t next_slot = 0;
  // Appends up to the limit, then overwrites in a ring: the 257th handle replaces slot 0, the
  // 258th slot 1. The list is kept between inputs, so later inputs can use handles that died long
  // ago.
  void remember(std::uint64_t handle) {
    static constexpr std::size_t kKnownLimit = 256;
    if (known.size() < kKnownLimit) {
      known.push_back(handle);
    } else {
      known[next_slot++ % kKnownLimit] = handle;
    }
  }
  // What clean_up has to close. Entries stay here after an earlier close, so clean_up closes some
  // handles a second time.
  std::vector<std::uint64_t> endpoints, connections, streams;
  std::vector<std::uint16_t> accepting_ports;
};

// Keeps one connected pair alive over many inputs, since a handshake per input would be slow.
// step() makes the calls, take() is the way events of the pair reach the checkers, and clean_up()
// restores the pair and checks for violations.
class Harness {
 public:
  Harness() {
    for (auto* side : {&a_, &b_}) {
      if (halvora_quic_runtime_open(&side->runtime) != 0) die("runtime_open failed");
    }
    // The same seeds as in build_pair, so these are the real identities of the pair, and peer_id()
    // can offer both a right and a wrong one.
    halvora_quic_peer_id_from_seed(seed_of(1).data(), listener_id_.data(), nullptr);
    halvora_quic_peer_id_from_seed(seed_of(2).data(), dialer_id_.data(), nullptr);
    build_pair();
  }

  ~Harness() {
    // Closing a runtime closes everything in it; leaks show at exit.
    halvora_quic_runtime_close(a_.runtime);
    halvora_quic_runtime_close(b_.runtime);
  }

  // Ends after 64 calls or when the input is used up. If the bytes run out within a call, the
  // provider returns the lowest value of each range, so the call still completes.
  void run(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    endpoints_opened_ = 0;
    scratch_used_ = false;
    for (int i = 0; i < 64 && in.remaining_bytes() > 0; ++i) step(in);
    clean_up();
  }

 private:
  // ---- handles and arguments -------------------------------------------

  Side& side_of(FuzzedDataProvider& in) { return in.ConsumeBool() ? a_ : b_; }

  // A handle that may name anything: one of either side's, 0, the largest,
  // or a small number that may or may not be live.
  std::uint64_t any_handle(FuzzedDataProvider& in) {
    // Three of the six draws pick a remembered handle, from either side, so a handle of one
    // runtime is also tried on the other.
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return 0;
      case 1:
        return UINT64_MAX;
      case 2:
        return in.ConsumeIntegralInRange<std::uint64_t>(1, 40);
      default: {
        const auto& pool = in.ConsumeBool() ? a_.known : b_.known;
        return pick(in, pool);
      }
    }
  }

  // A handle of `side` itself or one that names nothing: a stream opened
  // on a guessed handle could belong to a connection whose announcement is
  // still queued, which the checker would rightly not know.
  std::uint64_t own_handle(FuzzedDataProvider& in, const Side& side) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeBool() ? 0 : (std::uint64_t{1} << 40);
    return pick(in, side.known);
  }

  // Returns 0 when nothing has been remembered yet.
  static std::uint64_t pick(FuzzedDataProvider& in, const std::vector<std::uint64_t>& pool) {
    if (pool.empty()) return 0;
    return pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
  }

  // A length from -2 up to the buffer's size, biased to the edges.
  static std::int32_t length(FuzzedDataProvider& in, std::int32_t cap) {
    static constexpr std::int32_t kEdges[] = {-2, -1, 0, 1, 1200, 1201, 65535, 65536};
    if (in.ConsumeBool()) {
      const auto n = kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
      return std::min(n, cap);
    }
    return in.ConsumeIntegralInRange<std::int32_t>(0, cap);
  }

  // NULL in one of six draws, whatever length goes with it, so a positive length can meet a NULL
  // pointer.
  const std::uint8_t* maybe_null(FuzzedDataProvider& in, const Bytes& bytes) {
    return in.ConsumeIntegralInRange(0, 5) == 0 ? nullptr : bytes.data();
  }

  std::string address(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
        return in.ConsumeRandomLengthString(48);
      case 1:
        return "127.0.0.1:1";  // nothing listens
      case 2:
        // The pair's listener is bound to the IPv4 loopback, so this joins its port to the other
        // family.
        return "[::1]:" + std::to_string(listener_port_);
      case 3:
        // Ports stay listed until clean_up, so the endpoint behind one may already be closed.
        // Without any port this falls through to the pair's listener.
        if (!a_.accepting_ports.empty() || !b_.accepting_ports.empty()) {
          const auto& ports = a_.accepting_ports.empty() ? b_.accepting_ports : a_.accepting_ports;
          return "127.0.0.1:" +
                 std::to_string(ports[in.ConsumeIntegralInRange<std::size_t>(0, ports.size() - 1)]);
        }
        [[fallthrough]];
      default:
        return "127.0.0.1:" + std::to_string(listener_port_);
    }
  }

  // The result may point into `scratch`, which must therefore outlive the call that uses it.
  const std::uint8_t* peer_id(FuzzedDataProvider& in, std::array<std::uint8_t, 32>& scratch) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return nullptr;
      case 1:
        return listener_id_.data();
      case 2:
        return dialer_id_.data();
      default:
        for (auto& b : scratch) b = in.ConsumeIntegral<std::uint8_t>();
        return scratch.data();
    }
  }

  // ---- events ----------------------------------------------------------

  // One next_event call with the given buffer shape; what it takes goes to
  // the checker and to the bookkeeping.
  std::int32_t take(Side& side, std::int32_t timeout_ms, std::int32_t cap, bool null_buffer, bool null_event,
                    bool null_len) {
    halvora_quic_event event{};
    std::uint32_t len = 0;
    const auto r =
        halvora_quic_next_event(side.runtime, timeout_ms, null_event ? nullptr : &event,
                                null_buffer ? nullptr : payload_.data(), cap, null_len ? nullptr : &len);
    expect(r >= -1 && r <= 2, "next_event", r);
    // The payload length comes from the event, because `len` stays 0 when the caller asked for a
    // NULL length pointer.
    if (r == HALVORA_QUIC_EVENT_READY) note(side, event, {payload_.data(), event.data_len});
    // The length reported must really exceed the buffer. A negative cap becomes a huge unsigned
    // number, so a too-small answer to it aborts as well.
    if (r == HALVORA_QUIC_BUFFER_TOO_SMALL && !null_len && len <= static_cast<std::uint32_t>(cap))
      die("BUFFER_TOO_SMALL for a payload that fits");
    return r;
  }

  // The checker sees the event first, then the handles are stored for later calls and for
  // clean_up. A connected event needs no storing, since open_connection already recorded the
  // handle.
  void note(Side& side, const halvora_quic_event& event, std::span<const std::uint8_t> payload) {
    side.checker.consume(event, payload);
    switch (event.kind) {
      case HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED:
        side.remember(event.connection);
        // While the pair is being built, the first connection accepted on its listener becomes the
        // base connection. It stays out of `connections`, so clean_up does not close it; later
        // ones are the input's own.
        if (&side == &a_ && event.endpoint == listener_ && base_a_ == 0 && building_) {
          base_a_ = event.connection;
        } else {
          side.connections.push_back(event.connection);
        }
        break;
      case HALVORA_QUIC_EVENT_CONNECTION_CONNECTED:
        if (&side == &b_ && event.connection == base_b_) base_b_up_ = true;
        break;
      case HALVORA_QUIC_EVENT_STREAM_OPENED:
        side.remember(event.stream);
        side.streams.push_back(event.stream);
        break;
      case HALVORA_QUIC_EVENT_CONNECTION_CLOSED:
        // An input may close the base connection or an endpoint of the pair. The flag just records
        // that; the rebuild waits for clean_up.
        if (event.connection == (&side == &a_ ? base_a_ : base_b_)) broken_ = true;
        break;
      case HALVORA_QUIC_EVENT_ENDPOINT_CLOSED:
        if (event.endpoint == (&side == &a_ ? listener_ : dialer_)) broken_ = true;
        break;
    }
  }

  // Takes events from both sides until both are empty or `budget` passed.
  void drain(std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    for (;;) {
      bool any = false;
      for (auto* side : {&a_, &b_}) {
        while (take(*side, 0, static_cast<std::int32_t>(payload_.size()), false, false, false) == 1)
          any = true;
      }
      if (Clock::now() >= deadline) return;
      if (!any) {
        // Nothing queued: give the network a moment, then look once more.
        if (take(a_, 2, static_cast<std::int32_t>(payload_.size()), false, false, false) != 1 &&
            take(b_, 2, static_cast<std::int32_t>(payload_.size()), false, false, false) != 1)
          return;
      }
    }
  }

  // ---- the calls -------------------------------------------------------

  void step(FuzzedDataProvider& in) {
    Side& side = side_of(in);
    halvora_quic_runtime* rt = side.runtime;
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 0:
        open_endpoint(in, side);
        break;
      case 1:
        halvora_quic_endpoint_close(rt, any_handle(in));
        break;
      case 2:
        open_connection(in, side);
        break;
      case 3: {
        static const char* kReasons[] = {nullptr, "", "bye", "\xff\xfe not utf-8"};
        // QUIC error codes are variable-length integers of at most 62 bits, so the full 64-bit
        // draw also covers values that cannot be sent.
        const auto code = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                           : in.ConsumeIntegralInRange<std::uint64_t>(0, 9);
        halvora_quic_connection_close(rt, any_handle(in), code, kReasons[in.ConsumeIntegralInRange(0, 3)]);
        break;
      }
      case 4:
        open_stream(in, side);
        break;
      case 5:
      case 6: {
        // Sends use a handle of any kind, unlike open_stream, as they create nothing the checker
        // would have to know.
        const auto stream = in.ConsumeBool() ? own_handle(in, side) : any_handle(in);
        const auto len = length(in, static_cast<std::int32_t>(send_buffer_.size()));
        const auto r =
            halvora_quic_stream_send(rt, stream, maybe_null(in, send_buffer_), len, in.ConsumeBool());
        expect(documented(r) && r != -2, "stream_send", r);
        break;
      }
      case 7: {
        const auto code = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint64_t>();
        halvora_quic_stream_close(rt, any_handle(in), code);
        break;
      }
      case 8: {
        const auto conn = in.ConsumeBool() ? own_handle(in, side) : any_handle(in);
        const auto r =
            halvora_quic_connection_send_datagram(rt, conn, maybe_null(in, send_buffer_), length(in, 1400));
        expect(documented_datagram(r) && r != -3, "connection_send_datagram", r);
        break;
      }
      case 9: {
        std::int32_t size = 0;
        const auto r =
            halvora_quic_connection_max_datagram_size(rt, any_handle(in), in.ConsumeBool() ? &size : nullptr);
        expect(r == 0 || r == -1 || r == -1003, "connection_max_datagram_size", r);
        break;
      }
      case 10:
      case 11: {
        // Covers a negative size, no room, a single byte and a size below the 70000 bytes of
        // payload_, so that the call cannot write past it.
        static constexpr std::int32_t kCaps[] = {-1, 0, 1, 43, 44, 45, 65536};
        const auto cap = kCaps[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCaps) - 1)];
        // Three of four calls do not wait and the others wait at most 20 ms, which bounds a whole
        // input. The buffer is NULL just when its size is 0.
        take(side, in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(1, 20) : 0, cap,
             cap == 0 && in.ConsumeBool(), in.ConsumeIntegralInRange(0, 9) == 0, in.ConsumeBool());
        break;
      }
      case 12: {
        std::array<std::uint8_t, 32> scratch;
        const auto* id = peer_id(in, scratch);
        const auto r = halvora_quic_endpoint_set_peer_allowed(rt, any_handle(in), id,
                                                              in.ConsumeIntegral<std::int32_t>());
        expect(r == 0 || r == -1 || r == -2, "endpoint_set_peer_allowed", r);
        break;
      }
      case 13: {
        char text[64];
        const auto cap = in.ConsumeIntegralInRange<std::int32_t>(-1, sizeof text);
        const auto r = halvora_quic_last_error(rt, in.ConsumeBool() ? text : nullptr, cap);
        // The result must leave room for the terminator: with cap 64 it is at most 63, and with
        // cap 0 or -1 it must be 0 or the error -1.
        expect(r == -1 || (r >= 0 && r < std::max(cap, 1)), "last_error", r);
        break;
      }
      case 14:
        drain(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 20)));
        break;
      default:
        other_calls(in);
    }
  }

  // Mixes valid and invalid arguments: bad bind addresses, a missing seed, odd ALPN strings and a
  // count from -1 to 2, with or without a list behind it. Success registers the endpoint with the
  // checker before any further event is taken.
  void open_endpoint(FuzzedDataProvider& in, Side& side) {
    if (endpoints_opened_ >= 3) return;  // each one is a socket
    ++endpoints_opened_;
    static const char* kBinds[] = {
        nullptr, "", "127.0.0.1:0", "  127.0.0.1:0 ", "[::1]:0", "127.0.0.1:99999", "localhost:0"};
    const auto seed = seed_of(in.ConsumeIntegral<std::uint8_t>());
    // Room for two 32-byte identities, the most that `count` can claim.
    std::array<std::uint8_t, 64> allowed{};
    std::copy(listener_id_.begin(), listener_id_.end(), allowed.begin());
    std::copy(dialer_id_.begin(), dialer_id_.end(), allowed.begin() + 32);
    const auto count = in.ConsumeIntegralInRange<std::int32_t>(-1, 2);
    const std::string alpn = in.ConsumeBool() ? "halvora-quic-v1" : in.ConsumeRandomLengthString(300);
    const bool accept = in.ConsumeBool();
    std::uint64_t endpoint = 0;
    std::uint16_t port = 0;
    const auto r = halvora_quic_endpoint_open(
        side.runtime, kBinds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kBinds) - 1)],
        in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : seed.data(), accept,
        in.ConsumeIntegralInRange<std::uint32_t>(0, 2), in.ConsumeBool() ? allowed.data() : nullptr, count,
        in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : &endpoint, in.ConsumeBool() ? &port : nullptr,
        in.ConsumeBool() ? nullptr : alpn.c_str());
    expect(documented_open_endpoint(r) && r != -3, "endpoint_open", r);
    if (r != 0) return;
    side.checker.endpoint_opened(endpoint);
    side.remember(endpoint);
    side.endpoints.push_back(endpoint);
    // The port stays 0 if its pointer was not passed, and then there is no address to dial later.
    if (accept && port != 0) side.accepting_ports.push_back(port);
  }

  // Starts a connection that may well fail later, for example on a wrong expected identity; such a
  // failure shows up in the events. One of four draws takes a handle of any kind for the endpoint.
  void open_connection(FuzzedDataProvider& in, Side& side) {
    const auto endpoint = in.ConsumeIntegralInRange(0, 3) == 0 ? any_handle(in) : own_handle(in, side);
    const auto remote = address(in);
    std::array<std::uint8_t, 32> scratch;
    const auto* expected = peer_id(in, scratch);
    static const char* kNames[] = {nullptr, "", "halvora.local", "\xc3\x28"};
    std::uint64_t connection = 0;
    const auto r = halvora_quic_connection_open(
        side.runtime, endpoint, in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : remote.c_str(),
        kNames[in.ConsumeIntegralInRange(0, 3)], expected,
        in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : &connection);
    expect(documented(r) && r != -3, "connection_open", r);
    if (r != 0) return;
    // The checker must learn of the connection before the next take(), or its events would seem to
    // belong to nothing.
    side.checker.connection_opened(endpoint, connection);
    side.remember(connection);
    side.connections.push_back(connection);
  }

  void open_stream(FuzzedDataProvider& in, Side& side) {
    const auto connection = own_handle(in, side);
    const bool bidirectional = in.ConsumeBool();
    std::uint64_t stream = 0;
    // Setting the low bit makes the bidirectional flag nonzero whatever was drawn: 6 becomes 7 and
    // 0 becomes 1. That keeps it in step with what the checker is told below.
    const auto r = halvora_quic_stream_open(side.runtime, connection,
                                            bidirectional ? in.ConsumeIntegral<std::int32_t>() | 1 : 0,
                                            in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : &stream);
    expect(r == 0 || r == -1, "stream_open", r);
    if (r != 0) return;
    side.checker.stream_opened(connection, stream, bidirectional);
    side.remember(stream);
    side.streams.push_back(stream);
  }

  // Identity functions, a closed runtime's NULL, and a scratch runtime.
  void other_calls(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        std::array<std::uint8_t, 32> seed;
        const auto r = halvora_quic_generate_seed(in.ConsumeBool() ? seed.data() : nullptr);
        expect(r == 0 || r == -1, "generate_seed", r);
        break;
      }
      case 1: {
        const auto seed = seed_of(in.ConsumeIntegral<std::uint8_t>());
        std::array<std::uint8_t, 32> id;
        std::array<std::uint8_t, 44> spki;
        // Each pointer is dropped independently, so either output can be asked for alone, or none.
        const auto r = halvora_quic_peer_id_from_seed(in.ConsumeBool() ? seed.data() : nullptr,
                                                      in.ConsumeBool() ? id.data() : nullptr,
                                                      in.ConsumeBool() ? spki.data() : nullptr);
        expect(r == 0 || r == -1, "peer_id_from_seed", r);
        break;
      }
      case 2:
        // The close functions ignore a NULL runtime.
        halvora_quic_endpoint_close(nullptr, any_handle(in));
        halvora_quic_connection_close(nullptr, any_handle(in), 0, nullptr);
        halvora_quic_stream_close(nullptr, any_handle(in), 0);
        halvora_quic_runtime_close(nullptr);
        break;
      default:
        scratch_runtime(in);
    }
  }

  // A runtime of its own, closed with an endpoint and a connection to the
  // pair's listener still live.
  void scratch_runtime(FuzzedDataProvider& in) {
    if (scratch_used_) return;  // two threads each
    scratch_used_ = true;
    halvora_quic_runtime* rt = nullptr;
    expect(halvora_quic_runtime_open(&rt) == 0, "runtime_open", -1);
    const auto seed = seed_of(in.ConsumeIntegral<std::uint8_t>());
    std::uint64_t endpoint = 0, connection = 0;
    if (halvora_quic_endpoint_open(rt, "127.0.0.1:0", seed.data(), false, 1, nullptr, 0, &endpoint, nullptr,
                                   nullptr) == 0) {
      const auto remote = "127.0.0.1:" + std::to_string(listener_port_);
      halvora_quic_connection_open(rt, endpoint, remote.c_str(), nullptr, nullptr, &connection);
    }
    // Half the time an event is taken first, so the runtime closes at different stages of the
    // handshake.
    if (in.ConsumeBool()) {
      halvora_quic_event event;
      halvora_quic_next_event(rt, in.ConsumeIntegralInRange(0, 20), &event, payload_.data(),
                              static_cast<std::int32_t>(payload_.size()), nullptr);
    }
    halvora_quic_runtime_close(rt);
  }

  // ---- between inputs --------------------------------------------------

  void clean_up() {
    for (auto* side : {&a_, &b_}) {
      for (auto s : side->streams) halvora_quic_stream_close(side->runtime, s, 1);
      for (auto c : side->connections) halvora_quic_connection_close(side->runtime, c, 0, "input over");
      for (auto e : side->endpoints) halvora_quic_endpoint_close(side->runtime, e);
      // The lists are cleared before the drain, because the drain can add late announcements.
      // Those are closed after the next input.
      side->streams.clear();
      side->connections.clear();
      side->endpoints.clear();
      side->accepting_ports.clear();
    }
    drain(std::chrono::milliseconds(100));
    // Both endpoints go, even if one is still good, and the drain can set broken_ again through
    // their close events. build_pair resets it afterwards.
    if (broken_) {
      halvora_quic_endpoint_close(a_.runtime, listener_);
      halvora_quic_endpoint_close(b_.runtime, dialer_);
      drain(std::chrono::milliseconds(100));
      build_pair();
    }
    for (auto* side : {&a_, &b_}) {
      // Checked last, so that the events of the clean-up and of a rebuild are covered too.
      const auto violations = side->checker.violations();
      if (!violations.empty()) die(std::string("runtime ") + side->name + ": " + violations.front());
    }
  }

  // Opens both endpoints and the connection, then takes events until each side has reported it.
  // Both runtimes must be open, and a failure aborts, since no input could run without the pair.
  void build_pair() {
    building_ = true;
    broken_ = false;
    // note() takes an accepted connection as the base just while base_a_ is 0, so the old handle
    // must be forgotten first.
    base_a_ = base_b_ = 0;
    base_b_up_ = false;
    const auto ls = seed_of(1), ds = seed_of(2);
    if (halvora_quic_endpoint_open(a_.runtime, "127.0.0.1:0", ls.data(), true, 1, nullptr, 0, &listener_,
                                   &listener_port_, nullptr) != 0 ||
        halvora_quic_endpoint_open(b_.runtime, "127.0.0.1:0", ds.data(), false, 1, nullptr, 0, &dialer_,
                                   nullptr, nullptr) != 0)
      die("the pair's endpoints did not open");
    a_.checker.endpoint_opened(listener_);
    b_.checker.endpoint_opened(dialer_);
    const auto remote = "127.0.0.1:" + std::to_string(listener_port_);
    if (halvora_quic_connection_open(b_.runtime, dialer_, remote.c_str(), nullptr, nullptr, &base_b_) != 0)
      die("the pair's connection did not start");
    b_.checker.connection_opened(dialer_, base_b_);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Both sides are polled in turn for 5 ms each, as the two announcements can come in either
    // order. A close during the wait sets broken_ and ends it at once.
    while (!(base_b_up_ && base_a_ != 0)) {
      if (Clock::now() > deadline || broken_) die("the pair did not connect");
      take(a_, 5, static_cast<std::int32_t>(payload_.size()), false, false, false);
      take(b_, 5, static_cast<std::int32_t>(payload_.size()), false, false, false);
    }
    // From here on, accepted connections belong to the input.
    building_ = false;
    for (auto h : {listener_, base_a_}) a_.remember(h);
    for (auto h : {dialer_, base_b_}) b_.remember(h);
  }

  Side a_{"A"};
  Side b_{"B"};
  std::array<std::uint8_t, 32> listener_id_{}, dialer_id_{};
  std::uint64_t listener_ = 0, dialer_ = 0, base_a_ = 0, base_b_ = 0;
  std::uint16_t listener_port_ = 0;
  bool building_ = false, broken_ = false, base_b_up_ = false;
  int endpoints_opened_ = 0;
  bool scratch_used_ = false;
  // Larger than the biggest cap passed to next_event, and shared by both sides, so a payload lasts
  // until the next take().
  Bytes payload_ = Bytes(70000);
  Bytes send_buffer_ = Bytes(70000, 0x42);
};

// One harness for the whole process, so the pair, the known handles and the checkers carry over
// from input to input.
Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  // A normal exit closes both runtimes through the destructor. die() aborts, which skips exit
  // handlers, so a failing run ends with them still open.
  std::atexit([] {
    delete harness;
    harness = nullptr;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->run(data, size);
  return 0;
}
