// Shared helpers of the runtime-core tests: a fixture owning one runtime,
// polling with a deadline, and a guard against a hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "ffi/call_gate.h"
#include "halvora_quic.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"

namespace hq::ffi::test {

using namespace hq::runtime;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred until it holds or the deadline passes; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs body on its own thread and ends the process when it does not finish
// in time: a hang is a failure with a message, not a stuck test.
template <class Body>
auto finishes_within(std::chrono::milliseconds limit, Body body) {
  auto task = std::async(std::launch::async, std::move(body));
  if (task.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "hang: did not finish within %lld ms\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return task.get();
}

inline halvora_quic_event event_of_kind(std::uint32_t kind, std::uint64_t stream = 0) {
  halvora_quic_event event = record_of_kind(kind);
  event.endpoint = 1;
  event.connection = 2;
  event.stream = stream;
  return event;
}

inline Payload bytes(std::size_t length, std::uint8_t first = 0) {
  Payload payload(length);
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(first + i);
  return payload;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(halvora_quic_runtime_open(&runtime_), HALVORA_QUIC_OK); }
  void TearDown() override { close(); }

  void close() {
    halvora_quic_runtime_close(runtime_);
    runtime_ = nullptr;
  }
  RuntimeShared& shared() { return *runtime_->shared; }
  void push(const halvora_quic_event& event, Payload payload = {}) {
    push_event(shared(), event, std::move(payload));
  }

  halvora_quic_runtime* runtime_ = nullptr;
};

}  // namespace hq::ffi::test
