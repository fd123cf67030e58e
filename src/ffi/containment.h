// The containment frame of every exported function: no exception crosses the
// C boundary. A caught fault becomes HALVORA_QUIC_ERR_INTERNAL (or a plain
// return) and records no last-error text; exhausted memory is not treated as
// a recoverable fault and ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

#include "halvora_quic.h"

namespace hq::ffi {

// Runs body and returns its result code, or -1000 when it throws. noexcept:
// should destroying the caught exception throw again, the process ends.
template <class Body>
std::int32_t contain(Body&& body) noexcept {
  static_assert(std::is_same_v<std::invoke_result_t<Body>, std::int32_t>);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    return HALVORA_QUIC_ERR_INTERNAL;
  }
}

// The same frame for the exported functions without a result.
template <class Body>
void contain_void(Body&& body) noexcept {
  static_assert(std::is_void_v<std::invoke_result_t<Body>>);
  try {
    body();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
  }
}

}  // namespace hq::ffi
