// Real GnuTLS handshakes between sessions of our TLS contexts, over memory.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.h"
#include "memory_handshake.h"
#include "transport/peer_identity.h"
#include "transport/rpk_tls_context.h"
#include "transport/tls_config.h"

namespace hq::transport {
namespace {

using testing::HandshakeSide;
using testing::run_handshake;
using testing::side_from;
using testing::side_from_session;

std::shared_ptr<const Identity> new_identity() {
  auto identity = generate_identity();
  EXPECT_TRUE(identity.ok());
  return *identity;
}

std::shared_ptr<const RpkTlsContext> context(TlsRole role, const Identity& identity, TrustPolicy policy,
                                             std::string alpn = std::string(kDefaultAlpn)) {
  auto created = RpkTlsContext::create(role, identity, std::move(policy), std::move(alpn));
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().text());
  return *created;
}

PeerCertificates certificates_of(gnutls_session_t session) {
  const auto list = peer_certificates_of(session);
  if (list.empty()) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& datum : list) out.emplace_back(datum.data, datum.data + datum.size);
  return out;
}

class RpkHandshakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Identity> client_id_ = new_identity();
  std::shared_ptr<const Identity> server_id_ = new_identity();
  std::shared_ptr<const Identity> stranger_ = new_identity();
};

void expect_negotiated(const HandshakeSide& side, const Identity& expected_peer) {
  gnutls_session_t s = side.session.get();
  EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3);
  EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_OURS), GNUTLS_CRT_RAWPK);
  EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS), GNUTLS_CRT_RAWPK);
  EXPECT_EQ(gnutls_sign_algorithm_get(s), GNUTLS_SIGN_EDDSA_ED25519);
  EXPECT_EQ(gnutls_sign_algorithm_get_client(s), GNUTLS_SIGN_EDDSA_ED25519);
  EXPECT_EQ(gnutls_cipher_get(s), GNUTLS_CIPHER_AES_256_GCM);
  EXPECT_EQ(gnutls_group_get(s), GNUTLS_GROUP_SECP384R1);
  EXPECT_EQ(gnutls_session_is_resumed(s), 0);
  gnutls_datum_t alpn;
  ASSERT_EQ(gnutls_alpn_get_selected_protocol(s, &alpn), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.data), alpn.size), kDefaultAlpn);
  EXPECT_TRUE(side.context->check_negotiated(s));
  EXPECT_EQ(side.verify_calls, 1);

  auto peer = peer_identity_of(certificates_of(s));
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  EXPECT_EQ(peer->peer_id, expected_peer.peer_id());
  EXPECT_EQ(peer->spki, std::vector<std::uint8_t>(expected_peer.spki().begin(), expected_peer.spki().end()));
}

