/* SPDX-License-Identifier: MIT */
/*
 * halvora-quic: peer-to-peer QUIC transport with a plain C interface.
 *
 * A host opens a runtime, opens endpoints on UDP sockets, connects to other
 * instances of this library with mutual Ed25519 raw-public-key
 * authentication (TLS 1.3, RFC 7250), exchanges bytes over QUIC streams and
 * RFC 9221 datagrams, and learns every asynchronous outcome by polling one
 * event queue with halvora_quic_next_event(). The library never calls back
 * into the host.
 *
 * General rules that hold for every function below:
 *  - Every argument is copied before the call returns; the host keeps
 *    ownership of its buffers and may reuse them at once.
 *  - Handles are unsigned 64-bit numbers drawn from one counter per runtime
 *    (first 1, never reused); 0 never names an object.
 *  - A call that returns an error produces no event for that call.
 *  - Result -1 never writes the last-error text unless stated; -2 and codes
 *    from -1001 down record one; success never writes or clears it.
 *  - No exception or fault crosses this interface: an internal fault is
 *    returned as HALVORA_QUIC_ERR_INTERNAL (-1000) without a text.
 *  - All functions may be called from any host thread, concurrently, except
 *    that halvora_quic_runtime_close() is called once per runtime and no
 *    call on that runtime may begin after it has returned.
 *  - The four close functions ignore a NULL runtime and handles that name
 *    nothing open.
 *
 * Compatibility: within one major version, new event kinds, flags and
 * result codes may be added and functions may be appended; existing
 * functions and the layout of halvora_quic_event never change. A host must
 * ignore event kinds it does not know.
 */
#ifndef HALVORA_QUIC_H
#define HALVORA_QUIC_H

#include <stdbool.h>
#include <stdint.h>

#define HALVORA_QUIC_VERSION_MAJOR 0
#define HALVORA_QUIC_VERSION_MINOR 2
#define HALVORA_QUIC_VERSION_PATCH 0
/** The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH (0.2.0 is
 *  200), for comparisons in the preprocessor. */
#define HALVORA_QUIC_VERSION_NUMBER \
  (HALVORA_QUIC_VERSION_MAJOR * 10000 + HALVORA_QUIC_VERSION_MINOR * 100 + HALVORA_QUIC_VERSION_PATCH)

/* One export macro for the whole interface. HALVORA_QUIC_BUILDING is defined
 * only while the library itself is compiled; HALVORA_QUIC_STATIC by hosts
 * that link a static build. */
#if defined(HALVORA_QUIC_BUILDING) && defined(HALVORA_QUIC_STATIC)
#error "HALVORA_QUIC_BUILDING and HALVORA_QUIC_STATIC must not both be defined"
#endif
#if defined(_WIN32)
#if defined(HALVORA_QUIC_BUILDING)
#define HALVORA_QUIC_API __declspec(dllexport)
#elif defined(HALVORA_QUIC_STATIC)
#define HALVORA_QUIC_API
#else
#define HALVORA_QUIC_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define HALVORA_QUIC_API __attribute__((visibility("default")))
#else
#define HALVORA_QUIC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */

/** Success. */
#define HALVORA_QUIC_OK 0
/** Bad argument (NULL, handle 0, negative length), unknown handle, object
 *  not (yet) usable, or the call was refused because the runtime is
 *  closing. The last-error text is left alone unless stated. */
#define HALVORA_QUIC_ERR_INVALID (-1)
/** An argument's value was rejected, or the operation does not apply to the
 *  object. The last-error text says why, unless stated otherwise. */
#define HALVORA_QUIC_ERR_REJECTED (-2)
/** The stream already holds 256 unsent send requests; nothing was queued.
 *  Poll events and try again later. */
#define HALVORA_QUIC_ERR_WOULD_BLOCK (-3)
/** An internal fault was caught, the executor could not start, or the
 *  system random source failed. No last-error text. */
