// bench: every loopback figure through the C interface, as a table or as
// one JSON object whose keys other tools read.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "args.h"
#include "bench_figures.h"
#include "bench_peers.h"
#include "cli_error.h"
#include "commands.h"
#include "peer_id_text.h"
#include "pipe_session.h"

namespace hq_tool {

namespace {

// The figure names, JSON keys and default times here are typed by hand. Keep them in step with
// kFigureNames and the figures table in run_bench, and with the defaults in BenchSettings.
constexpr const char* kBenchHelp =
    "usage: halvora-quic bench [--seconds N] [--only FIGURE] [--json] [--connect ADDR]\n"
    "       halvora-quic bench --serve ADDR\n"
    "\n"
    "Runs two runtimes in this process on loopback and measures, through the C\n"
    "interface, with the payload sizes and counts of the reference benchmarks:\n"
    "  bulk        one bidirectional stream, 64 KiB writes, 1 GiB or 15 s (MB/s,\n"
    "              CPU seconds of the process per GiB, and the sender's smoothed\n"
    "              round trip and packets lost at the end)\n"
    "  parallel8   the same over 8 streams of one connection\n"
    "  rtt         1000 ping-pongs of 64 bytes on one stream (median, p99)\n"
    "  handshakes  sequential connect + handshake + close for 5 s\n"
    "  streams     1000 sequential streams: 100 bytes with the end, read the echo\n"
    "              (streams/s and CPU seconds of the process per 1000)\n"
    "  datagrams   1000-byte datagrams for 5 s while the receiver polls, the sender at\n"
    "              most 256 ahead of what has arrived (delivered/s, loss)\n"
    "  idle        resident memory per idle established connection over 1000\n"
    "              connections (both ends are in this process; the figure is per end)\n"
    "\n"
    "  --seconds N  run each timed measurement (bulk, parallel8, handshakes,\n"
    "               datagrams) for N seconds instead of 15/15/5/5\n"
    "  --only FIGURE  measure only bulk, parallel8, rtt, handshakes, streams,\n"
    "               datagrams or idle (the other figures print as 0)\n"
    "  --json       print one JSON object instead of the table: bulk_mb_s,\n"
    "               bulk_cpu_s_per_gib, bulk_final_rtt_us, bulk_lost_packets,\n"
    "               parallel8_mb_s, rtt_median_us, rtt_p99_us,\n"
    "               handshakes_per_s, streams_per_s, streams_cpu_s_per_1000,\n"
    "               datagrams_per_s, datagram_loss_pct, idle_connection_kb\n"
    "  --serve ADDR   be the server end for benches in other processes, on ADDR\n"
    "               (host:port), until interrupted or for at most an hour\n"
    "  --connect ADDR  measure against a bench --serve process at ADDR instead of\n"
    "               a server in this process (bulk CPU and idle memory are then\n"
    "               this end's only)\n";

// How long a serving bench waits for clients at most.
constexpr std::chrono::hours kServeLimit{1};

// Keeps a BenchServer alive until an interrupt or until kServeLimit has passed; both endings
// return 0. The server is a local object, so it lasts exactly as long as this call.
int serve_benches(const std::string& listen) {
  catch_interrupts();
  BenchServer server(listen);
  // Goes to stderr and prints the address the server reports, which need not be spelled like the
  // argument.
  std::fprintf(stderr, "bench: serving on %s as %s\n", server.address().c_str(),
               to_hex(server.peer_id()).c_str());
  const auto until = std::chrono::steady_clock::now() + kServeLimit;
  // The interrupt flag is polled, so stopping can take about 100 ms. The steady clock keeps the
  // limit independent of changes to the system time.
  while (!interrupted() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// One output row. The key is both the JSON name and what set() in run_bench looks up, while label
// and unit appear only in the table. A value that is never set prints as 0.
struct Figure {
  const char* key;
  const char* label;
  const char* unit;
  double value = 0;
};

// A progress line that rewrites itself, only on a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  void show(const std::string& text) {
    if (!enabled_) return;
    // The carriage return goes back to column one and the escape sequence erases to the end of the
    // line, so a short text leaves no tail of a longer one. No newline is written, which lets the
    // next call overwrite the same line.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
  }
  void clear() {
    if (enabled_) std::fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
};

}  // namespace

// Handles --help and --serve first, as neither measures anything. Otherwise it turns the options
// into BenchSettings, runs each wanted measurement in turn, stores the results in the figures
// table by key, and prints the whole table at the end. Errors in the options are thrown before the
// first measurement starts, so a typing mistake does not cost a long run.
int run_bench(const Args& args) {
  ParsedArgs parsed = parse_args(
      args,
      {{"--seconds", "N"}, {"--only", "FIGURE"}, {"--json", ""}, {"--serve", "ADDR"}, {"--connect", "ADDR"}},
      0, 0);
  if (parsed.help_requested()) {
    std::fputs(kBenchHelp, stdout);
    return 0;
  }
  if (std::optional<std::string> listen = parsed.value("--serve")) {
    // A serving process takes no part in choosing or printing figures, so these options are
    // refused instead of being silently ignored.
    if (parsed.has("--connect") || parsed.has("--only") || parsed.has("--seconds") || parsed.has("--json"))
      throw usage_error("--serve takes no other option");
    return serve_benches(*listen);
  }
  bool json = parsed.has("--json");
  std::optional<std::string> only = parsed.value("--only");
  // Each name must match a wanted() call below. One listed here without such a call would pass the
  // check and then measure nothing.
  constexpr std::array<std::string_view, 7> kFigureNames = {"bulk",    "parallel8", "rtt", "handshakes",
                                                            "streams", "datagrams", "idle"};
  if (only && std::find(kFigureNames.begin(), kFigureNames.end(), *only) == kFigureNames.end()) {
    // Measuring nothing would print zeros that read like figures.
    std::string known;
    for (std::string_view name : kFigureNames) known += (known.empty() ? "" : ", ") + std::string(name);
    throw usage_error("unknown figure '" + *only + "' for --only (" + known + ")");
  }
  BenchSettings settings;
  // Tests whether the option was given; a value outside 1 to 3600 has already thrown inside
  // integer(). bulk_seconds also limits parallel8, whereas rtt, streams and idle run by count and
  // are not affected.
  if (std::optional<std::int64_t> seconds = parsed.integer("--seconds", 1, 3600)) {
    settings.bulk_seconds = settings.handshake_seconds = settings.datagram_seconds =
        static_cast<double>(*seconds);
  }
  // The peer id to expect is derived from the bench server seed, so the user passes only an
  // address and need not copy the id that the serving process prints.
  if (std::optional<std::string> address = parsed.value("--connect"))
    settings.remote = BenchTarget{*address, peer_id_of(bench_server_seed())};
  // Stays silent with --json and when stderr is redirected, so the control sequences do not end up
  // in a log.
  ProgressLine progress(!json && ::isatty(STDERR_FILENO));
  // Captures progress by reference, so the callback must not be kept and called after run_bench
  // returns.
  settings.progress = [&](const std::string& text) { progress.show(text); };

  // The order here is the print order of both outputs, independent of the order of measuring.
  // Every row starts at 0 and keeps that value if --only leaves it out.
  std::vector<Figure> figures = {
      {"bulk_mb_s", "bulk, one stream", "MB/s"},
      {"bulk_cpu_s_per_gib", "bulk CPU", "s/GiB"},
      {"bulk_final_rtt_us", "bulk, final round trip", "us"},
      {"bulk_lost_packets", "bulk, packets lost", "packets"},
      {"parallel8_mb_s", "bulk, 8 streams", "MB/s"},
      {"rtt_median_us", "64-byte round trip, median", "us"},
      {"rtt_p99_us", "64-byte round trip, p99", "us"},
      {"handshakes_per_s", "handshakes", "/s"},
      {"streams_per_s", "short streams", "/s"},
      {"streams_cpu_s_per_1000", "short streams CPU", "s/1000"},
      {"datagrams_per_s", "datagrams delivered", "/s"},
      {"datagram_loss_pct", "datagram loss", "%"},
      {"idle_connection_kb", "memory per idle connection", "KB"},
  };
  // Compares the text of the keys, not their addresses. A key without a row changes nothing and
  // raises no error, so a misspelt one would show up only as a figure stuck at 0.
  auto set = [&](const char* key, double value) {
    for (Figure& figure : figures) {
      if (std::string(figure.key) == key) figure.value = value;
    }
  };

  // True for every name when --only is absent.
  auto wanted = [&](const char* name) { return !only || *only == name; };
  // Memory first: it is the growth of the resident set, and memory the other
  // figures freed would take the new connections unseen (under
  // AddressSanitizer, whose quarantine recycles it, the growth was zero).
  if (wanted("idle")) set("idle_connection_kb", measure_idle_connection_kb(settings));
  // A single run supplies all four bulk rows, so --only bulk fills each of them; rtt, streams and
  // datagrams fill two rows each in the same way.
  if (wanted("bulk")) {
    BulkFigures bulk = measure_bulk(settings);
    set("bulk_mb_s", bulk.mb_s);
    set("bulk_cpu_s_per_gib", bulk.cpu_s_per_gib);
    set("bulk_final_rtt_us", bulk.final_rtt_us);
    set("bulk_lost_packets", bulk.lost_packets);
  }
  if (wanted("parallel8")) set("parallel8_mb_s", measure_parallel8_mb_s(settings));
  if (wanted("rtt")) {
    RttFigures rtt = measure_rtt(settings);
    set("rtt_median_us", rtt.median_us);
    set("rtt_p99_us", rtt.p99_us);
  }
  if (wanted("handshakes")) set("handshakes_per_s", measure_handshakes_per_s(settings));
  if (wanted("streams")) {
    StreamFigures streams = measure_streams(settings);
    set("streams_per_s", streams.per_s);
    set("streams_cpu_s_per_1000", streams.cpu_s_per_1000);
  }
  if (wanted("datagrams")) {
    DatagramFigures datagrams = measure_datagrams(settings);
    set("datagrams_per_s", datagrams.delivered_per_s);
    set("datagram_loss_pct", datagrams.loss_pct);
  }
  // Erases the last progress text before any result is printed, as stdout and stderr may share one
  // terminal line.
  progress.clear();

  if (json) {
    std::printf("{");
    for (std::size_t i = 0; i < figures.size(); ++i) {
      // The separator goes before each entry but the first, so no comma trails. Values have three
      // decimals here against one in the table: 0.084 stays 0.084 in JSON but reads 0.1 there.
      std::printf("%s\"%s\": %.3f", i == 0 ? "" : ", ", figures[i].key, figures[i].value);
    }
    std::printf("}\n");
    return 0;
  }
  std::printf("%-30s %14s  %s\n", "figure", "value", "unit");
  for (const Figure& figure : figures) {
    // The widths match the header line above: labels are padded to 30 on the left side and numbers
    // right-aligned in 14, so both lines must change together.
    std::printf("%-30s %14.1f  %s\n", figure.label, figure.value, figure.unit);
  }
  return 0;
}

}  // namespace hq_tool
