/* Compiles the public header as C11, pins the event record layout, and
 * calls the library through its C ABI the way a C host does. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "halvora_quic.h"

/* Hosts read this record straight from memory, so its size and offsets are part of the binary
   interface. The last field starts at 48 and takes 32 bytes, which gives 80 with no padding at the
   end. */
_Static_assert(sizeof(halvora_quic_event) == 80, "event record is 80 bytes");
_Static_assert(offsetof(halvora_quic_event, kind) == 0, "kind");
_Static_assert(offsetof(halvora_quic_event, flags) == 4, "flags");
_Static_assert(offsetof(halvora_quic_event, endpoint) == 8, "endpoint");
_Static_assert(offsetof(halvora_quic_event, connection) == 16, "connection");
_Static_assert(offsetof(halvora_quic_event, stream) == 24, "stream");
_Static_assert(offsetof(halvora_quic_event, code) == 32, "code");
_Static_assert(offsetof(halvora_quic_event, data_len) == 40, "data_len");
_Static_assert(offsetof(halvora_quic_event, reserved) == 44, "reserved");
_Static_assert(offsetof(halvora_quic_event, peer_id) == 48, "peer_id");
_Static_assert(sizeof(((halvora_quic_event*)0)->peer_id) == 32, "peer_id is 32 bytes");
_Static_assert(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED == 1 && HALVORA_QUIC_EVENT_ENDPOINT_CLOSED == 8,
               "event kinds 1 to 8");
/* The flags are separate bits, so both can be set in one value, as 1 | 2 = 3. */
_Static_assert(HALVORA_QUIC_EVENT_FLAG_FIN == 1 && HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL == 2, "flags");
_Static_assert(HALVORA_QUIC_ERR_INTERNAL == -1000 && HALVORA_QUIC_ERR_DATAGRAM_SEND == -1004, "result codes");

/* The field's name becomes the assertion message, so a failed build names the field that moved. */
#define STATS_AT(field, offset) \
  _Static_assert(offsetof(struct halvora_quic_connection_stats, field) == (offset), #field)
/* The last field starts at 208 and is 64 bytes long, which ends the record at 272. */
_Static_assert(sizeof(struct halvora_quic_connection_stats) == 272, "statistics record is 272 bytes");
_Static_assert(HALVORA_QUIC_CONNECTION_STATS_SIZE_V1 == 272, "first version's size");
STATS_AT(size, 0);
STATS_AT(reserved, 4);
/* From here to age_ms the fields follow each other in steps of 8 bytes. A field inserted among
   them would shift all later ones and fail their assertions. */
STATS_AT(smoothed_rtt_us, 8);
STATS_AT(min_rtt_us, 16);
STATS_AT(latest_rtt_us, 24);
STATS_AT(rtt_variation_us, 32);
STATS_AT(congestion_window, 40);
STATS_AT(bytes_in_flight, 48);
STATS_AT(path_max_udp_payload, 56);
STATS_AT(max_datagram_size, 64);
STATS_AT(bytes_sent, 72);
STATS_AT(packets_sent, 80);
STATS_AT(bytes_received, 88);
STATS_AT(packets_received, 96);
STATS_AT(packets_lost, 104);
STATS_AT(pto_count, 112);
STATS_AT(local_streams, 120);
STATS_AT(peer_streams, 128);
STATS_AT(age_ms, 136);
/* The first address text has 64 bytes as well, since 144 + 64 = 208 is where the second begins. */
STATS_AT(local_address, 144);
STATS_AT(remote_address, 208);
_Static_assert(sizeof(((struct halvora_quic_connection_stats*)0)->remote_address) == 64, "address text");

/* Shared by all checks in the program; main turns it into the exit status. */
static int failures = 0;

/* A failed check is reported and counted, but the function goes on, so code after it must not rely
   on the condition. The do/while form makes the macro one statement that fits in an unbraced if. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static void runtime_and_events(void) {
  CHECK(halvora_quic_runtime_open(NULL) == HALVORA_QUIC_ERR_INVALID);
  /* Closing NULL has no result to check; the call only has to return. */
  halvora_quic_runtime_close(NULL);

  halvora_quic_runtime* runtime = (halvora_quic_runtime*)&failures; /* must be overwritten */
  CHECK(halvora_quic_runtime_open(&runtime) == HALVORA_QUIC_OK);
  CHECK(runtime != NULL);

  halvora_quic_event event;
  /* The fill pattern makes any write by the library visible in the checks below. */
  memset(&event, 0xab, sizeof event);
  uint8_t payload[16];
  /* The start value is not zero, so the later check proves that the call stored the zero itself. */
  uint32_t payload_len = 77;
  CHECK(halvora_quic_next_event(runtime, 0, &event, payload, (int32_t)sizeof payload, &payload_len) ==
        HALVORA_QUIC_NO_EVENT);
  CHECK(payload_len == 0);
  CHECK(event.kind == 0xababababu); /* untouched without an event */
  CHECK(halvora_quic_next_event(runtime, 0, NULL, NULL, 0, NULL) == HALVORA_QUIC_ERR_INVALID);
  /* A missing payload buffer is refused when its stated capacity is 4. */
  CHECK(halvora_quic_next_event(runtime, 0, &event, NULL, 4, NULL) == HALVORA_QUIC_ERR_INVALID);
  CHECK(halvora_quic_next_event(runtime, 0, &event, payload, -1, NULL) == HALVORA_QUIC_ERR_INVALID);

  /* The x characters ensure that the empty text found below was written by the call and was not
     there before. */
  char text[8] = "xxxxxxx";
  CHECK(halvora_quic_last_error(runtime, text, (int32_t)sizeof text) == 0);
  CHECK(text[0] == '\0');
  CHECK(halvora_quic_last_error(runtime, NULL, 8) == HALVORA_QUIC_ERR_INVALID);
  CHECK(halvora_quic_last_error(runtime, text, 0) == HALVORA_QUIC_ERR_INVALID);

  /* The function and its record share a name, as stat() and struct stat. */
  struct halvora_quic_connection_stats stats;
  memset(&stats, 0xab, sizeof stats);
  /* The size is set after the fill, because the caller has to state how large its record is. */
  stats.size = sizeof stats;
  /* This runtime has opened no endpoint or connection, so handle 1 refers to nothing. It is
     refused with the same code as handle 0. */
  CHECK(halvora_quic_connection_stats(runtime, 1, &stats) == HALVORA_QUIC_ERR_INVALID);
  CHECK(halvora_quic_connection_stats(runtime, 0, &stats) == HALVORA_QUIC_ERR_INVALID);
  CHECK(halvora_quic_connection_stats(runtime, 1, NULL) == HALVORA_QUIC_ERR_INVALID);
  /* The refused calls must leave the record alone: the size and the fill pattern are both intact. */
  CHECK(stats.size == sizeof stats && stats.smoothed_rtt_us == UINT64_C(0xabababababababab));

  halvora_quic_runtime_close(runtime);
}