#define HALVORA_QUIC_ERR_INTERNAL (-1000)
/** The QUIC endpoint could not be created (socket, TLS or endpoint). */
#define HALVORA_QUIC_ERR_ENDPOINT_CREATE (-1001)
/** The bound local address could not be read. */
#define HALVORA_QUIC_ERR_LOCAL_ADDR (-1002)
/** Datagrams are not available on the connection. */
#define HALVORA_QUIC_ERR_DATAGRAMS_UNAVAILABLE (-1003)
/** A datagram could not be handed to the connection. */
#define HALVORA_QUIC_ERR_DATAGRAM_SEND (-1004)

/* Results of halvora_quic_next_event(). */
/** An event was removed from the queue and written out. */
#define HALVORA_QUIC_EVENT_READY 1
/** No event: the queue was empty and the call did not wait, the time limit
 *  passed, or the runtime is closing. */
#define HALVORA_QUIC_NO_EVENT 0
/** The front event's payload is larger than the buffer; nothing was
 *  removed. The needed length is in *payload_len_out. */
#define HALVORA_QUIC_BUFFER_TOO_SMALL 2

/* ------------------------------------------------------------------ */
/* Events                                                              */
/* ------------------------------------------------------------------ */

/** An incoming connection finished its handshake. Fields: endpoint,
 *  connection, peer_id; payload: the peer's 44-byte SubjectPublicKeyInfo. */
#define HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED 1u
/** An outgoing connection finished its side of the handshake, one round
 *  trip in: the peer's key is verified and streams may be used. A server
 *  that refuses this side's key closes the connection right after, with
 *  CONNECTION_CLOSED carrying the TLS alert (code 0x100 + the alert, e.g.
 *  298 for bad_certificate, and a reason naming it). Fields: endpoint,
 *  connection, peer_id; payload: the peer's 44-byte SubjectPublicKeyInfo. */
#define HALVORA_QUIC_EVENT_CONNECTION_CONNECTED 2u
/** A connection ended, for whatever reason; its handle is gone. Fields:
 *  endpoint, connection, code, peer_id (zeros when the peer was never
 *  identified); payload: the reason as UTF-8, not NUL-terminated, possibly
 *  empty. Exactly one per connection the host learnt of. */
#define HALVORA_QUIC_EVENT_CONNECTION_CLOSED 3u
/** A datagram arrived. Fields: endpoint, connection; payload: its bytes
 *  (possibly empty). */
#define HALVORA_QUIC_EVENT_DATAGRAM 4u
/** The peer opened a stream. Fields: flags (UNIDIRECTIONAL or 0), endpoint,
 *  connection, stream. No payload. */
#define HALVORA_QUIC_EVENT_STREAM_OPENED 5u
/** Bytes arrived on a stream (1 to 65536 per event, in order, boundaries as
 *  the transport delivered them), or, with flags FIN, the peer finished its
 *  sending side and the event carries no bytes. Fields: flags, endpoint,
 *  connection, stream. */
#define HALVORA_QUIC_EVENT_STREAM_DATA 6u
/** A stream ended; its handle is gone. Fields: endpoint, connection, stream,
 *  code (0 for a clean end, the peer's or host's code after an abort, 1
 *  after a failure). Exactly one per stream. No payload. */
#define HALVORA_QUIC_EVENT_STREAM_CLOSED 7u
/** An endpoint ended, after the CONNECTION_CLOSED events of all its
 *  connections. Fields: endpoint. No payload. */
#define HALVORA_QUIC_EVENT_ENDPOINT_CLOSED 8u

/** With STREAM_DATA: the peer finished its sending side cleanly. */
#define HALVORA_QUIC_EVENT_FLAG_FIN 1u
/** With STREAM_OPENED: the stream is unidirectional (receive only). */
#define HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL 2u

/** Largest close code: QUIC varints stop at 2^62-1; larger codes passed to
 *  the close functions are replaced by this value. */
#define HALVORA_QUIC_MAX_CODE UINT64_C(4611686018427387903)

/** The fixed 80-byte, little-endian event record. Fields that a kind does
 *  not name are 0. */
