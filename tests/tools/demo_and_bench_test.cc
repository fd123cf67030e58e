// demo and bench run to their end and print what they promise.
#include <gtest/gtest.h>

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
  const std::set<std::string> expected = {"bulk_mb_s",         "bulk_cpu_s_per_gib", "bulk_final_rtt_us",
                                          "bulk_lost_packets", "parallel8_mb_s",     "rtt_median_us",
                                          "rtt_p99_us",        "handshakes_per_s",   "streams_per_s",
                                          "datagrams_per_s",   "datagram_loss_pct",  "idle_connection_kb"};
  // A flat object of "key": number pairs.
  std::set<std::string> keys;
  std::string body = bench.out.substr(1, bench.out.find('}') - 1);
  for (std::size_t at = 0; at < body.size();) {
    std::size_t comma = body.find(',', at);
    std::string pair = body.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? body.size() : comma + 1;
    std::size_t open = pair.find('"');
    std::size_t close = pair.find('"', open + 1);
    std::size_t colon = pair.find(':', close);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && colon != std::string::npos)
        << pair;
    std::string key = pair.substr(open + 1, close - open - 1);
    std::string number = pair.substr(colon + 1);
    std::size_t used = 0;
    double value = std::stod(number, &used);
    EXPECT_EQ(number.find_first_not_of(' ', used), std::string::npos) << pair;
    keys.insert(key);
    EXPECT_GE(value, 0.0) << key;
    if (key != "datagram_loss_pct" && key != "bulk_lost_packets") {
      EXPECT_GT(value, 0.0) << key;
    }
  }
  EXPECT_EQ(keys, expected) << bench.out;
  EXPECT_EQ(bench.out.front(), '{');
  EXPECT_EQ(bench.out.substr(bench.out.size() - 2), "}\n");
}

}  // namespace
}  // namespace hq_tool_test