TEST_F(RpkHandshakeTest, MutualRawPublicKeyAuthenticationUnderEveryPolicy) {
  struct Case {
    const char* name;
    TrustPolicy server_policy;  // checks the client
    TrustPolicy client_policy;  // checks the server
  };
  const Case cases[] = {
      {"any key both ways", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk()},
      {"allow-lists both ways",
       TrustPolicy::allow_list(std::vector{stranger_->peer_id(), client_id_->peer_id()}),
       TrustPolicy::allow_list(std::vector{server_id_->peer_id()})},
      {"client pins the server", TrustPolicy::allow_list(std::vector{client_id_->peer_id()}),
       TrustPolicy::pinned(server_id_->peer_id())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = context(TlsRole::Server, *server_id_, c.server_policy);
    auto client_ctx = context(TlsRole::Client, *client_id_, c.client_policy);
    auto client = side_from(*client_ctx);
    auto server = side_from(*server_ctx);
    run_handshake(*client, *server);
    ASSERT_EQ(client->result, 0) << gnutls_strerror(client->result);
    ASSERT_EQ(server->result, 0) << gnutls_strerror(server->result);
    expect_negotiated(*client, *server_id_);
    expect_negotiated(*server, *client_id_);
  }
}

// How a client deviates from a well-behaved one.
enum class ClientKind { Ours, OtherAlpn, NoAlpn, NoKey };

TEST_F(RpkHandshakeTest, RefusalsEndTheHandshakeWithTheRightAlert) {
  struct Case {
    const char* name;
    TrustPolicy server_policy;
    TrustPolicy client_policy;
    ClientKind client_kind;
    bool server_refuses;  // otherwise the client refuses
    int refusal_error;
    int alert;
  };
  const Case cases[] = {
      {"client not in the server's allow-list", TrustPolicy::allow_list(std::vector{stranger_->peer_id()}),
       TrustPolicy::allow_any_rpk(), ClientKind::Ours, true, GNUTLS_E_CERTIFICATE_ERROR,
       GNUTLS_A_BAD_CERTIFICATE},
      {"empty server allow-list", TrustPolicy::allow_list(), TrustPolicy::allow_any_rpk(), ClientKind::Ours,
       true, GNUTLS_E_CERTIFICATE_ERROR, GNUTLS_A_BAD_CERTIFICATE},
      {"client pins another server", TrustPolicy::allow_any_rpk(), TrustPolicy::pinned(stranger_->peer_id()),
       ClientKind::Ours, false, GNUTLS_E_CERTIFICATE_ERROR, GNUTLS_A_BAD_CERTIFICATE},
      {"server not in the client's allow-list", TrustPolicy::allow_any_rpk(),
       TrustPolicy::allow_list(std::vector{stranger_->peer_id()}), ClientKind::Ours, false,
       GNUTLS_E_CERTIFICATE_ERROR, GNUTLS_A_BAD_CERTIFICATE},
      {"different ALPN", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(), ClientKind::OtherAlpn,
       true, GNUTLS_E_NO_APPLICATION_PROTOCOL, GNUTLS_A_NO_APPLICATION_PROTOCOL},
      {"client offers no ALPN", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(),
       ClientKind::NoAlpn, true, GNUTLS_E_NO_APPLICATION_PROTOCOL, GNUTLS_A_NO_APPLICATION_PROTOCOL},
      {"client presents no key", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(),
       ClientKind::NoKey, true, GNUTLS_E_CERTIFICATE_REQUIRED, GNUTLS_A_CERTIFICATE_REQUIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = context(TlsRole::Server, *server_id_, c.server_policy);
    auto client_ctx =
        context(TlsRole::Client, *client_id_, c.client_policy,
                c.client_kind == ClientKind::OtherAlpn ? "other-proto" : std::string(kDefaultAlpn));
    std::unique_ptr<HandshakeSide> client;
    GnutlsCredentials keyless;
    if (c.client_kind == ClientKind::NoAlpn || c.client_kind == ClientKind::NoKey) {
      // Built by hand: our contexts always set both.
      gnutls_session_t s = nullptr;
      ASSERT_EQ(gnutls_init(&s, GNUTLS_CLIENT | kRpkSessionFlags), 0);
      ASSERT_EQ(gnutls_priority_set_direct(s, kRpkPriority, nullptr), 0);
      gnutls_certificate_credentials_t creds = client_ctx->resolver().credentials();
      if (c.client_kind == ClientKind::NoKey) {
        gnutls_certificate_credentials_t empty = nullptr;
        ASSERT_EQ(gnutls_certificate_allocate_credentials(&empty), 0);
        keyless.reset(empty);
        creds = empty;
        const gnutls_datum_t alpn = {reinterpret_cast<unsigned char*>(const_cast<char*>(kDefaultAlpn.data())),
                                     static_cast<unsigned>(kDefaultAlpn.size())};
        ASSERT_EQ(gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY), 0);
      }
      ASSERT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds), 0);
      client = side_from_session(s);
      client->context = client_ctx.get();
      gnutls_session_set_verify_function(s, [](gnutls_session_t) { return 0; });
    } else {
      client = side_from(*client_ctx);
    }
    auto server = side_from(*server_ctx);
    run_handshake(*client, *server);

    HandshakeSide& refusing = c.server_refuses ? *server : *client;
    HandshakeSide& refused = c.server_refuses ? *client : *server;
    EXPECT_EQ(refusing.result, c.refusal_error) << gnutls_strerror(refusing.result);
    EXPECT_EQ(refused.result, GNUTLS_E_FATAL_ALERT_RECEIVED) << gnutls_strerror(refused.result);
    EXPECT_EQ(refused.alert_received, c.alert);
    // The server never completes a handshake it did not authenticate.
    EXPECT_NE(server->result, 0);
  }
}