static void identity(void) {
  /* RFC 8032 section 7.1, TEST 1. */
  static const uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  static const uint8_t public_key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                         0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                         0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  uint8_t peer_id[32];
  uint8_t spki[44];
  CHECK(halvora_quic_peer_id_from_seed(seed, peer_id, spki) == HALVORA_QUIC_OK);
  /* The encoded key has 44 bytes, a 12-byte header followed by the 32 bytes of the raw public key,
     so the comparison starts at offset 12. */
  CHECK(memcmp(spki + 12, public_key, 32) == 0);
  /* With both outputs NULL the call is an error, even though the seed is valid. */
  CHECK(halvora_quic_peer_id_from_seed(seed, NULL, NULL) == HALVORA_QUIC_ERR_INVALID);

  uint8_t fresh[32];
  CHECK(halvora_quic_generate_seed(fresh) == HALVORA_QUIC_OK);
  CHECK(halvora_quic_generate_seed(NULL) == HALVORA_QUIC_ERR_INVALID);
}

#define TEXT_OF(x) #x
/* Two steps are needed because # does not expand its operand. TEXT first expands the version macro
   to its number, and TEXT_OF then quotes it; TEXT_OF alone would quote the macro's name. */
#define TEXT(x) TEXT_OF(x)

/* Minor and patch get two decimal digits each, so a version 1.2.3 would give 10203. */
_Static_assert(HALVORA_QUIC_VERSION_NUMBER == HALVORA_QUIC_VERSION_MAJOR * 10000 +
                                                  HALVORA_QUIC_VERSION_MINOR * 100 +
                                                  HALVORA_QUIC_VERSION_PATCH,
               "combined version number");

static void version_and_result_names(void) {
  const char* version = halvora_quic_version();
  CHECK(version != NULL);
  /* CHECK does not stop the function, so strcmp needs its own guard against a null pointer. */
  if (version != NULL) {
    CHECK(strcmp(version, TEXT(HALVORA_QUIC_VERSION_MAJOR) "." TEXT(HALVORA_QUIC_VERSION_MINOR) "." TEXT(
                              HALVORA_QUIC_VERSION_PATCH)) == 0);
  }

  /* Every result code of the header, spelt by the header itself. */
#define NAMED(code) \
  { code, #code }
  /* In NAMED the code expands to its number while #code keeps the spelling, so number and name
     come from the same token and cannot drift apart. */
  static const struct {
    int32_t code;
    const char* name;
  } results[] = {
      NAMED(HALVORA_QUIC_OK),
      NAMED(HALVORA_QUIC_ERR_INVALID),
      NAMED(HALVORA_QUIC_ERR_REJECTED),
      NAMED(HALVORA_QUIC_ERR_WOULD_BLOCK),
      NAMED(HALVORA_QUIC_ERR_INTERNAL),
      NAMED(HALVORA_QUIC_ERR_ENDPOINT_CREATE),
      NAMED(HALVORA_QUIC_ERR_LOCAL_ADDR),
      NAMED(HALVORA_QUIC_ERR_DATAGRAMS_UNAVAILABLE),
      NAMED(HALVORA_QUIC_ERR_DATAGRAM_SEND),
      NAMED(HALVORA_QUIC_EVENT_READY),
      NAMED(HALVORA_QUIC_BUFFER_TOO_SMALL),
  };
#undef NAMED
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    const char* name = halvora_quic_result_name(results[i].code);
    CHECK(name != NULL && strcmp(name, results[i].name) == 0);
  }
  /* The lookup sees only a number, and for this one it answers with the name of HALVORA_QUIC_OK.
     That is why the constant is missing from the table, where its own spelling would be expected. */
  CHECK(strcmp(halvora_quic_result_name(HALVORA_QUIC_NO_EVENT), "HALVORA_QUIC_OK") == 0);
  /* The values -999 and -1005 lie just outside the block from -1000 to -1004, and the two extremes
     of the type would expose a lookup that uses the number as an index without a range check. */
  static const int32_t unknown[] = {3, -4, -999, -1005, INT32_MIN, INT32_MAX};
  for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
    CHECK(strcmp(halvora_quic_result_name(unknown[i]), "unknown result") == 0);
  }
}

int main(void) {
  version_and_result_names();
  runtime_and_events();
  identity();
  /* The functions above return nothing, so the shared counter is the only record of a failure. The
     nonzero status passes it on to whatever runs the program. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("c_abi_test: all checks passed");
  return 0;
}