typedef struct halvora_quic_event {
  uint32_t kind;        /* offset 0: HALVORA_QUIC_EVENT_* */
  uint32_t flags;       /* offset 4: HALVORA_QUIC_EVENT_FLAG_* */
  uint64_t endpoint;    /* offset 8 */
  uint64_t connection;  /* offset 16 */
  uint64_t stream;      /* offset 24 */
  uint64_t code;        /* offset 32: close code for kinds 3 and 7 */
  uint32_t data_len;    /* offset 40: payload length delivered */
  uint32_t reserved;    /* offset 44: always 0 */
  uint8_t peer_id[32];  /* offset 48: PeerId for kinds 1, 2 and 3 */
} halvora_quic_event;

/** Opaque runtime. */
typedef struct halvora_quic_runtime halvora_quic_runtime;

/* ------------------------------------------------------------------ */
/* Runtime                                                             */
/* ------------------------------------------------------------------ */

/**
 * Opens a runtime with its own two worker threads, handle tables and event
 * queue. Writes NULL to *runtime_out first, the new runtime only on success.
 * Opens no socket. Thread-safe.
 * @return 0; -1 runtime_out is NULL; -1000 the executor could not start.
 */
HALVORA_QUIC_API int32_t halvora_quic_runtime_open(halvora_quic_runtime** runtime_out);

/**
 * Closes a runtime: refuses new calls, wakes blocked halvora_quic_next_event
 * calls (they return 0), waits for calls in flight, closes every endpoint,
 * connection and stream (peers see the close; no events reach the host),
 * and stops the worker threads (waiting at most 5 seconds). The pointer is
 * invalid afterwards. Call once per runtime; NULL does nothing.
 */
HALVORA_QUIC_API void halvora_quic_runtime_close(halvora_quic_runtime* runtime);

/* ------------------------------------------------------------------ */
/* Events and errors                                                   */
/* ------------------------------------------------------------------ */

/**
 * Takes the next event, first in first out.
 * @param timeout_ms  > 0 wait at most this long; 0 do not wait; < 0 wait
 *                    without limit (until an event or the runtime closes).
 * @param event_out   required; written only when 1 is returned.
 * @param payload_buf receives the payload; may be NULL only if payload_cap
 *                    is 0. Valid until the host reuses it (it is the host's).
 * @param payload_cap capacity of payload_buf, not negative.
 * @param payload_len_out may be NULL; receives the front event's payload
 *                    length (0 when no event).
 * @return 1 event delivered; 0 no event; 2 payload larger than payload_cap
 *         (the event stays queued, *payload_len_out says the size needed);
 *         -1 bad argument or runtime closing; -1000 internal fault.
 *         Never records a last-error text.
 * Any number of threads may wait at once; each event goes to one of them.
 */
HALVORA_QUIC_API int32_t halvora_quic_next_event(halvora_quic_runtime* runtime, int32_t timeout_ms,
                                                 halvora_quic_event* event_out, uint8_t* payload_buf,
                                                 int32_t payload_cap, uint32_t* payload_len_out);

/**
 * Copies the most recent recorded failure text of the runtime (UTF-8) into
 * buf, truncated to buf_cap - 1 bytes and NUL-terminated. Reading does not
 * clear it. The slot is shared by all threads: the last writer wins.
 * @return bytes copied (not counting the NUL); -1 buf NULL, buf_cap < 1 or
 *         runtime closing; -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_last_error(halvora_quic_runtime* runtime, char* buf, int32_t buf_cap);

/* ------------------------------------------------------------------ */
/* Identity (no runtime needed)                                        */
/* ------------------------------------------------------------------ */

/**
 * Writes a new random 32-byte Ed25519 seed to seed_out. The seed is the
 * endpoint's secret key: store it as such. Thread-safe.
 * @return 0; -1 seed_out NULL; -1000 the system random source failed.
 */
HALVORA_QUIC_API int32_t halvora_quic_generate_seed(uint8_t* seed_out);

/**
 * Derives the PeerId (SHA-256 of the 44-byte SubjectPublicKeyInfo DER of
 * the Ed25519 public key) of a 32-byte seed, and optionally the SPKI itself.
 * Nothing is written on failure. Thread-safe.
 * @param spki_out NULL or 44 writable bytes.
 * @return 0; -1 seed or peer_id_out NULL; -2 the key could not be derived;
 *         -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_peer_id_from_seed(const uint8_t* seed, uint8_t* peer_id_out,
                                                        uint8_t* spki_out);

/* ------------------------------------------------------------------ */
/* Version and result names (no runtime needed)                        */
/* ------------------------------------------------------------------ */