TEST_F(RpkHandshakeTest, AlpnIdentifiersOfEveryAllowedLengthConnect) {
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\xe2\x82\xac";  // 255 bytes
  struct Case {
    const char* name;
    std::string client_alpn;
    std::string server_alpn;
    bool connects;
  };
  const Case cases[] = {
      {"one byte", "a", "a", true},
      {"31 bytes", std::string(31, 'p'), std::string(31, 'p'), true},
      {"32 bytes", std::string(32, 'p'), std::string(32, 'p'), true},
      {"255 bytes", std::string(255, 'p'), std::string(255, 'p'), true},
      {"255 bytes of euro signs", euros, euros, true},
      {"long names differing in the last byte", std::string(254, 'p') + "a", std::string(254, 'p') + "b",
       false},
      {"long and short", std::string(40, 'p'), std::string(31, 'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = context(TlsRole::Server, *server_id_, TrustPolicy::allow_any_rpk(), c.server_alpn);
    auto client_ctx = context(TlsRole::Client, *client_id_, TrustPolicy::allow_any_rpk(), c.client_alpn);
    auto client = side_from(*client_ctx);
    auto server = side_from(*server_ctx);
    run_handshake(*client, *server);
    if (c.connects) {
      ASSERT_EQ(client->result, 0) << gnutls_strerror(client->result);
      ASSERT_EQ(server->result, 0) << gnutls_strerror(server->result);
      EXPECT_TRUE(client_ctx->check_negotiated(client->session.get()));
      EXPECT_TRUE(server_ctx->check_negotiated(server->session.get()));
    } else {
      EXPECT_EQ(server->result, GNUTLS_E_NO_APPLICATION_PROTOCOL) << gnutls_strerror(server->result);
      EXPECT_EQ(client->alert_received, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    }
  }
}

TEST_F(RpkHandshakeTest, AllowListChangeIsSeenByTheNextHandshake) {
  const TrustPolicy endpoint_policy = TrustPolicy::allow_list();
  // The context holds a copy; the endpoint keeps changing its own.
  auto server_ctx = context(TlsRole::Server, *server_id_, endpoint_policy);
  auto client_ctx = context(TlsRole::Client, *client_id_, TrustPolicy::pinned(server_id_->peer_id()));
  const auto handshake_succeeds = [&] {
    auto client = side_from(*client_ctx);
    auto server = side_from(*server_ctx);
    run_handshake(*client, *server);
    return client->result == 0 && server->result == 0;
  };
  EXPECT_FALSE(handshake_succeeds());
  ASSERT_TRUE(endpoint_policy.allow_peer(client_id_->peer_id()));
  EXPECT_TRUE(handshake_succeeds());
  ASSERT_TRUE(endpoint_policy.disallow_peer(client_id_->peer_id()));
  EXPECT_FALSE(handshake_succeeds());
}

TEST_F(RpkHandshakeTest, VerifyPeerAnswersZeroOrMinusOne) {
  auto server_ctx = context(TlsRole::Server, *server_id_, TrustPolicy::allow_any_rpk());
  auto client_ctx = context(TlsRole::Client, *client_id_, TrustPolicy::allow_any_rpk());
  auto client = side_from(*client_ctx);
  auto server = side_from(*server_ctx);
  run_handshake(*client, *server);
  ASSERT_EQ(client->result, 0);
  ASSERT_EQ(server->result, 0);

  // The same presented keys, judged by other policies, as the engine's
  // trampoline would ask.
  struct Case {
    const char* name;
    TrustPolicy policy;
    int expected;
  };
  const Case cases[] = {
      {"pinned to the peer", TrustPolicy::pinned(client_id_->peer_id()), 0},
      {"pinned to a stranger", TrustPolicy::pinned(stranger_->peer_id()), -1},
      {"allow-list with the peer", TrustPolicy::allow_list(std::vector{client_id_->peer_id()}), 0},
      {"empty allow-list", TrustPolicy::allow_list(), -1},
      {"any key", TrustPolicy::allow_any_rpk(), 0},
  };
  for (const auto& c : cases) {
    auto judge = context(TlsRole::Server, *server_id_, c.policy);
    EXPECT_EQ(judge->verify_peer(server->session.get()), c.expected) << c.name;
  }

  // A session that has seen no peer key yet refuses.
  gnutls_session_t fresh = nullptr;
  ASSERT_EQ(server_ctx->new_session(&fresh), 0);
  GnutlsSession fresh_owner(fresh);
  EXPECT_EQ(server_ctx->verify_peer(fresh), -1);
  EXPECT_FALSE(server_ctx->check_negotiated(fresh));
}

TEST_F(RpkHandshakeTest, VerifierChecksTheCertificateList) {
  const RpkVerifier verifier(TrustPolicy::allow_list(std::vector{client_id_->peer_id()}));
  const auto datum = [](const auto& bytes) {
    return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
  };
  const Spki good = client_id_->spki();
  Spki ed448 = good;
  ed448[8] = 71;
  const std::vector<std::uint8_t> short_spki(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    std::vector<gnutls_datum_t> list;
    bool accepted;
  };
  const Case cases[] = {
      {"the allowed key", {datum(good)}, true},
      {"no entry", {}, false},
      {"an extra entry", {datum(good), datum(good)}, false},
      {"43 bytes", {datum(short_spki)}, false},
      {"not an Ed25519 prefix", {datum(ed448)}, false},
      {"a key not allowed", {datum(stranger_->spki())}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifier.accepts(c.list), c.accepted) << c.name;
}

TEST_F(RpkHandshakeTest, SessionWithoutVerifyFunctionFailsClosed) {
  // An engine that forgot its trampoline must not accept an unchecked key.
  auto server_ctx = context(TlsRole::Server, *server_id_, TrustPolicy::allow_any_rpk());
  auto client_ctx = context(TlsRole::Client, *client_id_, TrustPolicy::allow_any_rpk());
  auto client = side_from(*client_ctx, /*install_verify=*/false);
  auto server = side_from(*server_ctx);
  run_handshake(*client, *server);
  EXPECT_EQ(client->result, GNUTLS_E_CERTIFICATE_ERROR);
  EXPECT_NE(server->result, 0);
}

TEST_F(RpkHandshakeTest, ContextsAreSharedAcrossThreads) {
  auto server_ctx =
      context(TlsRole::Server, *server_id_, TrustPolicy::allow_list(std::vector{client_id_->peer_id()}));
  auto client_ctx = context(TlsRole::Client, *client_id_, TrustPolicy::pinned(server_id_->peer_id()));
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kHandshakes = 10;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kHandshakes; ++i) {
        auto client = side_from(*client_ctx);
        auto server = side_from(*server_ctx);
        run_handshake(*client, *server);
        if (client->result == 0 && server->result == 0) ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads * kHandshakes);
}

TEST_F(RpkHandshakeTest, ConfigurationsPairTlsAndTransport) {
  TransportSettings settings;
  settings.alpn = "app/2";
  const TrustPolicy policy = TrustPolicy::allow_list();
  auto client = build_client_tls_config(settings, *client_id_, policy);
  auto server = build_server_tls_config(settings, *server_id_, policy);
  ASSERT_TRUE(client.ok() && server.ok());
  EXPECT_EQ(client->tls->role(), TlsRole::Client);
  EXPECT_EQ(server->tls->role(), TlsRole::Server);
  EXPECT_EQ(client->tls->alpn(), "app/2");
  EXPECT_EQ(server->transport->max_bidi_streams, 256u);
  // The allow-list set is shared, not copied.
  EXPECT_TRUE(client->tls->verifier().policy().shares_allow_list_with(policy));
  EXPECT_TRUE(server->tls->verifier().policy().shares_allow_list_with(policy));

  settings.max_idle_timeout = std::chrono::milliseconds(-1);
  auto refused = build_server_tls_config(settings, *server_id_, policy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::TlsConfig);

  settings = TransportSettings{};
  settings.alpn = "";
  auto no_alpn = build_client_tls_config(settings, *client_id_, policy);
  ASSERT_FALSE(no_alpn.ok());
  EXPECT_EQ(no_alpn.error().kind(), ErrorKind::TlsConfig);
}

TEST_F(RpkHandshakeTest, ADerivedClientConfigurationChecksWithItsOwnPolicy) {
  TransportSettings settings;
  auto base = build_client_tls_config(settings, *client_id_, TrustPolicy::allow_list());
  ASSERT_TRUE(base.ok());
  auto server_ctx = context(TlsRole::Server, *server_id_, TrustPolicy::allow_any_rpk());
  struct Case {
    const char* name;
    PeerId pinned;
    bool connects;
  };
  const Case cases[] = {
      {"pins the server", server_id_->peer_id(), true},
      {"pins another key", stranger_->peer_id(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QuicClientConfig derived = client_tls_config_with_policy(*base, TrustPolicy::pinned(c.pinned));
    EXPECT_EQ(&derived.tls->resolver(), &base->tls->resolver());
    EXPECT_EQ(derived.transport, base->transport);
    EXPECT_EQ(derived.tls->alpn(), base->tls->alpn());
    auto client = side_from(*derived.tls);
    auto server = side_from(*server_ctx);
    run_handshake(*client, *server);
    if (c.connects) {
      ASSERT_EQ(client->result, 0) << gnutls_strerror(client->result);
      expect_negotiated(*client, *server_id_);
    } else {
      EXPECT_EQ(client->result, GNUTLS_E_CERTIFICATE_ERROR);
    }
  }
  // The base still refuses the server: its empty allow-list is untouched.
  auto client = side_from(*base->tls);
  auto server = side_from(*server_ctx);
  run_handshake(*client, *server);
  EXPECT_EQ(client->result, GNUTLS_E_CERTIFICATE_ERROR);
}

TEST_F(RpkHandshakeTest, DiagnosticRenderingNamesTheObjects) {
  auto ctx = context(TlsRole::Client, *client_id_, TrustPolicy::pinned(server_id_->peer_id()));
  const std::string text = ctx->to_string();
  EXPECT_NE(text.find("RpkVerifier { policy: Pinned(" + to_string(server_id_->peer_id()) + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("StaticRpkResolver { key: "), std::string::npos) << text;
  EXPECT_NE(text.find("Ed25519SigningKey { key_pair: "), std::string::npos) << text;
  // The secret never appears.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string seed_hex;
  for (auto b : client_id_->seed().bytes()) seed_hex += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(text.find(seed_hex.substr(0, 16)), std::string::npos);
}

}  // namespace
}  // namespace hq::transport
