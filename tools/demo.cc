// demo: two peers on loopback in one process, each with its own runtime.
// Bob connects to Alice, sends her a few datagrams and a 4 MiB file-sized
// stream; Alice checks every byte, answers, and Bob closes. Every event is
// printed as it arrives, so a newcomer sees the whole life of a connection.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "cli_error.h"
#include "commands.h"
#include "event_kinds.h"
#include "peer_id_text.h"
#include "runtime.h"
#include "seed_file.h"
#include "stream_sender.h"

namespace hq_tool {

namespace {

constexpr const char* kDemoHelp =
    "usage: halvora-quic demo [--bytes N]\n"
    "\n"
    "Runs two peers, Alice and Bob, on loopback in this process. Bob connects\n"
    "to Alice (each pins the other's PeerId), sends 5 datagrams and a stream\n"
    "of N bytes (default 4194304); Alice verifies them and answers; the events\n"
    "of both peers are printed as they happen.\n"
    "\n"
    "  --bytes N   size of the stream Bob sends\n";

constexpr int kDatagrams = 5;
constexpr std::size_t kChunk = 65536;
constexpr auto kDemoLimit = std::chrono::seconds(30);

std::mutex print_mutex;

void say(const char* who, const std::string& text) {
  std::lock_guard<std::mutex> lock(print_mutex);
  std::printf("%-5s | %s\n", who, text.c_str());
  std::fflush(stdout);
}

// The stream's content: a byte pattern both sides can compute, so Alice
// checks every byte without Bob sending a digest.
std::uint8_t pattern_byte(std::uint64_t offset) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint8_t>(x >> 56);
}

std::string datagram_text(int index) { return "datagram " + std::to_string(index) + " from bob"; }

struct Peer {
  explicit Peer(const char* peer_name) : name(peer_name) {}
  const char* name;
  Seed seed;
  PeerId id{};
  Runtime runtime;
  EventPump events{runtime};
  std::uint64_t endpoint = 0;
};

void make_identity(Peer& peer) {
  if (halvora_quic_generate_seed(peer.seed.data()) != HALVORA_QUIC_OK ||
      halvora_quic_peer_id_from_seed(peer.seed.data(), peer.id.data(), nullptr) != HALVORA_QUIC_OK) {
    throw CliError("cannot create an identity");
  }
  say(peer.name, "my PeerId is " + to_hex(peer.id));
}

std::uint64_t open_endpoint(Peer& peer, bool accept, const PeerId* allowed, std::uint16_t* port) {
  std::int32_t result = halvora_quic_endpoint_open(peer.runtime.get(), "127.0.0.1:0", peer.seed.data(),
                                                   accept, 0, allowed ? allowed->data() : nullptr,
                                                   allowed ? 1 : 0, &peer.endpoint, port, nullptr);
  if (result != HALVORA_QUIC_OK) throw CliError(std::string(peer.name) + ": " + peer.runtime.last_error());
  return peer.endpoint;
}

// What each side's loop found; the main thread judges the run by it.
struct Outcome {
  bool ok = false;
  std::string detail;
};

Outcome run_alice(Peer& alice, std::uint64_t expected_bytes, std::chrono::steady_clock::time_point deadline) {
  std::uint64_t received = 0;
  std::uint64_t next_report = 1 << 20;
  int datagrams = 0;
  bool verified = false;
  std::string mismatch;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<EventView> event = alice.events.next(100);
    if (!event) continue;
    const halvora_quic_event& r = event->record;
    if (r.kind == HALVORA_QUIC_EVENT_STREAM_DATA && !(r.flags & HALVORA_QUIC_EVENT_FLAG_FIN)) {
      for (std::size_t i = 0; i < event->payload.size() && mismatch.empty(); ++i) {
        if (event->payload[i] != pattern_byte(received + i))
          mismatch = "byte " + std::to_string(received + i);
      }
      received += event->payload.size();
      if (received >= next_report || received == expected_bytes) {
        say(alice.name, std::string(event_kind_name(HALVORA_QUIC_EVENT_STREAM_DATA)) + ": " +
                            std::to_string(received) + " of " + std::to_string(expected_bytes) +
                            " bytes so far");
        while (next_report <= received) next_report += 1 << 20;
      }
      continue;
    }
    say(alice.name, describe_event(*event));
    if (r.kind == HALVORA_QUIC_EVENT_DATAGRAM) {
      bool expected = false;
      for (int i = 1; i <= kDatagrams; ++i) expected |= event->payload_text() == datagram_text(i);
      if (!expected) mismatch = "a datagram";
      ++datagrams;
    } else if (r.kind == HALVORA_QUIC_EVENT_STREAM_DATA) {  // the end of Bob's stream
      verified = mismatch.empty() && received == expected_bytes;
      std::string answer = verified ? "got all " + std::to_string(received) + " bytes, every one as expected"
                                    : "the stream was wrong at " + mismatch;
      say(alice.name, (verified ? "verified: " : "FAILED: ") + answer + "; answering and finishing my side");
      send_with_retry(alice.runtime.get(), r.stream, reinterpret_cast<const std::uint8_t*>(answer.data()),
                      static_cast<std::int32_t>(answer.size()), true);
    } else if (r.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      halvora_quic_endpoint_close(alice.runtime.get(), alice.endpoint);
    } else if (r.kind == HALVORA_QUIC_EVENT_ENDPOINT_CLOSED) {
      if (!mismatch.empty()) return {false, "Alice saw a wrong " + mismatch};
      return {verified, std::to_string(received) + " stream bytes verified, " + std::to_string(datagrams) +
                            " of " + std::to_string(kDatagrams) + " datagrams arrived intact"};
    }
  }
  return {false, "Alice ran out of time"};
}

