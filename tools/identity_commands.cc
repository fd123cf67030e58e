// keygen and id: seed files and the PeerIds that belong to them.
#include <cstdio>

#include "args.h"
#include "cli_error.h"
#include "commands.h"
#include "halvora_quic.h"
#include "peer_id_text.h"
#include "seed_file.h"

namespace hq_tool {

namespace {

constexpr const char* kKeygenHelp =
    "usage: halvora-quic keygen [--out FILE] [--force]\n"
    "\n"
    "Writes a new random identity seed (the endpoint's secret key) to FILE,\n"
    "created readable and writable by its owner only (mode 0600), and prints\n"
    "its PeerId.\n"
    "\n"
    "  --out FILE   where to write the seed (default: ./halvora-quic.seed)\n"
    "  --force      replace FILE if it exists (otherwise keygen refuses)\n";

constexpr const char* kIdHelp =
    "usage: halvora-quic id FILE\n"
    "\n"
    "Prints the PeerId of the seed in FILE as 64 lower-case hex digits: the\n"
    "name other peers put in their allow-list (listen --allow) or pin\n"
    "(connect --expect).\n";

PeerId peer_id_of(const Seed& seed) {
  PeerId peer_id{};
  if (halvora_quic_peer_id_from_seed(seed.data(), peer_id.data(), nullptr) != HALVORA_QUIC_OK) {
    throw CliError("the seed does not give an Ed25519 key");
  }
  return peer_id;
}

}  // namespace

int run_keygen(const Args& args) {
  ParsedArgs parsed = parse_args(args, {{"--out", "FILE"}, {"--force", ""}}, 0, 0);
  if (parsed.help_requested()) {
    std::fputs(kKeygenHelp, stdout);
    return 0;
  }
  std::string path = parsed.value("--out").value_or(kDefaultSeedPath);
  if (path.empty()) throw usage_error("--out needs a file name");
  Seed seed;
  if (halvora_quic_generate_seed(seed.data()) != HALVORA_QUIC_OK) {
    throw CliError("the system random source failed");
  }
  write_seed_file(path, seed, parsed.has("--force"));
  std::printf("%s\n", to_hex(peer_id_of(seed)).c_str());
  std::fprintf(stderr, "halvora-quic: wrote a new seed to %s\n", path.c_str());
  return 0;
}

int run_id(const Args& args) {
  ParsedArgs parsed = parse_args(args, {}, 1, 1, {"FILE"});
  if (parsed.help_requested()) {
    std::fputs(kIdHelp, stdout);
    return 0;
  }
  std::printf("%s\n", to_hex(peer_id_of(read_seed_file(parsed.positional()[0]))).c_str());
  return 0;
}

}  // namespace hq_tool
