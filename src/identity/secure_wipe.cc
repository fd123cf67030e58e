#include "identity/secure_wipe.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace hq {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(data, size);
#else
  std::memset(data, 0, size);
  // The empty asm claims to read the memory, so the stores above are not
  // dead even if the caller frees or never reads the buffer again (this
  // survives inlining and link-time optimisation, unlike a plain memset).
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

}  // namespace hq
