// Datagrams arriving for the connections of an io_context's endpoints, told
// to whoever runs that io_context before the engine reads them: a thread
// that will act on what they carry can be woken while they are read.
// Datagrams for no connection of ours (a stranger's) are not told.
#pragma once

#include <asio/execution_context.hpp>

namespace hq::quic {

class DatagramArrivals final : public asio::execution_context::service {
 public:
  using key_type = DatagramArrivals;
  static asio::execution_context::id id;
  using Listener = void (*)(const void* context) noexcept;

  explicit DatagramArrivals(asio::execution_context& context) : service(context) {}

  // Set by the thread that runs the io_context before it runs any handler;
  // a null listener hears nothing.
  void listen(Listener listener, const void* context) noexcept {
    listener_ = listener;
    context_ = context;
  }
  // Endpoints call it on their strand as a receive returns datagrams, the
  // first of them for one of their connections.
  void note() const noexcept {
    if (listener_ != nullptr) listener_(context_);
  }

 private:
  void shutdown() override {}

  Listener listener_ = nullptr;
  const void* context_ = nullptr;
};

// The arrivals of the endpoints whose sockets run on `context`.
inline DatagramArrivals& datagram_arrivals(asio::execution_context& context) {
  return asio::use_service<DatagramArrivals>(context);
}

}  // namespace hq::quic