Outcome run_bob(Peer& bob, const PeerId& alice_id, std::uint16_t alice_port, std::uint64_t bytes,
                std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& alice_done) {
  std::string address = "127.0.0.1:" + std::to_string(alice_port);
  std::uint64_t connection = 0;
  if (halvora_quic_connection_open(bob.runtime.get(), bob.endpoint, address.c_str(), nullptr, alice_id.data(),
                                   &connection) != HALVORA_QUIC_OK) {
    return {false, "Bob could not start a connection: " + bob.runtime.last_error()};
  }
  say(bob.name, "connecting to Alice at " + address + ", expecting her PeerId");
  std::string answer;
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<EventView> event = bob.events.next(100);
    if (!event) continue;
    const halvora_quic_event& r = event->record;
    if (r.kind == HALVORA_QUIC_EVENT_STREAM_DATA && !(r.flags & HALVORA_QUIC_EVENT_FLAG_FIN)) {
      answer += event->payload_text();
      continue;
    }
    say(bob.name, describe_event(*event));
    if (r.kind == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) {
      for (int i = 1; i <= kDatagrams; ++i) {
        std::string text = datagram_text(i);
        halvora_quic_connection_send_datagram(bob.runtime.get(), connection,
                                              reinterpret_cast<const std::uint8_t*>(text.data()),
                                              static_cast<std::int32_t>(text.size()));
      }
      say(bob.name, "sent " + std::to_string(kDatagrams) + " datagrams");
      std::uint64_t stream = 0;
      if (halvora_quic_stream_open(bob.runtime.get(), connection, 1, &stream) != HALVORA_QUIC_OK) {
        return {false, "Bob could not open a stream"};
      }
      std::vector<std::uint8_t> chunk(kChunk);
      for (std::uint64_t sent = 0; sent < bytes;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
        bool last = sent + n == bytes;
        if (std::chrono::steady_clock::now() >= deadline) return {false, "Bob ran out of time"};
        const SendOutcome queued = send_with_retry(bob.runtime.get(), stream, chunk.data(),
                                                   static_cast<std::int32_t>(n), last, &alice_done);
        if (queued == SendOutcome::kStopped) return {false, "Bob ran out of time"};
        if (queued != SendOutcome::kQueued) return {false, "Bob's stream stopped taking bytes"};
        sent += n;
      }
      if (bytes == 0) send_with_retry(bob.runtime.get(), stream, nullptr, 0, true);
      say(bob.name, "queued " + std::to_string(bytes) + " bytes on stream " + std::to_string(stream) +
                        " and finished it");
    } else if (r.kind == HALVORA_QUIC_EVENT_STREAM_DATA) {  // the end of Alice's answer
      say(bob.name, "Alice says: \"" + answer + "\"; closing the connection");
      answered = true;
      halvora_quic_connection_close(bob.runtime.get(), connection, 0, "thanks, bye");
    } else if (r.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      halvora_quic_endpoint_close(bob.runtime.get(), bob.endpoint);
      if (!answered) return {false, "Bob's connection ended early: " + event->payload_text()};
    } else if (r.kind == HALVORA_QUIC_EVENT_ENDPOINT_CLOSED) {
      return {answered && answer.rfind("got all", 0) == 0, "Alice answered: " + answer};
    }
  }
  return {false, "Bob ran out of time"};
}

}  // namespace

int run_demo(const Args& args) {
  ParsedArgs parsed = parse_args(args, {{"--bytes", "N"}}, 0, 0);
  if (parsed.help_requested()) {
    std::fputs(kDemoHelp, stdout);
    return 0;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(parsed.integer("--bytes", 0, 1ll << 34).value_or(4 << 20));
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + kDemoLimit;

  Peer alice("alice");
  Peer bob("bob");
  make_identity(alice);
  make_identity(bob);
  std::uint16_t alice_port = 0;
  open_endpoint(alice, true, &bob.id, &alice_port);
  say(alice.name, "listening on 127.0.0.1:" + std::to_string(alice_port) + ", allowing only Bob");
  open_endpoint(bob, false, nullptr, nullptr);

  Outcome alice_outcome;
  // Once Alice has stopped reading, Bob's sends can never drain: they stop too.
  std::atomic<bool> alice_done{false};
  std::thread alice_thread([&] {
    run_thread_body([&] { alice_outcome = run_alice(alice, bytes, deadline); });
    alice_done.store(true);
  });
  Outcome bob_outcome;
  try {
    bob_outcome = run_bob(bob, alice.id, alice_port, bytes, deadline, alice_done);
  } catch (...) {
    alice_thread.join();
    throw;
  }
  alice_thread.join();

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\n");
  if (!alice_outcome.ok || !bob_outcome.ok) {
    std::string reason = !alice_outcome.ok ? alice_outcome.detail : bob_outcome.detail;
    throw CliError("the demo failed: " + reason);
  }
  std::printf("demo passed in %.2f s: %s\n", seconds, alice_outcome.detail.c_str());
  return 0;
}

}  // namespace hq_tool
