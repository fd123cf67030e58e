// A QUIC endpoint: one UDP socket, the connections on it, and their packet
// I/O. Incoming packets are routed to connections by connection ID; new
// connections are created for valid Initial packets when the endpoint has a
// server configuration; unknown versions are answered with Version
// Negotiation and packets for unknown connections with a stateless reset.
//
// Threading: the endpoint and its connections run on one strand
// (executor()). connect() and accept() are called on that strand; close()
// and the accessors from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quic/clock.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/connection_id.h"
#include "quic/datagram_arrivals.h"
#include "quic/half_open_limits.h"
#include "quic/handshake_activity.h"
#include "quic/reset_token_table.h"
#include "quic/retry_token.h"
#include "quic/strand_waiter.h"
#include "quic/token_bucket.h"
#include "quic/udp_socket.h"

namespace hq::quic {

class Endpoint : public std::enable_shared_from_this<Endpoint> {
  struct PrivateTag {};

 public:
  // Binds the socket and starts the endpoint's I/O on a new strand of `io`.
  // Without a server configuration the endpoint accepts no connections. The
  // endpoint and its connections read the time from `clock` (the system's
  // when null).
  static std::shared_ptr<Endpoint> create(asio::io_context& io, const UdpAddress& bind, bool dual_stack,
                                          std::shared_ptr<const ServerConfig> server, std::error_code& ec,
                                          std::shared_ptr<const EngineClock> clock = nullptr);

  Endpoint(PrivateTag, asio::io_context& io, std::shared_ptr<const ServerConfig> server,
           std::shared_ptr<const EngineClock> clock);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const asio::any_io_executor& executor() const { return strand_; }
  UdpAddress local_address(std::error_code& ec) const;
  bool accepts_incoming() const { return server_ != nullptr; }

  // The configuration connect() uses when given none. Any thread.
  void set_default_client_config(std::shared_ptr<const ClientConfig> config);

  struct ConnectOutcome {
    std::shared_ptr<Connection> connection;  // null on failure
    std::string error;                       // why the attempt could not start
  };
  // Starts a client connection (strand). The handshake runs in the
  // background; await Connection::handshake().
  ConnectOutcome connect(const UdpAddress& remote, const std::string& server_name,
                         std::shared_ptr<const ClientConfig> config = nullptr);

  // The next incoming connection, handshake still in progress, or null once
  // the endpoint is closed (strand).
  asio::awaitable<std::shared_ptr<Connection>> accept();

  // Closes every connection (including handshakes in progress) with an
  // application code and reason and stops accepting. The socket closes once
  // the connections' closing periods are over. Any thread.
  void close(std::uint64_t code, std::string reason);

  // The endpoint's clock jumped ahead (a test's): every connection acts on
  // what became due at once, as if its timer had fired. Any thread.
  void clock_moved();

  // For tests and benchmarks (strand or before use): send and receive
  // without GSO/GRO.
  void disable_offload();
  // For tests and benchmarks (strand or before use): other limits on
  // incoming attempts.
  void set_incoming_limits(const IncomingLimits& limits) { limits_ = limits; }

  struct Stats {
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t send_calls = 0;
    std::uint64_t dropped_in = 0;
    std::uint64_t version_negotiations = 0;
    std::uint64_t stateless_resets_sent = 0;
    std::uint64_t stateless_resets_limited = 0;  // left unsent by the rate limit
    std::uint64_t retries_sent = 0;
    std::uint64_t retry_tokens_refused = 0;  // forged, expired or someone else's
    std::uint64_t initials_refused = 0;      // beyond the caps on half-open attempts
    std::uint64_t attempts_displaced = 0;    // ended to make room for another source's
    std::uint64_t half_open = 0;             // incoming attempts now before their handshake completes
  };
  Stats stats() const;  // strand

 private:
  friend class Connection;

  asio::awaitable<void> receive_loop();
  asio::awaitable<void> writable_loop();
  void on_datagram(const RxDatagram& d, ngtcp2_tstamp ts);
  // Whether the datagram is for one of this endpoint's connections.
  bool for_a_connection(const RxDatagram& d) const;
  void handle_unknown(const RxDatagram& d, const ngtcp2_version_cid& vc, ngtcp2_tstamp ts);
  // An Initial for no connection of ours (endpoint_admission.cc).
  void accept_initial(const RxDatagram& d, ngtcp2_tstamp ts);
  void send_retry(const RxDatagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts);
  // With every place taken: ends the oldest attempt if its source holds
  // more than one attempt beyond `source`'s, and says whether it did.
  bool make_room_for(const SourceKey& source);
  void send_version_negotiation(const RxDatagram& d, const ngtcp2_version_cid& vc);
  void send_stateless_reset(const RxDatagram& d, const ngtcp2_version_cid& vc, ngtcp2_tstamp ts);
  void do_close(std::uint64_t code, const std::string& reason);
  void maybe_finish_close();

