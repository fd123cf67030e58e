// One QUIC connection over ngtcp2 and GnuTLS.
//
// Threading: everything of a connection runs on its endpoint's strand
// (executor()). Awaitable member functions must be awaited from a coroutine
// running on that strand. close(), max_datagram_size() and send_datagram()
// may be called from any thread.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/clock.h"
#include "quic/config.h"
#include "quic/connection_datagrams.h"
#include "quic/connection_error.h"
#include "quic/connection_id.h"
#include "quic/connection_stats.h"
#include "quic/connection_timer.h"
#include "quic/datagram_queue.h"
#include "quic/fifo.h"
#include "quic/half_open_limits.h"
#include "quic/handshake_activity.h"
#include "quic/reset_token_table.h"
#include "quic/result.h"
#include "quic/strand_waiter.h"
#include "quic/stream.h"
#include "quic/stream_credit.h"
#include "quic/stream_state.h"
#include "quic/udp_socket.h"
#include "quic/write_schedule.h"

namespace hq::quic {

class Endpoint;

// The peer's certificate list as the handshake presented it (for raw public
// keys: one entry, the SubjectPublicKeyInfo DER).
using CertificateList = std::vector<std::vector<std::uint8_t>>;

// Outcome of a non-waiting datagram send.
struct DatagramSendResult {
  enum class Kind { Queued, Unavailable, TooLarge, ConnectionLost };
  Kind kind = Kind::Queued;
  std::size_t max_size = 0;    // with TooLarge
  ConnectionError connection;  // with ConnectionLost
};

// What an endpoint learnt about an incoming attempt before making its
// connection.
struct IncomingAttempt {
  // From a valid Retry token: the Initial's DCID is then the Retry's SCID.
  const ngtcp2_cid* original_dcid = nullptr;
  ngtcp2_vec token{};
  std::chrono::milliseconds handshake_timeout{10000};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& executor() const { return strand_; }
  bool is_server() const { return server_; }
  const UdpAddress& remote_address() const { return remote_; }

  // --- any thread -------------------------------------------------------

  // Closes with an application error code and reason (a CONNECTION_CLOSE
  // frame of type 0x1d reaches the peer); in-progress handshakes are
  // abandoned. Idempotent: the first close wins. From the call on, nothing
  // else is sent: the peer learns of no stream reset or stop made on the
  // way to the close.
  void close(std::uint64_t code, std::string reason);
  // Refuses an incoming attempt (CONNECTION_REFUSED).
  void refuse();
  // Closes with a transport error code (a CONNECTION_CLOSE of type 0x1c), as
  // a stack that detected a violation would; for tests and diagnostics.
  void close_with_transport_error(std::uint64_t code, std::string reason);
  // Forgets the connection without a word to the peer, as a crashed process
  // would: the peer's next packets meet stateless resets. For tests.
  void abandon();
  // The largest datagram payload that can be sent now; absent before the
  // handshake completes and when the peer accepts no datagrams.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues a copy of one datagram without waiting; beyond the send buffer
  // the oldest queued datagrams are dropped.
  DatagramSendResult send_datagram(std::span<const std::uint8_t> payload);
  // The latest statistics; never waits for the strand.
  ConnectionStats stats() const { return stats_.read(); }

  // --- strand -----------------------------------------------------------

  // Waits until this side's handshake has completed: the peer's key is
  // verified. A client's key may still be refused by the server afterwards,
  // which closes the connection. Returns the error when the connection
  // ended first.
  asio::awaitable<std::optional<ConnectionError>> handshake();
  // Whether the handshake is confirmed (RFC 9001 section 4.1.2): a server's
  // as it completes, a client's once HANDSHAKE_DONE arrives.
  bool handshake_confirmed() const { return handshake_confirmed_; }
  // The peer's certificates, available once handshake() succeeded.
  std::optional<CertificateList> peer_certificates() const { return peer_certs_; }
  // The TLS session, for diagnostics (negotiated version, certificate types).
  gnutls_session_t tls_session() const { return session_; }
  // The transport parameters the peer sent (for diagnostics and tests).
  std::optional<ngtcp2_transport_params> remote_transport_params() const;
  // Bytes sent and not yet acknowledged or declared lost (diagnostics, tests).
  std::uint64_t bytes_in_flight() const;
  // The largest UDP payload known to cross the path, raised by path MTU
  // discovery (diagnostics, tests).
  std::size_t path_max_udp_payload() const;