/**
 * The version of the loaded library, "MAJOR.MINOR.PATCH" (static text,
 * never NULL). A host compares it with the header's HALVORA_QUIC_VERSION_*
 * macros to learn which library it runs against. Never fails; thread-safe.
 */
HALVORA_QUIC_API const char* halvora_quic_version(void);

/**
 * The name of a result code as the header spells it: "HALVORA_QUIC_OK" for
 * 0, "HALVORA_QUIC_ERR_WOULD_BLOCK" for -3, "HALVORA_QUIC_EVENT_READY" and
 * "HALVORA_QUIC_BUFFER_TOO_SMALL" for 1 and 2; "unknown result" for any
 * other value. Static text, never NULL. Never fails; thread-safe.
 */
HALVORA_QUIC_API const char* halvora_quic_result_name(int32_t code);

/* ------------------------------------------------------------------ */
/* Endpoints                                                           */
/* ------------------------------------------------------------------ */

/**
 * Opens an endpoint on a UDP socket.
 * @param bind_addr "a.b.c.d:port" or "[v6]:port"; NULL or blank means
 *                  "0.0.0.0:0". Surrounding white space is ignored; no host
 *                  names are resolved.
 * @param seed      32 bytes, required: the endpoint's identity.
 * @param accept_incoming true: peers may connect to this endpoint.
 * @param trust_mode 0: allow-list of allowed_peers (changeable with
 *                  halvora_quic_endpoint_set_peer_allowed); 1: any peer
 *                  proving an Ed25519 key. Other values are rejected.
 * @param allowed_peers allowed_peer_count * 32 bytes of PeerIds; may be NULL
 *                  when the count is 0.
 * @param endpoint_out required; receives the handle (0 on failure).
 * @param local_port_out may be NULL; receives the bound UDP port.
 * @param alpn      NULL or blank: "halvora-quic-v1"; at most 255 bytes.
 *                  Only endpoints with equal ALPN identifiers connect.
 * @return 0; -1 bad argument or runtime closing; -2 a rejected address,
 *         ALPN, seed or trust_mode (with text); -1001 the socket or QUIC
 *         endpoint could not be created (with text); -1002 the local
 *         address could not be read (with text); -1000 internal fault.
 *         On failure nothing stays bound and no handle is consumed.
 */
HALVORA_QUIC_API int32_t halvora_quic_endpoint_open(halvora_quic_runtime* runtime, const char* bind_addr,
                                                    const uint8_t* seed, bool accept_incoming,
                                                    uint32_t trust_mode, const uint8_t* allowed_peers,
                                                    int32_t allowed_peer_count, uint64_t* endpoint_out,
                                                    uint16_t* local_port_out, const char* alpn);

/**
 * Closes an endpoint and every connection on it. Queues, for each
 * connection, the STREAM_CLOSED event of each of its open streams (code 0)
 * and then its CONNECTION_CLOSED (code 0, "endpoint closed"); then
 * ENDPOINT_CLOSED. Returns at once.
 */
HALVORA_QUIC_API void halvora_quic_endpoint_close(halvora_quic_runtime* runtime, uint64_t endpoint);

/**
 * Adds (allowed != 0) or removes (allowed == 0) a PeerId in an allow-list
 * endpoint's trust set. Takes effect at the next handshake; existing
 * connections are not touched.
 * @return 0; -1 bad argument, unknown endpoint or runtime closing; -2 the
 *         endpoint does not use an allow-list (text "endpoint trust policy
 *         is not an allowlist"); -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_endpoint_set_peer_allowed(halvora_quic_runtime* runtime,
                                                                uint64_t endpoint, const uint8_t* peer_id,
                                                                int32_t allowed);

/* ------------------------------------------------------------------ */
/* Connections                                                         */
/* ------------------------------------------------------------------ */

