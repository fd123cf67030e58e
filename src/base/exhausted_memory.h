// Exhausted memory is never a fault the library recovers from: wherever a
// fault is caught and survived (an exported call, an executor task, the
// receive loop), std::bad_alloc ends the process instead.
#pragma once

#include <exception>
#include <new>

namespace hq::base {

// Ends the process when `fault` is exhausted memory; any other fault, or
// none, returns.
inline void end_process_on_exhausted_memory(const std::exception_ptr& fault) noexcept {
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
  }
}

}  // namespace hq::base
