/* A minimal C host: opens a runtime, creates a seed, prints the PeerId that
 * belongs to it as 64 lower-case hex digits, and closes the runtime. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "halvora_quic.h"

int main(void) {
  halvora_quic_runtime* runtime = NULL;
  if (halvora_quic_runtime_open(&runtime) != HALVORA_QUIC_OK) {
    fprintf(stderr, "peer_id_host: could not open a runtime\n");
    return 1;
  }

  uint8_t seed[32];
  uint8_t peer_id[32];
  int status = 0;
  if (halvora_quic_generate_seed(seed) != HALVORA_QUIC_OK) {
    fprintf(stderr, "peer_id_host: could not generate a seed\n");
    status = 1;
  } else if (halvora_quic_peer_id_from_seed(seed, peer_id, NULL) != HALVORA_QUIC_OK) {
    fprintf(stderr, "peer_id_host: could not derive the PeerId\n");
    status = 1;
  } else {
    for (size_t i = 0; i < sizeof peer_id; ++i) printf("%02x", peer_id[i]);
    printf("\n");
  }
  /* The seed is the secret key; a real host would store it, this one drops it. */
  memset(seed, 0, sizeof seed);

  halvora_quic_runtime_close(runtime);
  return status;
}
