// Loopback bulk through one UdpSocket pair: bursts of equal datagrams sent
// and received on one thread, so the figures are the CPU cost of both ends.
// Variants: GSO + GRO, batched (sendmmsg/recvmmsg) without offload, and one
// sendmsg / recvmsg per datagram as the baseline.
//
//   hq_udp_bench --benchmark_counters_tabular=true
#include "quic/udp_socket.h"

#include <asio/io_context.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hq::quic {
namespace {

// Datagrams per burst: about one congestion-controller send quantum.
constexpr std::size_t kBurst = 64;

enum class Mode { GsoGro, Batched, PerDatagram };

class LoopbackPair {
 public:
  LoopbackPair(Mode mode, std::size_t size) : mode_(mode), size_(size), payload_(kBurst * size, 0x5a) {
    const UdpAddress local(asio::ip::make_address("127.0.0.1"), 0);
    std::error_code ec;
    sender_ = UdpSocket::open(io_.get_executor(), local, false, ec);
    if (!ec) receiver_ = UdpSocket::open(io_.get_executor(), local, false, ec);
    if (ec) throw std::runtime_error("open: " + ec.message());
    if (mode != Mode::GsoGro) {
      sender_->disable_offload();
      receiver_->disable_offload();
    }
    to_ = receiver_->local_address(ec);
    slot_ = std::vector<std::uint8_t>(65536);
  }

  bool offload_active() const { return sender_->gso_enabled() && receiver_->gro_enabled(); }

  // Sends one burst and reads it back; returns the datagrams that arrived.
  std::size_t burst() {
    send_burst();
    return receive_burst();
  }

 private:
  void send_burst() {
    if (mode_ == Mode::PerDatagram) {
      for (std::size_t i = 0; i < kBurst; ++i) {
        iovec iov{payload_.data() + i * size_, size_};
        msghdr h{};
        h.msg_name = to_.data();
        h.msg_namelen = static_cast<socklen_t>(to_.size());
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        ::sendmsg(sender_->native_handle(), &h, 0);
      }
      return;
    }
    const TxTrain train{payload_.data(), payload_.size(), size_, to_};
    std::error_code ec;
    sender_->send({&train, 1}, ec);
  }

  std::size_t receive_burst() {
    std::size_t received = 0;
    while (received < kBurst) {
      std::size_t n = 0;
      if (mode_ == Mode::PerDatagram) {
        iovec iov{slot_.data(), slot_.size()};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (::recvmsg(receiver_->native_handle(), &h, MSG_DONTWAIT) > 0) n = 1;
      } else {
        std::error_code ec;
        n = receiver_->receive(batch_, ec);
      }
      received += n;
      if (n == 0) {
        // Loopback delivers during the send; a short wait only covers a
        // datagram the kernel dropped.
        pollfd p{receiver_->native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
      }
    }
    return received;
  }

  Mode mode_;
  std::size_t size_;
  std::vector<std::uint8_t> payload_;
  asio::io_context io_;
  std::unique_ptr<UdpSocket> sender_, receiver_;
  UdpAddress to_;
  RecvBatch batch_;
  std::vector<std::uint8_t> slot_;
};

void run(benchmark::State& state, Mode mode) {
  const auto size = static_cast<std::size_t>(state.range(0));
  LoopbackPair pair(mode, size);
  if (mode == Mode::GsoGro && !pair.offload_active()) {
    state.SkipWithError("no UDP GSO/GRO on this system");
    return;
  }
  std::size_t received = 0;
  std::size_t lost = 0;
  for (auto _ : state) {
    const std::size_t n = pair.burst();
    received += n;
    lost += kBurst - n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received * size));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(received * size) / 1e6, benchmark::Counter::kIsRate);
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost));
}

void BM_UdpGsoGro(benchmark::State& state) { run(state, Mode::GsoGro); }
void BM_UdpBatchedNoOffload(benchmark::State& state) { run(state, Mode::Batched); }
void BM_UdpSendmsgPerDatagram(benchmark::State& state) { run(state, Mode::PerDatagram); }

BENCHMARK(BM_UdpGsoGro)->ArgName("size")->Arg(1200)->Arg(1452)->UseRealTime();
BENCHMARK(BM_UdpBatchedNoOffload)->ArgName("size")->Arg(1200)->Arg(1452)->UseRealTime();
BENCHMARK(BM_UdpSendmsgPerDatagram)->ArgName("size")->Arg(1200)->Arg(1452)->UseRealTime();

}  // namespace
}  // namespace hq::quic

BENCHMARK_MAIN();
