// The tool's hold on one halvora-quic runtime: opened on construction,
// closed on destruction, with the last-error text and an event pump.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvora_quic.h"

namespace hq_tool {

class Runtime {
 public:
  Runtime();  // CliError when the runtime cannot be opened
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  halvora_quic_runtime* get() const { return runtime_; }
  // The last-error text, or fallback when there is none.
  std::string last_error(const std::string& fallback = "no details") const;

 private:
  halvora_quic_runtime* runtime_ = nullptr;
};

// One event as halvora_quic_next_event gave it; payload points into the
// pump's buffer and is valid until the pump's next call.
struct EventView {
  halvora_quic_event record;
  std::span<const std::uint8_t> payload;

  std::string payload_text() const { return std::string(payload.begin(), payload.end()); }
};

// Takes events off one runtime, growing its buffer when a payload does not
// fit (close reasons have no length limit).
class EventPump {
 public:
  explicit EventPump(const Runtime& runtime);
  // timeout_ms as halvora_quic_next_event: >0 at most that long, 0 no wait,
  // <0 no limit. nullopt when no event came.
  std::optional<EventView> next(std::int32_t timeout_ms);

 private:
  halvora_quic_runtime* runtime_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace hq_tool
