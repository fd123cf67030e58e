// Hands the heap's free pages back to the system.
//
// The blocks of thousands of short-lived attempts (a flood of Initials) end
// up spread over the allocator's per-thread arenas; once the attempts are
// gone nearly all of it is free, but a few live blocks near each arena's
// top keep the pages resident. The caps on half-open attempts bound how
// much that can be; this returns it once such a burst is over. Keeping
// each connection's memory in chunks of its own returned it as well, but
// cost an idle connection a third more memory and, without a pool of
// chunks, half the handshake rate.
#pragma once

namespace hq::quic {

void free_heap_memory() noexcept;

}  // namespace hq::quic
