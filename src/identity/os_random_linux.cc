#include <sys/random.h>

#include <cerrno>

#include "identity/os_random.h"

namespace hq {

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Blocks only until the kernel pool is initialised; afterwards reads of
    // up to 256 bytes are never short, but larger ones may be, and a signal
    // can interrupt the call.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace hq
