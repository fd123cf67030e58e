/* A host that closes its runtime from an exit handler, after the calling
 * thread's own objects are gone: the close queues the endpoint's closed
 * event from this thread, which must touch nothing of the thread's. */
#include <stdio.h>
#include <stdlib.h>

#include "halvora_quic.h"

static halvora_quic_runtime* runtime;

static void close_at_exit(void) { halvora_quic_runtime_close(runtime); }

/* A runtime with one endpoint, whose close queues an event on this thread. */
static int open_runtime(void) {
  uint8_t seed[32];
  uint64_t endpoint = 0;
  uint16_t port = 0;
  if (halvora_quic_runtime_open(&runtime) != HALVORA_QUIC_OK) return 0;
  if (halvora_quic_generate_seed(seed) != HALVORA_QUIC_OK) return 0;
  return halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed, false, 1, NULL, 0, &endpoint, &port,
                                    NULL) == HALVORA_QUIC_OK;
}

int main(void) {
  /* The first runtime is closed here, the second by the exit handler. */
  if (!open_runtime()) return 1;
  halvora_quic_runtime_close(runtime);
  if (!open_runtime()) return 1;
  if (atexit(close_at_exit) != 0) return 1;
  return 0;
}
