// Two network namespaces joined by a veth pair, made for one test and
// removed after it: "a" holds 10.213.x.1 and "b" 10.213.x.2 (x differs per
// pair), and nothing routes out of either. Loss, corruption and blackholes
// are nftables rules on what a namespace receives; the veth splits UDP GSO
// trains before they cross, so the rules see every datagram on its own. A
// thread enters a namespace to open sockets there, which then stay in it.
#pragma once

#include <cstdint>
#include <string>

namespace hq::testing {

class NetnsPair {
 public:
  enum Side { A, B };

  // Why pairs cannot be made here (not root, no `ip`, no namespaces), or
  // empty when they can.
  static std::string unavailable_reason();

  NetnsPair();  // throws std::runtime_error
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  std::string address(Side side) const;  // the side's veth address
  const std::string& name(Side side) const { return side == A ? a_ : b_; }

  // Replaces the rules for what the side receives by `rules` (nft
  // statements for one chain, one per line; empty: none).
  void set_input_rules(Side side, const std::string& rules);
  // Packets matched by the side's `counter` rules so far, summed.
  std::uint64_t counted_packets(Side side) const;

  // Moves the calling thread into a side's namespace until destroyed.
  class Enter {
   public:
    Enter(const NetnsPair& pair, Side side);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    int original_ = -1;
  };

 private:
  int index_;
  std::string a_, b_;
};

}  // namespace hq::testing
