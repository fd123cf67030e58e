// demo and bench run to their end and print what they promise.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tool_process.h"

namespace hq_tool_test {
namespace {

using namespace std::chrono_literals;

TEST(Demo, PassesAndPrintsBothPeersEvents) {
  ToolResult demo = run_tool({"demo"}, "/dev/null", 60s);
  ASSERT_EQ(demo.exit_status, 0) << demo.out << demo.err;
  // Each text is searched for on its own, so the order in which the two peers' events appear is
  // left open. 4194304 bytes are 4 MiB.
  for (const char* expected :
       {"alice | connection accepted", "bob   | connection connected", "alice | datagram",
        "alice | stream opened", "alice | verified: got all 4194304 bytes", "bob   | connection closed",
        "alice | connection closed", "endpoint closed", "demo passed"}) {
    EXPECT_NE(demo.out.find(expected), std::string::npos) << expected << "\n" << demo.out;
  }
}

// The figures of bench --json, checked to be a flat object of "key": number
// pairs.
std::map<std::string, double> json_figures(const std::string& out) {
  std::map<std::string, double> figures;
  EXPECT_EQ(out.substr(0, 1), "{");
  // The size is tested first because substr() throws when its start lies past the end.
  EXPECT_EQ(out.size() < 2 ? "" : out.substr(out.size() - 2), "}\n");
  // Takes what lies between the braces: in {"a": 1} the closing brace is at index 7, so 6
  // characters are taken from index 1.
  std::string body = out.substr(1, out.find('}') - 1);
  for (std::size_t at = 0; at < body.size();) {
    std::size_t comma = body.find(',', at);
    std::string pair = body.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? body.size() : comma + 1;
    std::size_t open = pair.find('"');
    std::size_t close = pair.find('"', open + 1);
    std::size_t colon = pair.find(':', close);
    // A missing opening quote makes open + 1 wrap to 0, so the searches after it stay defined and
    // the gap is caught here.
    if (open == std::string::npos || close == std::string::npos || colon == std::string::npos) {
      ADD_FAILURE() << pair;
      break;
    }
    std::string number = pair.substr(colon + 1);
    std::size_t used = 0;
    // stod() throws on text that does not start with a number, which fails the test. Otherwise
    // used is where the number ended: for " 12 ms" it is 3, and the check below then finds the m.
    figures[pair.substr(open + 1, close - open - 1)] = std::stod(number, &used);
    EXPECT_EQ(number.find_first_not_of(' ', used), std::string::npos) << pair;
  }
  return figures;
}

void expect_every_figure(const std::string& out) {
  const std::set<std::string> expected = {
      "bulk_mb_s",         "bulk_cpu_s_per_gib",     "bulk_final_rtt_us", "bulk_lost_packets",
      "parallel8_mb_s",    "rtt_median_us",          "rtt_p99_us",        "handshakes_per_s",
      "streams_per_s",     "streams_cpu_s_per_1000", "datagrams_per_s",   "datagram_loss_pct",
      "idle_connection_kb"};
  std::set<std::string> keys;
  for (const auto& [key, value] : json_figures(out)) {
    keys.insert(key);
    EXPECT_GE(value, 0.0) << key;
    // The two loss figures are zero when nothing is lost; a zero in one of the others would mean
    // that its measurement yielded nothing.
    if (key != "datagram_loss_pct" && key != "bulk_lost_packets") {
      EXPECT_GT(value, 0.0) << key;
    }
  }
  // Comparing whole sets catches a missing figure as well as an unexpected one.
  EXPECT_EQ(keys, expected) << out;
}

TEST(Bench, JsonHoldsExactlyTheAgreedFiguresAsNumbers) {
  ToolResult bench = run_tool({"bench", "--seconds", "1", "--json"}, "/dev/null", 240s);
  ASSERT_EQ(bench.exit_status, 0) << bench.err;
  expect_every_figure(bench.out);
}

TEST(Bench, MeasuresEveryFigureAgainstAServingProcess) {
  ToolProcess server({"bench", "--serve", "127.0.0.1:0"});
  // The " as " follows the address, so once it has arrived the address and its system-chosen port
  // are complete.
  ASSERT_TRUE(server.wait_for_stderr(" as ", Clock::now() + 30s)) << server.err();
  const std::string marker = "serving on ";
  const std::size_t from = server.err().find(marker) + marker.size();
  const std::string address = server.err().substr(from, server.err().find(" as ", from) - from);
  ToolResult bench = run_tool({"bench", "--seconds", "1", "--json", "--connect", address}, "/dev/null", 240s);
  ASSERT_EQ(bench.exit_status, 0) << bench.err;
  expect_every_figure(bench.out);
  // A second client finds the server as fresh as the first did.
  ToolResult again = run_tool(
      {"bench", "--seconds", "1", "--json", "--only", "datagrams", "--connect", address}, "/dev/null", 60s);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  const std::map<std::string, double> figures = json_figures(again.out);
  EXPECT_GT(figures.at("datagrams_per_s"), 0.0);
  // UDP may lose datagrams under load even on loopback, so the bound is loose.
  EXPECT_LT(figures.at("datagram_loss_pct"), 50.0);
}

TEST(Bench, ServeTakesNoMeasuringOption) {
  ToolResult bench = run_tool({"bench", "--serve", "127.0.0.1:0", "--only", "rtt"});
  // Pinned to 2 rather than merely non-zero, so a run that fails with another status does not pass
  // for a rejected command line.
  EXPECT_EQ(bench.exit_status, 2) << bench.err;
}

}  // namespace
}  // namespace hq_tool_test