  // Opens a stream, waiting for stream credit from the peer.
  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  // Waits for the next stream the peer opens.
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<RecvStream>> accept_uni();
  // As accept_bi() and accept_uni(), but return nothing once
  // interrupt_accept() was called for their kind since the last such return
  // (at once, if it was meanwhile).
  asio::awaitable<std::optional<Result<BiStream>>> accept_bi_unless_interrupted();
  asio::awaitable<std::optional<Result<RecvStream>>> accept_uni_unless_interrupted();
  // Ends the pending accept_*_unless_interrupted() of that kind, or the next
  // one. On the connection's strand.
  void interrupt_accept(bool unidirectional);

  // Waits for the next received datagram.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram();
  // The next received datagram if one is queued, without waiting.
  std::optional<std::vector<std::uint8_t>> try_read_datagram() { return dgrams_.in.pop(); }
  // More than half of the receive buffer waits for the reader.
  bool datagrams_piling_up() const { return dgrams_.in.bytes() * 2 > dgrams_.in.max_bytes(); }
  using DatagramCounts = quic::DatagramCounts;
  DatagramCounts datagram_counts() const { return dgrams_.counts; }
  // Streams the connection keeps a record of (diagnostics, tests).
  std::size_t stream_records() const { return streams_.size(); }

  // Completes when the connection has ended, with the reason.
  asio::awaitable<ConnectionError> closed();
  // Whether it has ended: closed() would complete at once.
  bool ended() const { return terminal_.has_value(); }

 private:
  friend class Endpoint;
  friend class SendStream;
  friend class RecvStream;
  struct PrivateTag {};

 public:
  // Created by Endpoint only.
  Connection(PrivateTag, std::shared_ptr<Endpoint> endpoint, bool server, const UdpAddress& remote);

 private:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // What the endpoint asks of its connections (connection.cc).
  // Closes with an application code and reason; nothing if it has ended.
  void close_on_strand(std::uint64_t code, const std::string& reason);
  // Ends it without a word to the peer.
  void end_silently(ConnectionError reason);
  // The endpoint's receive loop is gone: the connection is over, and when
  // the loop `faulted`, ended as locally closed.
  void detach_from_endpoint(bool faulted);
  bool closed_for_good() const { return state_ == State::Closed; }
  void hold_half_open(HalfOpenSlot slot) { half_open_ = std::move(slot); }
  const HalfOpenSlot& half_open() const { return half_open_; }
  // A connection ID of ours, with its reset token, joins the endpoint's
  // routing or leaves it; false when the endpoint is gone.
  bool add_local_cid(const ConnectionId& id, std::uint8_t* reset_token);
  void remove_local_cid(const ConnectionId& id);
  // Tells the receive loop that the datagram reader fell behind
  // (connection_datagram_read.cc).
  void report_datagram_backlog();

  // Setup (connection.cc).
  static std::shared_ptr<Connection> make_client(std::shared_ptr<Endpoint> ep, const UdpAddress& remote,
                                                 const std::string& server_name,
                                                 std::shared_ptr<const ClientConfig> config,
                                                 std::string& error);
  static std::shared_ptr<Connection> make_server(std::shared_ptr<Endpoint> ep, const UdpAddress& remote,
                                                 const ngtcp2_pkt_hd& hd,
                                                 std::shared_ptr<const ServerConfig> config,
                                                 const IncomingAttempt& attempt);
  // The parts both roles take from their configuration and endpoint.
  void adopt_config(const Endpoint& ep, std::shared_ptr<const TlsContext> tls,
                    std::shared_ptr<const TransportConfig> transport);
  int init_tls(const TlsContext& tls, const std::string* server_name);
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportConfig& cfg);
  ngtcp2_path path() const;
  ngtcp2_path path_from(const UdpAddress& remote, ngtcp2_sockaddr_union& storage) const;

  // The driver (connection_drive.cc): the one entry for everything that may
  // write packets or move the timer. Each cause says what the turn does.
  enum class Drive {
    // The endpoint's write round has come: write; a handshake's flight
    // leaves its timer for AfterFlush.
    WriteRound,
    // The round's packets are out: a server's flight whose ServerHello went
    // ahead goes on, and writes the rest.
    ServerFlight,
    // The round's packets are out: arm the timer the round's write left. A
    // handshake's flight arms only once it is out, as each flight moves the
    // expiry earlier and re-arming is a system call the peer would wait for
    // (the handshakes figure of bench/bench_ab.sh).
    AfterFlush,
    // The timer fired: act on what is due, write, send and arm.
    Timer,
    // A stream's data waits and nothing is in flight: write, send and arm
    // now rather than in the next round.
    SendNow,
    // A deadline moved (closing, draining, stream credit held back): arm.
    // Also from inside a packet read, where no expiry is handled.
    Deadline,
  };
  // True for ServerFlight when packets may wait in the endpoint's buffer.
  bool drive(Drive why);
  // The timer's step of a turn; false when nothing is to be written.
  bool handle_due(ngtcp2_tstamp ts);
  void arm_timer();
  void arm_timer_left_for_flush();
  // Lets ngtcp2 act on its timers; false when that ended the connection.
  bool handle_expiry(ngtcp2_tstamp ts);
  void schedule_write();
  ngtcp2_tstamp now() const { return clock_->now(); }

