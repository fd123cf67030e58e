#include "runtime.h"

#include "cli_error.h"

namespace hq_tool {

namespace {

// Stream data comes in pieces of at most 64 KiB; anything larger (a long
// close reason) grows the buffer.
constexpr std::size_t kInitialPayloadCapacity = 65536;

}  // namespace

Runtime::Runtime() {
  if (halvora_quic_runtime_open(&runtime_) != HALVORA_QUIC_OK) {
    throw CliError("cannot start the halvora-quic runtime");
  }
}

Runtime::~Runtime() { halvora_quic_runtime_close(runtime_); }

std::string Runtime::last_error(const std::string& fallback) const {
  char text[1024];
  std::int32_t length = halvora_quic_last_error(runtime_, text, sizeof text);
  if (length <= 0) return fallback;
  return std::string(text, static_cast<std::size_t>(length));
}

EventPump::EventPump(const Runtime& runtime) : runtime_(runtime.get()), buffer_(kInitialPayloadCapacity) {}

std::optional<EventView> EventPump::next(std::int32_t timeout_ms) {
  for (;;) {
    EventView view{};
    std::uint32_t length = 0;
    std::int32_t result = halvora_quic_next_event(runtime_, timeout_ms, &view.record, buffer_.data(),
                                                  static_cast<std::int32_t>(buffer_.size()), &length);
    if (result == HALVORA_QUIC_EVENT_READY) {
      view.payload = std::span<const std::uint8_t>(buffer_.data(), length);
      return view;
    }
    if (result == HALVORA_QUIC_BUFFER_TOO_SMALL) {
      buffer_.resize(length);
      continue;
    }
    if (result == HALVORA_QUIC_NO_EVENT) return std::nullopt;
    throw CliError("halvora_quic_next_event failed with " + std::to_string(result));
  }
}

}  // namespace hq_tool
