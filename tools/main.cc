// halvora-quic: the command-line tool. Dispatches to one subcommand; every
// failure ends as one line on stderr and a non-zero exit status.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli_error.h"
#include "commands.h"
#include "halvora_quic.h"

namespace {

struct Subcommand {
  const char* name;
  const char* summary;
  int (*run)(const hq_tool::Args&);
};

constexpr Subcommand kSubcommands[] = {
    {"keygen", "write a new identity seed to a file (mode 0600)", hq_tool::run_keygen},
    {"id", "print the PeerId of a seed file", hq_tool::run_id},
    {"listen", "accept a peer and pipe stdin/stdout over one stream", hq_tool::run_listen},
    {"connect", "connect to a peer and pipe stdin/stdout over one stream", hq_tool::run_connect},
    {"demo", "two peers on loopback: a stream and datagrams, events as they happen", hq_tool::run_demo},
    {"bench", "loopback benchmarks through the C interface", hq_tool::run_bench},
};

void print_help(std::FILE* out) {
  std::fputs(
      "usage: halvora-quic COMMAND [OPTIONS]\n"
      "\n"
      "Peer-to-peer QUIC with Ed25519 identities, on the halvora-quic library.\n"
      "\n"
      "commands:\n",
      out);
  for (const Subcommand& subcommand : kSubcommands) {
    std::fprintf(out, "  %-8s %s\n", subcommand.name, subcommand.summary);
  }
  std::fputs(
      "\n'halvora-quic COMMAND --help' describes one command; 'halvora-quic --version'\n"
      "prints the version.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("halvora-quic: missing command (try 'halvora-quic --help')\n", stderr);
    return hq_tool::kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("halvora-quic %s\n", halvora_quic_version());
    return 0;
  }
  hq_tool::Args args(argv + 2, argv + argc);
  for (const Subcommand& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    try {
      return subcommand.run(args);
    } catch (const hq_tool::CliError& error) {
      std::fprintf(stderr, "halvora-quic %s: %s\n", subcommand.name, error.what());
      return error.exit_status();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "halvora-quic %s: %s\n", subcommand.name, error.what());
      return hq_tool::kExitFailure;
    } catch (...) {
      std::fprintf(stderr, "halvora-quic %s: internal error\n", subcommand.name);
      return hq_tool::kExitFailure;
    }
  }
  std::fprintf(stderr, "halvora-quic: unknown command '%s' (try 'halvora-quic --help')\n", name.c_str());
  return hq_tool::kExitUsage;
}
