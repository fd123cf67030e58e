// halvora_quic_version and halvora_quic_result_name: constant texts built
// from the header's own macros, so they cannot drift from it. No runtime,
// no state, safe from any thread.
#include <cstdint>

#include "halvora_quic.h"

#define HQ_TEXT_OF(x) #x
#define HQ_TEXT(x) HQ_TEXT_OF(x)

namespace {

constexpr char kVersion[] = HQ_TEXT(HALVORA_QUIC_VERSION_MAJOR) "." HQ_TEXT(
    HALVORA_QUIC_VERSION_MINOR) "." HQ_TEXT(HALVORA_QUIC_VERSION_PATCH);

static_assert(HALVORA_QUIC_VERSION_NUMBER == HALVORA_QUIC_VERSION_MAJOR * 10000 +
                                                 HALVORA_QUIC_VERSION_MINOR * 100 +
                                                 HALVORA_QUIC_VERSION_PATCH);
static_assert(HALVORA_QUIC_VERSION_MINOR < 100 && HALVORA_QUIC_VERSION_PATCH < 100,
              "the combined version number has two digits for the minor and patch parts");

struct ResultName {
  std::int32_t code;
  const char* name;
};

#define HQ_RESULT(code) \
  ResultName { code, #code }

// HALVORA_QUIC_NO_EVENT is 0 as well; 0 is named by HALVORA_QUIC_OK.
constexpr ResultName kResultNames[] = {
    HQ_RESULT(HALVORA_QUIC_OK),
    HQ_RESULT(HALVORA_QUIC_EVENT_READY),
    HQ_RESULT(HALVORA_QUIC_BUFFER_TOO_SMALL),
    HQ_RESULT(HALVORA_QUIC_ERR_INVALID),
    HQ_RESULT(HALVORA_QUIC_ERR_REJECTED),
    HQ_RESULT(HALVORA_QUIC_ERR_WOULD_BLOCK),
    HQ_RESULT(HALVORA_QUIC_ERR_INTERNAL),
    HQ_RESULT(HALVORA_QUIC_ERR_ENDPOINT_CREATE),
    HQ_RESULT(HALVORA_QUIC_ERR_LOCAL_ADDR),
    HQ_RESULT(HALVORA_QUIC_ERR_DATAGRAMS_UNAVAILABLE),
    HQ_RESULT(HALVORA_QUIC_ERR_DATAGRAM_SEND),
};

#undef HQ_RESULT

}  // namespace

extern "C" HALVORA_QUIC_API const char* halvora_quic_version(void) { return kVersion; }

extern "C" HALVORA_QUIC_API const char* halvora_quic_result_name(int32_t code) {
  for (const ResultName& entry : kResultNames) {
    if (entry.code == code) return entry.name;
  }
  return "unknown result";
}
