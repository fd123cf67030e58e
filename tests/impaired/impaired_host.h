// One side of the impaired-network tests: a server and a client endpoint,
// one in each namespace of a NetnsPair, driven either through the engine
// or through the C interface. The scenarios (impaired_test.cc) are written
// once against this and run over both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "impaired/netns_pair.h"

namespace hq::testing {

// How a transfer ended.
struct Outcome {
  bool complete = false;  // every byte, intact, then the end of the stream
  bool closed = false;    // the connection ended instead, with `reason`
  std::string reason;
};

// An attempt to connect that ended before its handshake completed.
struct EndedAttempt {
  std::optional<std::uint64_t> code;  // the close code, where the host reports one
  std::string reason;
};

struct Handshakes {
  std::uint64_t completed = 0;
  std::uint64_t retried = 0;
  std::vector<EndedAttempt> ended;
};

class ImpairedHost {
 public:
  virtual ~ImpairedHost() = default;

  // "address:port" of the server in namespace A.
  virtual std::string server_address() const = 0;

  // Starts `count` connections to `to` at once and waits, at most `limit`,
  // until all have completed their handshakes; an attempt that ends is
  // noted and started again, at most `max_retries` times.
  virtual Handshakes handshakes(const std::string& to, std::uint64_t count, std::uint64_t max_retries,
                                std::chrono::seconds limit) = 0;

  // Connects to `to`, sends `total` pattern bytes on one stream and waits,
  // at most `limit`, until the server read them and the stream's end, or
  // the connection ended. `during` runs on the test thread while the
  // transfer is under way.
  virtual Outcome transfer(const std::string& to, std::uint64_t total, std::chrono::seconds limit,
                           const std::function<void()>& during) = 0;
  // Bytes of the current transfer the server has read so far.
  virtual std::uint64_t received() const = 0;
  // Waits until the server has read `bytes` of the current transfer, at
  // most `limit`.
  virtual bool wait_received(std::uint64_t bytes, std::chrono::seconds limit) = 0;

  // Closes both endpoints and checks what the host saw on the way out.
  virtual void finish() = 0;
};

std::unique_ptr<ImpairedHost> make_engine_host(NetnsPair& net);
std::unique_ptr<ImpairedHost> make_c_interface_host(NetnsPair& net);

}  // namespace hq::testing
