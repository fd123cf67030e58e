// Send and receive halves of a QUIC stream. Every member function must be
// called on the owning endpoint's strand (Connection::executor()).
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/connection_error.h"

namespace hq::quic {

class Connection;
struct StreamState;

// Why a write could not proceed.
struct WriteError {
  enum class Kind {
    Stopped,         // the peer sent STOP_SENDING with `code`
    ConnectionLost,  // the connection ended; `connection` says why
    ClosedStream,    // this side already finished or reset the stream
  };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;
  ConnectionError connection;
};

struct WriteResult {
  std::size_t written = 0;
  std::optional<WriteError> error;
};

// What stopped() reports.
struct StoppedResult {
  enum class Kind {
    Stopped,   // the peer asked us to stop sending, with `code`
    Finished,  // everything, including the end of the stream, was acknowledged
    Error,     // the connection ended or the stream was reset locally
  };
  Kind kind = Kind::Error;
  std::uint64_t code = 0;
};

// What read() yields.
struct ReadResult {
  enum class Kind {
    Data,   // `data` holds 1 or more bytes
    End,    // the peer finished its sending side; no more data
    Reset,  // the peer reset the stream with `code`
    Error,  // the connection ended (`connection`) or the stream was stopped locally
  };
  Kind kind = Kind::Error;
  std::vector<std::uint8_t> data;
  std::uint64_t code = 0;
  ConnectionError connection;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  // Releasing a half that was neither finished nor reset finishes it.
  ~SendStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Accepts a non-empty prefix of buffer[offset, size) and returns how much,
  // waiting while flow control allows nothing. The buffer is kept (not
  // copied) until the peer acknowledges it.
  asio::awaitable<WriteResult> write(std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                     std::size_t offset = 0);
  // Convenience: copies the bytes once, then writes them all.
  asio::awaitable<WriteResult> write_all(std::span<const std::uint8_t> bytes);

  // Marks the end of the stream after everything written. Idempotent.
  void finish();
  // Says that what was written so far is a complete message: on a
  // connection with nothing in flight it goes out now, instead of after the
  // work already queued on the worker (a request's peer is waiting for it).
  // Otherwise the next write pass takes it as usual.
  void send_now_if_idle();
  // Abandons the sending side with an application error code.
  void reset(std::uint64_t code);
  // Completes when the peer sends STOP_SENDING, when everything including
  // the end of stream was acknowledged, or when the stream can no longer be
  // used.
  asio::awaitable<StoppedResult> stopped();

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Releasing a half that has not reached its end stops it with code 0.
  ~RecvStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Waits for the next bytes (at most `max`, returned as an owned buffer),
  // the end of the stream, a reset by the peer or an error.
  asio::awaitable<ReadResult> read(std::size_t max);
  // As read(), but returns nothing once the stream's ReadInterrupter has
  // been used since the last such return (at once, if it was meanwhile).
  asio::awaitable<std::optional<ReadResult>> read_unless_interrupted(std::size_t max);
  // Whether read() would complete now, without waiting.
  bool readable() const;
  // Asks the peer to stop sending, with an application error code.
  void stop(std::uint64_t code);

  class ReadInterrupter {
   public:
    // Ends a pending read_unless_interrupted(), or the next one. On the
    // connection's strand.
    void interrupt() const;

   private:
    friend class RecvStream;
    ReadInterrupter(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
        : conn_(std::move(conn)), state_(std::move(state)) {}
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StreamState> state_;
  };
  ReadInterrupter interrupter() const { return ReadInterrupter(conn_, state_); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace hq::quic
