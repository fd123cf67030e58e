// demo and bench run to their end and print what they promise.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tool_process.h"

namespace hq_tool_test {
namespace {

using namespace std::chrono_literals;

TEST(Demo, PassesAndPrintsBothPeersEvents) {
  ToolResult demo = run_tool({"demo"}, "/dev/null", 60s);
  ASSERT_EQ(demo.exit_status, 0) << demo.out << demo.err;
  for (const char* expected :
       {"alice | connection accepted", "bob   | connection connected", "alice | datagram",
        "alice | stream opened", "alice | verified: got all 4194304 bytes", "bob   | connection closed",
        "alice | connection closed", "endpoint closed", "demo passed"}) {
    EXPECT_NE(demo.out.find(expected), std::string::npos) << expected << "\n" << demo.out;
  }
}

TEST(Bench, JsonHoldsExactlyTheAgreedFiguresAsNumbers) {
  ToolResult bench = run_tool({"bench", "--seconds", "1", "--json"}, "/dev/null", 240s);
  ASSERT_EQ(bench.exit_status, 0) << bench.err;
  const std::set<std::string> expected = {
      "bulk_mb_s",        "bulk_cpu_s_per_gib", "parallel8_mb_s",  "rtt_median_us",     "rtt_p99_us",
      "handshakes_per_s", "streams_per_s",      "datagrams_per_s", "datagram_loss_pct", "idle_connection_kb"};
  std::regex pair("\"([a-z0-9_]+)\": (-?[0-9]+(\\.[0-9]+)?)");
  std::set<std::string> keys;
  for (auto it = std::sregex_iterator(bench.out.begin(), bench.out.end(), pair); it != std::sregex_iterator();
       ++it) {
    keys.insert((*it)[1]);
    double value = std::stod((*it)[2]);
    EXPECT_GE(value, 0.0) << (*it)[1];
    if ((*it)[1] != "datagram_loss_pct") {
      EXPECT_GT(value, 0.0) << (*it)[1];
    }
  }
  EXPECT_EQ(keys, expected) << bench.out;
  EXPECT_EQ(bench.out.front(), '{');
  EXPECT_EQ(bench.out.substr(bench.out.size() - 2), "}\n");
}

}  // namespace
}  // namespace hq_tool_test