/**
 * Starts an outgoing connection and returns its handle at once; the outcome
 * arrives as CONNECTION_CONNECTED or CONNECTION_CLOSED (code 1, with the
 * reason also stored as last-error text). A refusal by the server of this
 * side's key comes after CONNECTION_CONNECTED, as the server's close.
 * @param remote_addr required, "a.b.c.d:port" or "[v6]:port".
 * @param server_name NULL or blank for the default TLS server name.
 * @param expected_peer_id NULL, or 32 bytes: only this PeerId is accepted,
 *                  instead of the endpoint's trust policy.
 * @param connection_out required; receives the handle (0 on failure).
 * @return 0; -1 bad argument, unknown or closing endpoint, runtime closing;
 *         -2 remote_addr unparsable (with text) or a text argument that is
 *         not UTF-8 (no text); -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_connection_open(halvora_quic_runtime* runtime, uint64_t endpoint,
                                                      const char* remote_addr, const char* server_name,
                                                      const uint8_t* expected_peer_id,
                                                      uint64_t* connection_out);

/**
 * Closes a connection with an application code (values above 2^62-1 become
 * 2^62-1) and a reason (NULL or invalid UTF-8: "closed"). Queues the
 * STREAM_CLOSED events of its streams, then CONNECTION_CLOSED, before it
 * returns; the peer receives the code and reason (at most its first 1024
 * bytes, cut before a split UTF-8 sequence; the local event carries it
 * whole). Returns at once.
 */
HALVORA_QUIC_API void halvora_quic_connection_close(halvora_quic_runtime* runtime, uint64_t connection,
                                                    uint64_t code, const char* reason);

/* ------------------------------------------------------------------ */
/* Datagrams (RFC 9221)                                                */
/* ------------------------------------------------------------------ */

/**
 * Reads the largest datagram payload the connection can send now. It can
 * change during the connection's life.
 * @return 0 with *size_out set; -1 bad argument, unknown or not yet
 *         established connection; -1003 datagrams unavailable (with text);
 *         -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_connection_max_datagram_size(halvora_quic_runtime* runtime,
                                                                   uint64_t connection, int32_t* size_out);

/**
 * Queues one datagram without waiting. When the send buffer (1 MiB) is
 * full, the oldest queued datagrams are dropped. Delivery is not
 * guaranteed. data may be NULL when len is 0.
 * @return 0 queued; -1 bad argument, unknown or not yet established
 *         connection; -2 larger than the current maximum (with text); -1004
 *         datagrams unavailable or connection lost (with text); -1000
 *         internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_connection_send_datagram(halvora_quic_runtime* runtime,
                                                               uint64_t connection, const uint8_t* data,
                                                               int32_t len);

/* ------------------------------------------------------------------ */
/* Connection statistics                                               */
/* ------------------------------------------------------------------ */

/** Size of the first version of halvora_quic_connection_stats; smaller
 *  sizes are refused. */
#define HALVORA_QUIC_CONNECTION_STATS_SIZE_V1 272u
/** Capacity of the address texts, NUL included. */
#define HALVORA_QUIC_ADDRESS_TEXT_CAPACITY 64

/** How a connection is doing. Versioned by size: the host sets `size` to
 *  sizeof its own copy of this record before the call; the library fills
 *  the fields that fit in both its version and the host's, writes the
 *  number of bytes it filled back to `size`, and leaves every byte beyond
 *  them alone. Fields are only ever appended, so an older host's shorter
 *  record is filled as far as it reaches, and a newer host sees from
 *  `size` which fields this library knew. Byte and packet counts are UDP
 *  payloads and UDP datagrams, since the connection began. Like struct
 *  stat and stat(), the record is named by its tag alone, which it shares
 *  with its function:
 *      struct halvora_quic_connection_stats stats = {sizeof stats};
 *      halvora_quic_connection_stats(runtime, connection, &stats); */
