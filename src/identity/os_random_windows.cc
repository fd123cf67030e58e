#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "identity/os_random.h"

// RtlGenRandom is exported by advapi32 as SystemFunction036 and has no import
// library declaration of its own. The build links bcrypt and advapi32.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace hq {
namespace {

bool fill_chunk(std::uint8_t* data, ULONG size) noexcept {
  // The system-preferred generator needs no algorithm handle.
  const NTSTATUS status = BCryptGenRandom(nullptr, data, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(status)) return true;
  return SystemFunction036(data, size) != FALSE;
}

}  // namespace

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t left = out.size() - filled;
    const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    if (!fill_chunk(out.data() + filled, chunk)) return false;
    filled += chunk;
  }
  return true;
}

}  // namespace hq
