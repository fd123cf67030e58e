// halvora_quic_endpoint_open, halvora_quic_endpoint_close and
// halvora_quic_endpoint_set_peer_allowed.
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "ffi/socket_address.h"
#include "ffi/text_argument.h"
#include "halvora_quic.h"
#include "identity/identity.h"
#include "runtime/accept_loop.h"
#include "runtime/endpoint_entry.h"
#include "runtime/last_error.h"
#include "runtime/runtime_shared.h"
#include "runtime/task_spawn.h"
#include "transport/alpn.h"
#include "transport/bound_endpoint.h"
#include "transport/trust_policy.h"

using namespace hq;
using namespace hq::ffi;
using namespace hq::runtime;

namespace {

constexpr std::string_view kDefaultBindAddress = "0.0.0.0:0";
constexpr std::string_view kNotAnAllowList = "endpoint trust policy is not an allowlist";

// A refused argument: the result code with the text it records.
struct Refusal {
  std::int32_t result;
  std::string text;
};

template <class T>
using Checked = Result<T, Refusal>;

Checked<quic::UdpAddress> bind_address_of(const char* bind_addr) {
  std::string_view text = kDefaultBindAddress;
  if (bind_addr != nullptr) {
    const auto trimmed = trimmed_utf8(bind_addr);
    if (!trimmed) return Refusal{HALVORA_QUIC_ERR_REJECTED, "invalid UTF-8 bind address"};
    if (!trimmed->empty()) text = *trimmed;
  }
  const auto address = parse_socket_address(text);
  if (!address)
    return Refusal{HALVORA_QUIC_ERR_REJECTED, "invalid bind address '" + std::string(text) +
                                                  "': " + std::string(kInvalidSocketAddressSyntax)};
  return *address;
}

std::vector<PeerId> peer_ids_of(const std::uint8_t* peers, std::int32_t count) {
  std::vector<PeerId> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i)
    ids.push_back(PeerId::from_bytes(std::span<const std::uint8_t, PeerId::kSize>(
        peers + static_cast<std::size_t>(i) * PeerId::kSize, PeerId::kSize)));
  return ids;
}

// Steps 4 to 7 of opening: everything decided before a socket is bound.
struct EndpointPlan {
  quic::UdpAddress bind;
  transport::TransportSettings settings;
  std::shared_ptr<const Identity> identity;
  transport::TrustPolicy policy;
};

Checked<EndpointPlan> plan_endpoint(const char* bind_addr, const std::uint8_t* seed, std::uint32_t trust_mode,
                                    const std::uint8_t* allowed_peers, std::int32_t allowed_peer_count,
                                    const char* alpn) {
  auto bind = bind_address_of(bind_addr);
  if (!bind) return std::move(bind).error();
  auto protocol = transport::normalize_alpn(alpn);
  if (!protocol) return Refusal{HALVORA_QUIC_ERR_REJECTED, std::string(transport::text(protocol.error()))};
  // Seed wipes this working copy when it goes out of scope.
  const Seed seed_copy(std::span<const std::uint8_t, Seed::kSize>(seed, Seed::kSize));
  auto identity = identity_from_seed(seed_copy);
  if (!identity) return Refusal{HALVORA_QUIC_ERR_REJECTED, identity.error().text()};
  // Only an allow-list is made of the array; under any other mode it is
  // not read at all, whatever count comes with it.
  const auto peers = trust_mode == 0 ? peer_ids_of(allowed_peers, allowed_peer_count) : std::vector<PeerId>();
  auto policy = transport::TrustPolicy::from_trust_mode(trust_mode, peers);
  if (!policy) return Refusal{HALVORA_QUIC_ERR_REJECTED, "unknown trust_mode " + std::to_string(trust_mode)};
  transport::TransportSettings settings;
  settings.alpn = std::move(protocol).value();
  return EndpointPlan{*bind, std::move(settings), std::move(identity).value(), std::move(*policy)};
}

// Steps 8 to 10: binds inside the executor's context. The executor slot
// stays locked while the endpoint is created, so runtime close can not take
// the executor out meanwhile.
Checked<transport::BoundEndpoint> bind_endpoint(RuntimeShared& shared, const EndpointPlan& plan,
                                                bool accept_incoming, std::uint16_t& port) {
  std::optional<Result<transport::BoundEndpoint>> built;
  {
    auto slot = shared.executor.lock();
    if (slot.faulted() || !*slot) return Refusal{HALVORA_QUIC_ERR_INVALID, {}};
    asio::io_context& io = (*slot)->next_io_context();
    built.emplace(accept_incoming ? transport::build_server_endpoint(io, plan.bind, plan.identity,
                                                                     plan.policy, plan.policy, plan.settings)
                                  : transport::build_client_endpoint(io, plan.bind, plan.identity,
                                                                     plan.policy, plan.settings));
  }
  Result<transport::BoundEndpoint>& bound = *built;
  if (!bound) return Refusal{HALVORA_QUIC_ERR_ENDPOINT_CREATE, bound.error().text()};
  std::error_code ec;
  const quic::UdpAddress local = bound->endpoint->local_address(ec);
  if (ec) {
    bound->endpoint->close(0, "local_addr failed");
    return Refusal{HALVORA_QUIC_ERR_LOCAL_ADDR, Error::endpoint(ec.message()).text()};
  }
  port = local.port();
  return std::move(bound).value();
}