  // Connection registry.
  void register_cid(const ConnectionId& cid, const std::shared_ptr<Connection>& conn);
  void unregister_cid(const ConnectionId& cid);
  void remove_connection(Connection& conn);
  void stateless_reset_token(const ConnectionId& cid, std::uint8_t* token) const;
  // The peers' stateless-reset tokens, each with the connection it ends.
  void add_peer_reset_token(const ResetToken& token, Connection* conn) { reset_tokens_.add(token, conn); }
  void remove_peer_reset_token(const ResetToken& token, Connection* conn) {
    reset_tokens_.remove(token, conn);
  }

  // What connections tell the receive loop about the batch being read.
  const UdpAddress& bound_address() const { return local_; }
  // A handshake packet was read whose answer the peer waits for.
  void note_handshake_read() { ++handshake_reads_; }
  // `conn`'s datagram reader fell behind: it gets turns before the batch
  // goes on.
  void reader_fell_behind(std::shared_ptr<Connection> conn) { datagram_backlog_ = std::move(conn); }
  // Whether the batch holds more datagrams after the one being read.
  bool more_datagrams_in_batch() const { return datagrams_after_this_ > 0; }

  // Transmit path shared by the connections.
  std::uint8_t* tx_reserve(std::size_t need);
  void tx_commit(std::size_t len, const UdpAddress& to);
  bool tx_flush();
  bool tx_blocked() const { return tx_blocked_; }
  // Whether a connection may write and send outside a write round: not
  // inside a receive batch (which sends at its end), socket not blocked.
  bool may_send_now() const { return !in_receive_batch_ && !tx_blocked_; }
  // Sends one packet of its own (a close, a reset); while the socket is
  // blocked it is kept, up to a bound, and goes out once it is writable.
  void send_one(const std::uint8_t* data, std::size_t len, const UdpAddress& to);
  // Sends the queued packets unless a receive batch (which sends at its end)
  // is running or the socket is blocked.
  void flush_unbatched();
  // Puts `conn` into the next write round; the connection keeps track of
  // whether it is in one already.
  void queue_write(std::shared_ptr<Connection> conn);
  void run_pending_writes();

  // The clock the endpoint and its connections read.
  const std::shared_ptr<const EngineClock>& clock() const { return clock_; }
  // Where its connections record their handshakes' steps for the scheduler.
  HandshakeActivity& handshake_activity() const { return handshake_activity_; }

  asio::any_io_executor strand_;
  std::shared_ptr<const EngineClock> clock_;
  HandshakeActivity& handshake_activity_;
  const DatagramArrivals& datagram_arrivals_;  // the io_context's
  std::shared_ptr<const ServerConfig> server_;
  mutable std::mutex client_config_mutex_;
  std::shared_ptr<const ClientConfig> default_client_;
  std::unique_ptr<UdpSocket> socket_;
  UdpAddress local_;
  RecvBatch rx_;
  std::array<std::uint8_t, 32> reset_secret_{};
  ResetTokenTable reset_tokens_;  // the peers' tokens, by token
  // Stateless resets: a burst of 100 and 900 a second, so at most 1,000 in
  // any second; a peer needs one to learn that its connection is gone.
  TokenBucket reset_budget_{900, 100};
  IncomingLimits limits_;
  std::shared_ptr<HalfOpenTable> half_open_ = std::make_shared<HalfOpenTable>();
  std::deque<std::weak_ptr<Connection>> half_open_order_;  // oldest first; some no longer half-open
  RetryTokens retry_tokens_;

  std::unordered_map<ConnectionId, std::shared_ptr<Connection>, ConnectionIdHash> by_cid_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  StrandWaiter accept_waiter_;
  bool closing_ = false;
  bool socket_closed_ = false;

  std::vector<std::uint8_t> tx_buf_;
  std::size_t tx_used_ = 0;
  std::vector<TxTrain> tx_trains_;
  bool train_open_ = false;  // the last train may take more segments
  bool tx_blocked_ = false;
  struct HeldPacket {
    std::vector<std::uint8_t> bytes;
    UdpAddress to;
  };
  std::vector<HeldPacket> held_packets_;  // send_one's packets waiting for the socket
  std::vector<std::shared_ptr<Connection>> pending_writes_;
  bool pending_posted_ = false;
  bool in_receive_batch_ = false;
  // Datagrams of the current receive batch still to be read after the one
  // being read: other work waiting.
  std::size_t datagrams_after_this_ = 0;
  // Handshake packets read whose answer the peer waits for; counted, so the
  // receive loop can tell which ones it has not yet sent the answers of.
  std::uint64_t handshake_reads_ = 0;
  // A connection whose datagram reader fell behind during this batch.
  std::shared_ptr<Connection> datagram_backlog_;
  Stats stats_;
};

}  // namespace hq::quic
