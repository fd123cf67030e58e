// The engine's record of one QUIC stream, owned by its connection and
// touched only on the endpoint's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/fifo.h"
#include "quic/strand_waiter.h"

namespace hq::quic {

// A slice of a buffer that stays alive until the peer acknowledged it:
// ngtcp2 keeps pointers to stream data for retransmission.
struct SendChunk {
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
};

struct StreamState {
  StreamState(std::int64_t id, bool has_send, bool has_recv, const asio::any_io_executor& ex)
      : id(id), has_send(has_send), has_recv(has_recv), send_waiter(ex), recv_waiter(ex) {}

  std::int64_t id;
  bool has_send;
  bool has_recv;

  // Sending side. Offsets are stream offsets: [acked, sent) is in flight,
  // [sent, written) not yet handed to ngtcp2. `chunks` covers [acked, written).
  Fifo<SendChunk> chunks;
  std::uint64_t chunks_base = 0;  // stream offset where chunks.front() begins
  std::uint64_t acked_offset = 0;
  std::uint64_t sent_offset = 0;
  std::uint64_t written_offset = 0;
  // How far into `chunks` the unsent part starts, cached for the write loop.
  std::size_t unsent_chunk = 0;
  std::size_t unsent_chunk_offset = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool send_reset = false;    // we reset it
  bool peer_stopped = false;  // shut by the peer's STOP_SENDING, code not yet known
  bool in_send_queue = false;
  bool flow_blocked = false;
  std::optional<std::uint64_t> peer_stop_code;  // STOP_SENDING from the peer, known at close
  StrandWaiter send_waiter;

  // Receiving side: bytes received in order and not yet read.
  Fifo<std::vector<std::uint8_t>> recv_chunks;
  std::size_t recv_front_offset = 0;  // consumed bytes of recv_chunks.front()
  std::size_t recv_buffered = 0;
  bool fin_received = false;
  bool recv_end_read = false;
  bool recv_stopped = false;
  // Set by ReadInterrupter::interrupt(); the next interruptible read returns
  // at once, and clears it.
  bool recv_interrupted = false;
  std::optional<std::uint64_t> peer_reset_code;  // RESET_STREAM from the peer
  StrandWaiter recv_waiter;

  // ngtcp2 forgot the stream (fully closed on both sides).
  bool closed = false;
  // A peer's stream that the transport is done with (its end or reset came,
  // or ngtcp2 forgot it): its MAX_STREAMS credit is due once the reader has
  // let go of it too, by releasing its half or stopping it.
  bool credit_due = false;
  bool recv_released = false;
  // A peer's stream: MAX_STREAMS credit for it was handed back.
  bool credit_returned = false;

  bool has_unsent() const { return written_offset > sent_offset || (fin_requested && !fin_sent); }
};

}  // namespace hq::quic
