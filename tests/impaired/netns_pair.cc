#include "impaired/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace hq::testing {

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void must(const std::string& command) {
  if (run(command) != 0) throw std::runtime_error("failed: " + command);
}

std::atomic<int> next_index{0};

}  // namespace

std::string NetnsPair::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (run("command -v ip") != 0) return "iproute2 (ip) is not installed";
  if (run("command -v nft") != 0) return "nftables (nft) is not installed";
  const std::string probe = "hq-probe-" + std::to_string(::getpid());
  if (run("ip netns add " + probe) != 0) return "ip netns add failed: no network namespaces here";
  const bool nft_ok = run("ip netns exec " + probe + " nft list ruleset") == 0;
  run("ip netns del " + probe);
  if (!nft_ok) return "nftables does not work inside a namespace";
  return {};
}

NetnsPair::NetnsPair() : index_(next_index++) {
  // Names and the subnet differ per process and pair, so tests can run in
  // parallel.
  const auto tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(index_);
  a_ = "hq-a-" + tag;
  b_ = "hq-b-" + tag;
  const auto va = "hqa" + tag, vb = "hqb" + tag;
  try {
    must("ip netns add " + a_);
    must("ip netns add " + b_);
    must("ip link add " + va + " type veth peer name " + vb);
    must("ip link set " + va + " netns " + a_);
    must("ip link set " + vb + " netns " + b_);
    must("ip -n " + a_ + " addr add " + address(A) + "/24 dev " + va);
    must("ip -n " + b_ + " addr add " + address(B) + "/24 dev " + vb);
    for (const auto& [ns, dev] : {std::pair{a_, va}, std::pair{b_, vb}}) {
      // One segment per GSO packet: trains are split on the sending side,
      // so the receiving side's rules see single datagrams.
      must("ip -n " + ns + " link set " + dev + " gso_max_segs 1 up");
      must("ip -n " + ns + " link set lo up");
    }
  } catch (...) {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
    throw;
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its end of the veth, and with it the other.
  run("ip netns del " + a_);
  run("ip netns del " + b_);
}

std::string NetnsPair::address(Side side) const {
  const int subnet = (::getpid() * 7 + index_) % 250 + 1;
  return "10.213." + std::to_string(subnet) + (side == A ? ".1" : ".2");
}

void NetnsPair::set_input_rules(Side side, const std::string& rules) {
  const std::string script =
      "flush ruleset\ntable inet hq {\n chain in {\n  type filter hook input priority 0; policy accept;\n" +
      rules + "\n }\n}\n";
  FILE* nft = ::popen(("ip netns exec " + name(side) + " nft -f -").c_str(), "w");
  if (!nft) throw std::runtime_error("popen nft");
  std::fputs(script.c_str(), nft);
  if (::pclose(nft) != 0) throw std::runtime_error("nft rejected: " + rules);
}

std::uint64_t NetnsPair::counted_packets(Side side) const {
  FILE* nft = ::popen(("ip netns exec " + name(side) + " nft list ruleset").c_str(), "r");
  if (!nft) return 0;
  std::string text;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, nft)) text.append(buf, n);
  ::pclose(nft);
  std::uint64_t total = 0;
  for (auto at = text.find("counter packets "); at != std::string::npos;
       at = text.find("counter packets ", at + 1)) {
    total += std::stoull(text.substr(at + 16));
  }
  return total;
}

NetnsPair::Enter::Enter(const NetnsPair& pair, Side side) {
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + pair.name(side)).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) ::close(target);
    throw std::runtime_error("setns into " + pair.name(side) + " failed");
  }
  ::close(target);
}

NetnsPair::Enter::~Enter() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace hq::testing
