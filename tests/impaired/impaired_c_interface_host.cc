// The impaired-network host that drives the library through the C
// interface only: a runtime for each side, its endpoint opened on a thread
// that entered the side's namespace so its socket lives there. The stream's
// bytes are checked by checksum against what was sent, and each runtime's
// event stream by the EventChecker.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "impaired/impaired_host.h"
#include "support/c_host.h"
#include "support/c_stream_transfer.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

class CInterfaceHost : public ImpairedHost {
 public:
  explicit CInterfaceHost(NetnsPair& net) : net_(net) {
    {
      NetnsPair::Enter in(net_, NetnsPair::A);
      listener_ = server_.open_endpoint(seed_of_fill(1), true, &port_, net_.address(NetnsPair::A) + ":0");
    }
    {
      NetnsPair::Enter in(net_, NetnsPair::B);
      dialer_ = client_.open_endpoint(seed_of_fill(2), false, nullptr, net_.address(NetnsPair::B) + ":0");
    }
    EXPECT_NE(listener_, 0u);
    EXPECT_NE(dialer_, 0u);
    server_.set_hook(
        [this](const halvora_quic_event& e, std::span<const std::uint8_t> p) { receiver_.on_event(e, p); });
  }

  ~CInterfaceHost() override { finish(); }

  std::string server_address() const override {
    return net_.address(NetnsPair::A) + ":" + std::to_string(port_);
  }

  Handshakes handshakes(const std::string& to, std::uint64_t count, std::uint64_t max_retries,
                        std::chrono::seconds limit) override {
    Handshakes result;
    std::mutex mutex;  // outlives the hook, which is cleared below
    std::vector<EndedAttempt> ended;
    client_.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t> p) {
      if (e.kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED) return;
      // A handshake that failed is reported with the engine's reason behind
      // this prefix; without it the scenario checks one text for both hosts.
      constexpr std::string_view kPrefix = "QUIC connection error: ";
      std::string reason(p.begin(), p.end());
      if (reason.starts_with(kPrefix)) reason.erase(0, kPrefix.size());
      std::lock_guard lock(mutex);
      ended.push_back({e.code, std::move(reason)});
    });
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_NE(client_.connect(dialer_, to), 0u);
    const auto accepted = [&] {
      return server_.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
    };
    const auto ended_count = [&] {
      std::lock_guard lock(mutex);
      return ended.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (accepted() < count && std::chrono::steady_clock::now() < deadline &&
           result.retried <= max_retries) {
      server_.wait_for([&] { return accepted() >= count || ended_count() > result.retried; }, 1s);
      std::lock_guard lock(mutex);
      for (; result.retried < ended.size(); ++result.retried) {
        result.ended.push_back(ended[result.retried]);
        EXPECT_NE(client_.connect(dialer_, to), 0u);
      }
    }
    client_.set_hook({});
    result.completed = accepted();
    return result;
  }

  Outcome transfer(const std::string& to, std::uint64_t total, std::chrono::seconds limit,
                   const std::function<void()>& during) override {
    receiver_.reset();
    const auto started = std::chrono::steady_clock::now();
    auto& client_events = client_.checker();
    const auto connected_before = client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    const auto closed_before = client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    const auto conn = client_.connect(dialer_, to);
    if (conn == 0) return {};
    client_.wait_for(
        [&] {
          return client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) > connected_before ||
                 client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED) > closed_before;
        },
        limit);
    if (client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) == connected_before) {
      ADD_FAILURE() << "no handshake";
      halvora_quic_connection_close(client_.runtime(), conn, 0, "no handshake");
      return {};
    }
    const auto stream = client_.open_stream(conn, false);
    if (stream == 0) return {};
    Outcome outcome;
    {
      StreamSender sender(client_.runtime(), stream, total);
      if (during) during();
      const bool ended =
          server_.wait_for([&] { return receiver_.finished() || receiver_.connection_closed(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               limit - (std::chrono::steady_clock::now() - started)));
      EXPECT_TRUE(ended) << "transfer did not end in " << limit.count() << " s; " << receiver_.received()
                         << " of " << total << " bytes arrived";
      if (receiver_.finished()) {
        EXPECT_EQ(receiver_.received(), total);
        EXPECT_EQ(receiver_.checksum(), pattern_checksum(total)) << "the bytes differ from what was sent";
        outcome.complete = receiver_.received() == total && receiver_.checksum() == pattern_checksum(total);
      }
      outcome.closed = receiver_.connection_closed();
      outcome.reason = receiver_.close_reason();
      if (!receiver_.finished() && sender.failure() != 0)
        std::printf("[ transfer ] sender stopped with %d\n", sender.failure());
    }
    halvora_quic_connection_close(client_.runtime(), conn, 0, "done");
    // The server's side ends too before the next transfer starts: by the
    // close, or, when loss took the close packet, by the 30 s idle time-out.
    auto& server_events = server_.checker();
    EXPECT_TRUE(server_.wait_for(
        [&] {
          return server_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED) >=
                 server_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
        },
        45s));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("[ transfer ] %llu of %llu bytes in %lld ms, %s\n",
                static_cast<unsigned long long>(receiver_.received()), static_cast<unsigned long long>(total),
                static_cast<long long>(ms.count()),
                outcome.complete ? "complete, checksum matches"
                                 : (outcome.closed ? ("closed: " + outcome.reason).c_str() : "incomplete"));
    return outcome;
  }

  std::uint64_t received() const override { return receiver_.received(); }

  bool wait_received(std::uint64_t bytes, std::chrono::seconds limit) override {
    return server_.wait_for([&] { return receiver_.received() >= bytes || receiver_.ended(); }, limit) &&
           receiver_.received() >= bytes;
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    // A clear link for the closes, then both endpoints end everything.
    net_.set_input_rules(NetnsPair::A, "");
    net_.set_input_rules(NetnsPair::B, "");
    halvora_quic_endpoint_close(client_.runtime(), dialer_);
    halvora_quic_endpoint_close(server_.runtime(), listener_);
    for (auto* host : {&client_, &server_}) {
      EXPECT_TRUE(host->wait_for(
          [host] { return host->checker().events_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED) >= 1; }, 30s));
      for (const auto& v : host->checker().violations()) ADD_FAILURE() << v;
      for (const auto& o : host->checker().open_objects()) ADD_FAILURE() << "no closed event for " << o;
    }
  }

 private:
  NetnsPair& net_;
  // The receiver outlives the hosts, whose poller feeds it until they close.
  StreamReceiver receiver_;
  CHost server_, client_;
  std::uint64_t listener_ = 0, dialer_ = 0;
  std::uint16_t port_ = 0;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<ImpairedHost> make_c_interface_host(NetnsPair& net) {
  return std::make_unique<CInterfaceHost>(net);
}

}  // namespace hq::testing
