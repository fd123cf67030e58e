// The shared library is the whole of hq_ffi; this file only pins, at the
// point where the library is linked, the record layout hosts compile against.
#include <cstddef>

#include "halvora_quic.h"

static_assert(sizeof(halvora_quic_event) == 80);
static_assert(offsetof(halvora_quic_event, kind) == 0);
static_assert(offsetof(halvora_quic_event, flags) == 4);
static_assert(offsetof(halvora_quic_event, endpoint) == 8);
static_assert(offsetof(halvora_quic_event, connection) == 16);
static_assert(offsetof(halvora_quic_event, stream) == 24);
static_assert(offsetof(halvora_quic_event, code) == 32);
static_assert(offsetof(halvora_quic_event, data_len) == 40);
static_assert(offsetof(halvora_quic_event, reserved) == 44);
static_assert(offsetof(halvora_quic_event, peer_id) == 48);
