// The receive window of a stream, and how it is announced. ngtcp2 0.12
// sends MAX_STREAM_DATA only once the reader has freed more than half of the
// window the transport parameters announced, so a sender gets credit back in
// steps of half the window and keeps only about half of it in flight per
// round trip. A stream therefore announces a small part of its window and
// is raised to the whole window at once: the peer may still have the full
// window outstanding, and credit returns in small steps.
#pragma once

#include <algorithm>
#include <cstdint>

namespace hq::quic {

// Credit goes back after about window / (2 * kStreamWindowAnnouncedPart) bytes read.
constexpr std::uint64_t kStreamWindowAnnouncedPart = 32;
constexpr std::uint64_t kStreamWindowAnnouncedMin = 16384;

// The initial stream window in our transport parameters.
constexpr std::uint64_t announced_stream_window(std::uint64_t window) {
  return std::min(window, std::max(window / kStreamWindowAnnouncedPart, kStreamWindowAnnouncedMin));
}

// What a new stream is raised by, on top of the announced window.
constexpr std::uint64_t stream_window_raise(std::uint64_t window) {
  return window - announced_stream_window(window);
}

}  // namespace hq::quic