  // Input (connection_io.cc).
  void on_datagram(const RxDatagram& d, ngtcp2_tstamp ts);
  // ngtcp2_conn_read_pkt, marked as a packet read for the driver.
  int read_packet(const RxDatagram& d, ngtcp2_tstamp ts);
  void handle_read_error(int rv);
  void handle_fatal(int liberr);
  void close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError local_reason);
  void enter_draining(ConnectionError reason);
  void set_terminal(ConnectionError reason);
  void finalize();
  void after_handshake_done();

  // The peer's stateless-reset tokens (connection_reset.cc).
  // ngtcp2 starts or stops using a connection ID of the peer's.
  void peer_reset_token_status(int type, const std::uint8_t* token);
  void forget_peer_reset_tokens();
  // Reads a datagram for no connection ID of ours whose last bytes are one
  // of this peer's tokens; it schedules nothing.
  void read_stateless_reset(const RxDatagram& d, ngtcp2_tstamp ts);

  // A server's first flight in two sends (server_flight.cc).
  // Installs the engine's handshake hook and read function on a server's
  // session.
  void split_server_flight();
  // After a read that made GnuTLS hold back its ServerHello: hands the hello
  // to ngtcp2 for the next write pass. False when that ended the connection.
  bool release_server_hello();
  // Once a write round's datagrams are out: lets GnuTLS go on with the rest
  // of a flight whose ServerHello went ahead. Nothing when there is no such
  // flight, else whether the handshake went on (false: it failed, which
  // closed the connection).
  std::optional<bool> resume_server_flight();
  // Resumes GnuTLS outside ngtcp2's packet processing; false when the
  // handshake failed, which closed the connection.
  bool resume_handshake();
  // Whether the endpoint's receive batch holds more datagrams after the one
  // being read.
  bool more_datagrams_waiting() const;
  friend struct ServerFlight;

  // Output (connection_write.cc).
  // When the timer is to be armed after a write.
  enum class ArmTimer { No, Now, AfterFlush };
  // Writes what congestion control and pacing allow, at `ts`.
  ArmTimer write_pass(ngtcp2_tstamp ts);
  bool write_datagram(std::uint8_t* buf, std::size_t cap, ngtcp2_tstamp ts, ngtcp2_path_storage& ps,
                      ngtcp2_pkt_info& pi, ngtcp2_ssize& nwrite);
  // Paces the `bytes` a write pass just sent.
  void update_tx_time(ngtcp2_tstamp ts, std::size_t bytes);
  void refresh_max_datagram_size();
  void refresh_stats(ngtcp2_tstamp ts);  // connection_stats.cc
  void resend_close_packet();
  // Sends the close once more and sets when the next repeat is due.
  void repeat_close(ngtcp2_tstamp ts);

  // Streams (connection_streams.cc).
  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool has_send, bool has_recv);
  // The next accept's outcome if it needs no wait: a stream or the end.
  std::optional<Result<BiStream>> take_incoming_bidi();
  std::optional<Result<RecvStream>> take_incoming_uni();
  // Waits for `take` to have an outcome; nothing once `*interrupted` (if
  // given) is set, which it clears.
  template <class Stream>
  asio::awaitable<std::optional<Result<Stream>>> next_incoming(
      std::optional<Result<Stream>> (Connection::*take)(), bool* interrupted);
  // The transport is done with the peer's stream `id` (`s` if it is still
  // known). Its credit goes back once its reader has let go of it as well:
  // bytes still waiting for a paused reader keep counting against the
  // peer's stream limit, which is what bounds a host that stops polling.
  void peer_stream_ended(std::int64_t id, StreamState* s);
  // Returns the credit of `s` if both the transport and its reader are done.
  void return_credit_if_released(StreamState& s);
  // Gives the peer one more stream of the kind of `id`, once per stream:
  // at once, or held back until data goes out or the hold time is over.
  void return_stream_credit(std::int64_t id, StreamState* s);
  // Hands back the stream credit held back so far.
  void flush_stream_credit();
  StreamState* find_stream(std::int64_t id);
  // The record itself, for callers that must keep it while the connection
  // may forget it.
  std::shared_ptr<StreamState> stream_record(std::int64_t id);
  void queue_for_send(StreamState& s);
  asio::awaitable<WriteResult> stream_write(std::shared_ptr<StreamState> s,
                                            std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                            std::size_t offset);
  void stream_finish(StreamState& s);
  void stream_reset(StreamState& s, std::uint64_t code);
  void stream_stop(StreamState& s, std::uint64_t code);
  asio::awaitable<StoppedResult> stream_stopped(std::shared_ptr<StreamState> s);
  asio::awaitable<ReadResult> stream_read(std::shared_ptr<StreamState> s, std::size_t max);
  asio::awaitable<std::optional<ReadResult>> stream_read_unless_interrupted(std::shared_ptr<StreamState> s,
                                                                            std::size_t max);
  // What a read returns now, or nothing when it has to wait.
  std::optional<ReadResult> try_stream_read(StreamState& s, std::size_t max);
  void interrupt_read(StreamState& s);
  void release_send_half(StreamState& s);
  void release_recv_half(StreamState& s);
  void on_stream_acked(StreamState& s, std::uint64_t offset, std::uint64_t len);
  std::uint64_t connection_buffered() const { return conn_buffered_; }

  // ngtcp2 callbacks (connection_callbacks.cc).
  static const ngtcp2_callbacks& callbacks(bool server);
  friend struct ConnectionCallbacks;
  friend int verify_trampoline(gnutls_session_t) noexcept;

  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<const EngineClock> clock_;  // the endpoint's, kept for after it let go
  HandshakeActivity& handshake_activity_;     // the endpoint's io_context's
  asio::any_io_executor strand_;
  bool server_;
  UdpAddress remote_;
  UdpAddress local_;
  ngtcp2_sockaddr_union local_sa_{};
  ngtcp2_sockaddr_union remote_sa_{};
  std::size_t sa_len_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const TlsContext> tls_;
  std::shared_ptr<const TransportConfig> config_;
  std::vector<ConnectionId> cids_;             // registered with the endpoint
  ConnectionId original_dcid_;                 // server: the client's first DCID, also registered
  std::vector<ResetToken> peer_reset_tokens_;  // in the endpoint's table, one entry per activation
  HalfOpenSlot half_open_;                     // server: held until the handshake completes

  State state_ = State::Handshaking;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool got_stateless_reset_ = false;
  bool tls_check_failed_ = false;
  // Where a server's first flight stands: GnuTLS writes the ServerHello and
  // the signed rest in one go, and they leave in two sends.
  enum class ServerHello {
    NotSplit,  // a client, or a server past its first flight
    Expected,  // the hook holds it back when GnuTLS writes it
    Held,      // GnuTLS paused with the hello written but not handed over
    Released,  // ngtcp2 has it; GnuTLS paused before the rest
  };
  ServerHello server_hello_ = ServerHello::NotSplit;
  std::optional<ConnectionError> terminal_;
  std::optional<CertificateList> peer_certs_;
  StrandWaiter state_waiter_;  // handshake, close, stream credit, incoming streams

  ConnectionTimer timer_;
  ngtcp2_tstamp close_deadline_ = UINT64_MAX;
  std::vector<std::uint8_t> close_packet_;
  std::size_t close_resends_ = 0;
  ngtcp2_tstamp close_repeat_at_ = UINT64_MAX;  // the close goes out again unasked then
  ngtcp2_duration close_repeat_gap_ = 0;
  int close_repeats_ = 0;
  WriteSchedule write_;
  PacingSchedule pacing_;
  std::atomic<bool> close_requested_{false};  // close() was called: write passes send nothing more

  // Streams.
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  Fifo<std::int64_t> send_queue_;
  // Peer-opened streams not yet accepted; held here so that a stream that
  // ended before the application accepted it still delivers its bytes.
  Fifo<std::shared_ptr<StreamState>> incoming_bidi_;
  Fifo<std::shared_ptr<StreamState>> incoming_uni_;
  bool accept_interrupted_[2] = {false, false};  // bidirectional, unidirectional
  StreamCredit bidi_credit_{0};
  StreamCredit uni_credit_{0};
  ngtcp2_tstamp credit_deadline_ = UINT64_MAX;  // held-back credit goes out by then
  std::uint64_t conn_buffered_ = 0;             // bytes written by the application, not yet acknowledged
  bool send_window_blocked_ = false;

  ConnectionDatagrams dgrams_;

  ConnectionStatsSnapshot stats_;
};

}  // namespace hq::quic