struct halvora_quic_connection_stats {
  uint32_t size;                 /* offset 0: in: sizeof the host's record; out: bytes filled */
  uint32_t reserved;             /* offset 4: 0 */
  uint64_t smoothed_rtt_us;      /* offset 8: 0 until the first round-trip sample */
  uint64_t min_rtt_us;           /* offset 16 */
  uint64_t latest_rtt_us;        /* offset 24 */
  uint64_t rtt_variation_us;     /* offset 32 */
  uint64_t congestion_window;    /* offset 40: bytes */
  uint64_t bytes_in_flight;      /* offset 48: sent, not yet acknowledged or declared lost */
  uint64_t path_max_udp_payload; /* offset 56: largest UDP payload known to cross the path */
  uint64_t
      max_datagram_size;     /* offset 64: as halvora_quic_connection_max_datagram_size; 0 when unavailable */
  uint64_t bytes_sent;       /* offset 72 */
  uint64_t packets_sent;     /* offset 80 */
  uint64_t bytes_received;   /* offset 88 */
  uint64_t packets_received; /* offset 96 */
  uint64_t packets_lost;     /* offset 104: packets declared lost that carried stream data (a
                                packet with data of n streams counts n times) */
  uint64_t pto_count;        /* offset 112: probe timeouts */
  uint64_t local_streams;    /* offset 120: open streams this end opened */
  uint64_t peer_streams;     /* offset 128: open streams the peer opened */
  uint64_t age_ms;           /* offset 136: since the connection was started or accepted */
  char local_address[HALVORA_QUIC_ADDRESS_TEXT_CAPACITY];  /* offset 144: "a.b.c.d:port" or "[v6]:port" */
  char remote_address[HALVORA_QUIC_ADDRESS_TEXT_CAPACITY]; /* offset 208: NUL-terminated */
};

/**
 * Copies the latest statistics of a connection into *out (see the record
 * for the size rule). The figures of the transport are refreshed by the
 * connection's worker at most once a millisecond while it sends; the byte
 * and packet counts are current. Never waits for the network or a worker,
 * so it may be called often, from any thread. A connection still in its
 * handshake gives what is known so far (round-trip fields 0 before the
 * first sample).
 * @return 0 with *out filled; -1 bad argument (out NULL, out->size smaller
 *         than HALVORA_QUIC_CONNECTION_STATS_SIZE_V1, handle 0), unknown or
 *         closed connection, or runtime closing (nothing written); -1000
 *         internal fault. Never records a last-error text.
 */
HALVORA_QUIC_API int32_t halvora_quic_connection_stats(halvora_quic_runtime* runtime, uint64_t connection,
                                                       struct halvora_quic_connection_stats* out);

/* ------------------------------------------------------------------ */
/* Streams                                                             */
/* ------------------------------------------------------------------ */

/**
 * Opens a stream on an established connection (bidirectional != 0: both
 * directions; 0: send only) and returns its handle at once. Sends may be
 * queued right away; they are written once the peer grants the stream. No
 * event announces a stream the host opened.
 * @return 0; -1 bad argument, unknown, not yet established or closed
 *         connection; -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_stream_open(halvora_quic_runtime* runtime, uint64_t connection,
                                                  int32_t bidirectional, uint64_t* stream_out);

/**
 * Queues len bytes (copied) to be written in order, unchanged; fin != 0
 * finishes the sending side after them. Never waits.
 * @return 0 queued; -1 bad argument, unknown handle or the sending side has
 *         ended (text "cannot send on closed or inbound unidirectional
 *         stream" when the stream has no sending side any more); -3 256
 *         requests are already waiting (nothing queued; retry later);
 *         -1000 internal fault.
 */
HALVORA_QUIC_API int32_t halvora_quic_stream_send(halvora_quic_runtime* runtime, uint64_t stream,
                                                  const uint8_t* data, int32_t len, int32_t fin);

/**
 * Closes a stream. code 0: graceful (queued bytes are written and the
 * sending side finished; STREAM_CLOSED follows later). Otherwise abortive:
 * queued bytes are dropped, both directions are reset/stopped with the code
 * (clamped to 2^62-1), and STREAM_CLOSED is queued before the call returns.
 * The handle is unknown afterwards.
 */
HALVORA_QUIC_API void halvora_quic_stream_close(halvora_quic_runtime* runtime, uint64_t stream,
                                                uint64_t code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HALVORA_QUIC_H */