std::int32_t open_endpoint(const CallGuard& call, const char* bind_addr, const std::uint8_t* seed,
                           bool accept_incoming, std::uint32_t trust_mode, const std::uint8_t* allowed_peers,
                           std::int32_t allowed_peer_count, std::uint64_t* endpoint_out,
                           std::uint16_t* local_port_out, const char* alpn) {
  RuntimeShared& shared = call.shared();
  const auto refuse = [&](const Refusal& refusal) {
    if (!refusal.text.empty()) set_last_error(shared, refusal.text);
    return refusal.result;
  };
  auto plan = plan_endpoint(bind_addr, seed, trust_mode, allowed_peers, allowed_peer_count, alpn);
  if (!plan) return refuse(plan.error());
  std::uint16_t port = 0;
  auto bound = bind_endpoint(shared, *plan, accept_incoming, port);
  if (!bound) return refuse(bound.error());

  const std::uint64_t handle = next_handle(shared);
  auto entry = std::make_shared<EndpointEntry>(std::move(bound).value(), plan->policy, handle);
  if (!insert_entry(shared.endpoints, handle, entry)) {
    entry->bound.endpoint->close(0, "endpoint closed");
    return HALVORA_QUIC_ERR_INVALID;
  }
  if (accept_incoming) {
    // Dropped unstarted when the executor is gone; runtime close then tears
    // the endpoint down.
    spawn_task(shared, entry->strand(),
               accept_loop(call.shared_ptr(), entry, entry->close_signal.subscribe()));
  }
  *endpoint_out = handle;
  if (local_port_out != nullptr) *local_port_out = port;
  return HALVORA_QUIC_OK;
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_endpoint_open(
    halvora_quic_runtime* runtime, const char* bind_addr, const uint8_t* seed, bool accept_incoming,
    uint32_t trust_mode, const uint8_t* allowed_peers, int32_t allowed_peer_count, uint64_t* endpoint_out,
    uint16_t* local_port_out, const char* alpn) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (allowed_peer_count < 0 || seed == nullptr || endpoint_out == nullptr ||
        (allowed_peer_count > 0 && allowed_peers == nullptr))
      return HALVORA_QUIC_ERR_INVALID;
    *endpoint_out = 0;
    if (local_port_out != nullptr) *local_port_out = 0;
    // Only bit 0 of the flag byte counts.
    unsigned char accept_byte;
    std::memcpy(&accept_byte, &accept_incoming, 1);
    return open_endpoint(*call, bind_addr, seed, (accept_byte & 1) != 0, trust_mode, allowed_peers,
                         allowed_peer_count, endpoint_out, local_port_out, alpn);
  });
}

extern "C" HALVORA_QUIC_API void halvora_quic_endpoint_close(halvora_quic_runtime* runtime,
                                                             uint64_t endpoint) {
  contain_void([&] {
    auto call = enter_runtime(runtime);
    if (!call || endpoint == 0) return;
    if (auto entry = find_endpoint(call->shared(), endpoint)) teardown_endpoint(call->shared(), *entry);
  });
}

extern "C" HALVORA_QUIC_API int32_t halvora_quic_endpoint_set_peer_allowed(halvora_quic_runtime* runtime,
                                                                           uint64_t endpoint,
                                                                           const uint8_t* peer_id,
                                                                           int32_t allowed) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (peer_id == nullptr || endpoint == 0) return HALVORA_QUIC_ERR_INVALID;
    auto entry = find_endpoint(call->shared(), endpoint);
    if (!entry) return HALVORA_QUIC_ERR_INVALID;
    const PeerId peer =
        PeerId::from_bytes(std::span<const std::uint8_t, PeerId::kSize>(peer_id, PeerId::kSize));
    const bool changed =
        allowed != 0 ? entry->trust_policy.allow_peer(peer) : entry->trust_policy.disallow_peer(peer);
    if (!changed) {
      set_last_error(call->shared(), kNotAnAllowList);
      return HALVORA_QUIC_ERR_REJECTED;
    }
    return HALVORA_QUIC_OK;
  });
}
