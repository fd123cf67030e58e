// ConnectionEntry: the runtime's record of one connection, outgoing or
// accepted, shared by the connections table, the connection's own task, its
// receive tasks and the calls using it. teardown_connection is the only way
// a connection ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/close_signal.h"
#include "identity/peer_id.h"
#include "quic/connection.h"
#include "runtime/endpoint_entry.h"
#include "runtime/event_producers.h"

namespace hq::runtime {

struct RuntimeShared;
struct StreamEntry;

// What a finished handshake established: the peer's 44-byte SPKI, the QUIC
// connection and the PeerId of that SPKI.
struct EstablishedConnection {
  std::vector<std::uint8_t> peer_spki;
  std::shared_ptr<quic::Connection> quic;
  PeerId peer_id;
};

struct ConnectionEntry {
  ConnectionEntry(std::shared_ptr<EndpointEntry> endpoint_record, std::uint64_t connection_handle)
      : endpoint_entry(std::move(endpoint_record)),
        endpoint(endpoint_entry->handle),
        handle(connection_handle) {}
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

  // The endpoint's strand: every task of this connection runs on it.
  const asio::any_io_executor& strand() const { return endpoint_entry->strand(); }

  // The QUIC connection once established, else null. Takes the
  // `established` lock only for the copy.
  std::shared_ptr<quic::Connection> quic_connection();
  // The QUIC connection whose statistics the host reads: the established
  // one, or an outgoing one still in its handshake. Null when there is none.
  std::shared_ptr<quic::Connection> stats_source();
  // An outgoing connection's attempt, from its start.
  void note_attempt(const std::shared_ptr<quic::Connection>& connection);
  // The authenticated peer, or 32 zero bytes before identification.
  PeerId peer_id();

  // The closed marks bounded producers test under the streams lock (for
  // datagrams no stream is given).
  CloseMarks close_marks(const std::atomic<bool>* stream_closed = nullptr) {
    return CloseMarks{streams_mutex, closed, stream_closed};
  }

  std::shared_ptr<EndpointEntry> endpoint_entry;
  // Set by teardown_connection (and by the supervisor when it stops the
  // receive tasks); every task of the connection watches it.
  async::CloseSignal close_signal;
  std::uint64_t endpoint;
  std::uint64_t handle;

  // Empty while an outgoing handshake runs; filled once, under the streams
  // lock, while `closed` is false.
  std::mutex established_mutex;
  std::optional<EstablishedConnection> established;
  std::weak_ptr<quic::Connection> attempt;

  // The streams lock: after the endpoint's connections lock, before the
  // table locks, a stream's own lock, `established`, `peer` and the event
  // queue. `closed` turns true once, under this lock, in
  // teardown_connection; bounded producers test it under the same lock.
  std::mutex streams_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  std::atomic<bool> closed{false};

  // Filled together with `established`.
  std::mutex peer_mutex;
  std::optional<PeerId> peer;
};

// The connection with this handle, or null (handle 0, unknown, faulted
// table). The table lock is released before returning.
std::shared_ptr<ConnectionEntry> find_connection(RuntimeShared& shared, std::uint64_t handle);

// Largest close code: QUIC variable-length integers stop at 2^62-1.
inline constexpr std::uint64_t kMaxCloseCode = (std::uint64_t{1} << 62) - 1;

// Ends the connection once, in this order: marks it closed, closes the QUIC
// connection with the code (clamped) and reason, tears down its streams
// (their closed events first), sets its close signal, queues
// HALVORA_QUIC_EVENT_CONNECTION_CLOSED and unregisters it. Then, when
// asked, removes it from its endpoint's set (teardown_endpoint, which holds
// that lock, passes false). Later calls do nothing: the first code and
// reason win.
void teardown_connection(RuntimeShared& shared, ConnectionEntry& entry, std::uint64_t code,
                         const std::string& reason, bool remove_from_endpoint);

}  // namespace hq::runtime
