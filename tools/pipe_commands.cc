// listen and connect: one authenticated stream piped to stdin and stdout.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "cli_error.h"
#include "commands.h"
#include "host_address.h"
#include "peer_id_text.h"
#include "pipe_session.h"
#include "runtime.h"
#include "seed_file.h"
#include "stats_printer.h"
#include "stream_sender.h"

namespace hq_tool {

namespace {

constexpr const char* kListenHelp =
    "usage: halvora-quic listen [--bind ADDR] --seed FILE (--allow PEERID ... | --any) [--keep]\n"
    "                           [--stats]\n"
    "\n"
    "Waits for a peer, then pipes stdin to it and what it sends to stdout over\n"
    "one stream, like netcat. The end of stdin ends the stream; the program\n"
    "exits with status 0 once both directions are through, and with status 1\n"
    "when the peer is lost or closes early (the reason goes to stderr).\n"
    "\n"
    "  --bind ADDR      local address: HOST:PORT, [IPv6]:PORT or :PORT for every\n"
    "                   address (default 0.0.0.0:4433)\n"
    "  --seed FILE      this peer's identity (see keygen)\n"
    "  --allow PEERID   accept this peer (64 hex digits, either case); repeat for more\n"
    "  --any            accept any peer that proves an Ed25519 key\n"
    "  --keep           serve one peer after another instead of exiting\n"
    "  --stats          print the connection's statistics on stderr once a second\n";

constexpr const char* kConnectHelp =
    "usage: halvora-quic connect ADDR --seed FILE [--expect PEERID] [--bind ADDR] [--timeout SECONDS]\n"
    "                            [--stats]\n"
    "\n"
    "Connects to a listening peer at ADDR (HOST:PORT or [IPv6]:PORT; of a host\n"
    "name's addresses the first IPv4 one is used, unless --bind is IPv6), then pipes\n"
    "stdin to it and what it sends to stdout over one stream, like netcat.\n"
    "Exits with status 0 once both directions are through; with status 1 when\n"
    "the peer refuses the connection, is lost or closes early (the reason goes\n"
    "to stderr).\n"
    "\n"
    "  --seed FILE      this peer's identity (see keygen)\n"
    "  --expect PEERID  accept only this peer (64 hex digits, either case); without\n"
    "                   it any peer is accepted and its PeerId printed\n"
    "  --bind ADDR      local address (default 0.0.0.0:0, or [::]:0 for an IPv6 ADDR)\n"
    "  --timeout SECONDS  give up when not connected by then (default: the\n"
    "                   library's handshake limit)\n"
    "  --stats          print the connection's statistics on stderr once a second\n";

constexpr const char* kDefaultListenAddress = "0.0.0.0:4433";
constexpr std::int64_t kLongestTimeout = 24 * 3600;

// Our own lines go to stderr; stdout carries only the peer's bytes.
void note(const std::string& text) { std::fprintf(stderr, "halvora-quic: %s\n", text.c_str()); }

std::uint64_t open_endpoint(const Runtime& runtime, const std::string& bind, const Seed& seed, bool accept,
                            const std::vector<PeerId>& allowed, bool any_peer, std::uint16_t* port) {
  std::vector<std::uint8_t> allowed_bytes;
  for (const PeerId& peer : allowed) allowed_bytes.insert(allowed_bytes.end(), peer.begin(), peer.end());
  std::uint64_t endpoint = 0;
  std::int32_t result =
      halvora_quic_endpoint_open(runtime.get(), bind.c_str(), seed.data(), accept, any_peer ? 1 : 0,
                                 allowed_bytes.empty() ? nullptr : allowed_bytes.data(),
                                 static_cast<std::int32_t>(allowed.size()), &endpoint, port, nullptr);
  if (result == HALVORA_QUIC_ERR_REJECTED) throw usage_error(runtime.last_error("bad address " + bind));
  if (result != HALVORA_QUIC_OK) {
    throw CliError("cannot open " + bind + ": " + runtime.last_error("error " + std::to_string(result)));
  }
  return endpoint;
}

// The address without its port, to print the port the system chose.
std::string host_part(const std::string& address) {
  std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

std::string peer_label(const halvora_quic_event& event) {
  return "peer " + to_hex(event.peer_id, sizeof event.peer_id);
}

// Names the key behind a refusal: the TLS alert alone (bad certificate)
// does not say which side's key was turned down. The listener's refusal of
// ours comes once connected (PipeConnection::refused_key_note).
std::string refusal_hint(const std::string& reason, const std::optional<PeerId>& expected) {
  if (expected && reason.find("alert 42 ") != std::string::npos) {
    return " (the listener's key is not PeerId " + to_hex(*expected) + ")";
  }
  return "";
}

}  // namespace

int run_listen(const Args& args) {
  ParsedArgs parsed = parse_args(args,
                                 {{"--bind", "ADDR"},
                                  {"--seed", "FILE"},
                                  {"--allow", "PEERID", true},
                                  {"--any", ""},
                                  {"--keep", ""},
                                  {"--stats", ""}},
                                 0, 0);
  if (parsed.help_requested()) {
    std::fputs(kListenHelp, stdout);
    return 0;
  }
  std::optional<std::string> seed_path = parsed.value("--seed");
  if (!seed_path) throw usage_error("--seed FILE is required");
  std::vector<PeerId> allowed;
  for (const std::string& text : parsed.values("--allow"))
    allowed.push_back(parse_peer_id_argument("--allow", text));
  bool any_peer = parsed.has("--any");
  if (any_peer == !allowed.empty()) throw usage_error("give either --allow PEERID (one or more) or --any");
  Seed seed = read_seed_file(*seed_path);
  std::string bind =
      resolve_bind_address(parsed.value("--bind").value_or(kDefaultListenAddress), AddressFamily::kAny)
          .numeric;

  catch_interrupts();
  Runtime runtime;
  EventPump events(runtime);
  std::uint16_t port = 0;
  std::uint64_t endpoint = open_endpoint(runtime, bind, seed, true, allowed, any_peer, &port);
  PeerId own_id{};
  halvora_quic_peer_id_from_seed(seed.data(), own_id.data(), nullptr);
  note("listening on " + host_part(bind) + ":" + std::to_string(port) + " as " + to_hex(own_id));

  int status = 0;
  bool keep = parsed.has("--keep");
  for (bool served = false; !served || keep;) {
    std::optional<EventView> event = events.next(100);
    if (interrupted()) {
      status = 128 + SIGINT;  // as a shell reports an interrupted program
      break;
    }
    if (!event || event->record.kind != HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) continue;
    PipeConnection peer{event->record.connection, 0, peer_label(event->record), {}};
    note("accepted " + peer.peer_name);
    std::optional<StatsPrinter> stats;
    if (parsed.has("--stats")) stats.emplace(runtime.get(), peer.connection);
    status = run_pipe_session(runtime, events, PipeRole::kListening, peer);
    served = true;
  }
  halvora_quic_endpoint_close(runtime.get(), endpoint);
  return status;
}

int run_connect(const Args& args) {
  ParsedArgs parsed = parse_args(args,
                                 {{"--seed", "FILE"},
                                  {"--expect", "PEERID"},
                                  {"--bind", "ADDR"},
                                  {"--timeout", "SECONDS"},
                                  {"--stats", ""}},
                                 1, 1, {"ADDR"});
  if (parsed.help_requested()) {
    std::fputs(kConnectHelp, stdout);
    return 0;
  }
  const std::string& address = parsed.positional()[0];
  std::optional<std::string> seed_path = parsed.value("--seed");
  if (!seed_path) throw usage_error("--seed FILE is required");
  std::optional<PeerId> expected;
  if (auto text = parsed.value("--expect")) expected = parse_peer_id_argument("--expect", *text);
  std::optional<std::int64_t> timeout_s = parsed.integer("--timeout", 1, kLongestTimeout);
  Seed seed = read_seed_file(*seed_path);
  // An explicit local address decides the family, since a socket reaches
  // only peers of its own kind; ":PORT" and the default follow the remote.
  std::optional<std::string> bind_text = parsed.value("--bind");
  std::optional<ResolvedAddress> local;
  if (bind_text && !bind_text->starts_with(':'))
    local = resolve_bind_address(*bind_text, AddressFamily::kAny);
  ResolvedAddress remote = resolve_address(address, local ? local->family : AddressFamily::kAny, "remote");
  std::string bind =
      local ? local->numeric : resolve_bind_address(bind_text.value_or(":0"), remote.family).numeric;

  catch_interrupts();
  Runtime runtime;
  EventPump events(runtime);
  std::uint64_t endpoint = open_endpoint(runtime, bind, seed, false, {}, true, nullptr);
  std::uint64_t connection = 0;
  std::int32_t result = halvora_quic_connection_open(runtime.get(), endpoint, remote.numeric.c_str(), nullptr,
                                                     expected ? expected->data() : nullptr, &connection);
  if (result == HALVORA_QUIC_ERR_REJECTED) throw usage_error(runtime.last_error("bad address " + address));
  if (result != HALVORA_QUIC_OK) throw CliError("cannot connect to " + address);

  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s.value_or(0));
  for (;;) {
    std::optional<EventView> event = events.next(100);
    if (interrupted()) throw CliError("interrupted while connecting to " + address);
    if (!event || event->record.connection != connection) {
      if (timeout_s && std::chrono::steady_clock::now() >= give_up_at) {
        halvora_quic_connection_close(runtime.get(), connection, 0, "timed out");
        throw CliError("cannot connect to " + address + ": no answer within " + std::to_string(*timeout_s) +
                       " s (--timeout)");
      }
      continue;
    }
    if (event->record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      std::string reason = event->payload_text();
      if (reason.empty()) throw CliError("cannot connect to " + address + ": no reason given");
      throw CliError("cannot connect to " + address + ": " + reason + refusal_hint(reason, expected));
    }
    if (event->record.kind != HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) continue;
    PeerId own{};
    halvora_quic_peer_id_from_seed(seed.data(), own.data(), nullptr);
    PipeConnection peer{connection, 0, peer_label(event->record),
                        " (the listener refused PeerId " + to_hex(own) + ")"};
    note("connected to " + address + (remote.numeric == address ? "" : " (" + remote.numeric + ")") + ", " +
         peer.peer_name);
    if (halvora_quic_stream_open(runtime.get(), connection, 1, &peer.stream) != HALVORA_QUIC_OK ||
        send_with_retry(runtime.get(), peer.stream, &kStreamOpening, 1, false) != SendOutcome::kQueued) {
      // Usually the listener has just closed the connection (refused our
      // key): the session reports the reason of whichever close comes first.
      halvora_quic_connection_close(runtime.get(), connection, 1, "cannot open a stream");
      peer.stream = 0;
    }
    std::optional<StatsPrinter> stats;
    if (parsed.has("--stats")) stats.emplace(runtime.get(), connection);
    int status = run_pipe_session(runtime, events, PipeRole::kConnecting, peer);
    halvora_quic_endpoint_close(runtime.get(), endpoint);
    return status;
  }
}

}  // namespace hq_tool
