// listen and connect as two processes on loopback: a large transfer both
// ways, refused peers, interruptions and bad input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tool_process.h"

namespace hq_tool_test {
namespace {

using namespace std::chrono_literals;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256_of_file(const std::string& path, std::uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  sha256_ctx context;
  sha256_init(&context);
  std::vector<char> buffer(1 << 20);
  *size = 0;
  // The last, shorter read sets the stream's fail state but still delivers bytes, which is why
  // gcount() is asked too. For 200000000 bytes that means 190 full buffers and then 770560 bytes;
  // the next read delivers none and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    sha256_update(&context, static_cast<std::size_t>(in.gcount()),
                  reinterpret_cast<std::uint8_t*>(buffer.data()));
    *size += static_cast<std::uint64_t>(in.gcount());
  }
  Digest digest;
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

// Pseudo-random bytes, so that a dropped, repeated or reordered piece
// changes the digest.
void write_random_file(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  // A fixed seed gives the same sequence on each run, so a failing transfer can be repeated with
  // the same bytes.
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < size;) {
    for (std::uint64_t& word : block) word = random();
    // A block is 131072 words of 8 bytes, 1 MiB; the last write is cut to what remains, so the
    // file has exactly the requested size.
    std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// What a peer needs on the command line: seed is the path of its seed file, not the seed itself,
// and id is the 64-digit PeerId without a newline.
struct Identity {
  std::string seed;
  std::string id;
};

Identity make_identity(const ScratchDir& dir, const std::string& name) {
  Identity identity{dir.path(name + ".seed"), ""};
  ToolResult keygen = run_tool({"keygen", "--out", identity.seed});
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. After a failure the id may be empty.
  EXPECT_EQ(keygen.exit_status, 0) << keygen.err;
  identity.id = keygen.out.substr(0, 64);
  return identity;
}

// The port a started `listen` printed, once it is listening; "" if none.
std::string listening_port(ToolProcess& listener) {
  const std::string marker = "listening on ";
  // The " as " comes after the address, so waiting for it ensures that the port has been printed
  // in full.
  EXPECT_TRUE(listener.wait_for_stderr(" as ", Clock::now() + 20s)) << listener.err();
  std::size_t at = listener.err().find(marker);
  if (at == std::string::npos) return "";
  std::size_t end = listener.err().find(" as ", at);
  // Searching backwards from " as " finds the colon before the port even in an IPv6 address:
  // "listening on [::1]:5000 as " gives "5000".
  std::size_t colon = listener.err().rfind(':', end);
  return listener.err().substr(colon + 1, end - colon - 1);
}

// Starts `listen` on an OS-chosen loopback port and returns that address.
std::string listening_address(ToolProcess& listener) {
  // The host is fixed, so this suits listeners bound to 127.0.0.1. An empty port stays an empty
  // string for the caller to check.
  std::string port = listening_port(listener);
  return port.empty() ? "" : "127.0.0.1:" + port;
}

std::string upper_case(std::string text) {
  // toupper() is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(PipeCommands, CarryTwoHundredMegabytesOneWayAndAMegabyteBackByteForByte) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  // The two directions differ in size and in generator seed, so bytes that came back to their own
  // sender could not pass for the peer's.
  const std::uint64_t big = 200ull * 1000 * 1000;
  const std::uint64_t small = 1 << 20;
  write_random_file(dir.path("big.bin"), big, 1);
  write_random_file(dir.path("small.bin"), small, 2);

  // The two paths are the process's stdin and stdout: alice sends small.bin and receives big.bin,
  // and bob does the reverse.
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--allow", bob.id},
                       dir.path("small.bin"), dir.path("at_alice.bin"));
  std::string address = listening_address(listener);
  ASSERT_FALSE(address.empty()) << listener.err();
  ToolProcess connector({"connect", address, "--seed", bob.seed, "--expect", alice.id}, dir.path("big.bin"),
                        dir.path("at_bob.bin"));

  // One deadline covers both waits, so the test as a whole is bounded by 180 s and not by twice
  // that.
  auto deadline = Clock::now() + 180s;
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  EXPECT_EQ(connector.exit_status(), 0) << connector.err();
  EXPECT_EQ(listener.exit_status(), 0) << listener.err();
  // Both ends must name the peer they authenticated, which ties the printed PeerIds to the seeds
  // made above.
  EXPECT_NE(listener.err().find("accepted peer " + bob.id), std::string::npos) << listener.err();
  EXPECT_NE(connector.err().find("peer " + alice.id), std::string::npos) << connector.err();

  std::uint64_t sent_size = 0, received_size = 0;
  // Digests are compared instead of contents, so 200 MB need not be held in memory. The sizes
  // below then tell a short transfer from an altered one.
  EXPECT_EQ(sha256_of_file(dir.path("at_alice.bin"), &received_size),
            sha256_of_file(dir.path("big.bin"), &sent_size));
  EXPECT_EQ(received_size, big);
  EXPECT_EQ(sha256_of_file(dir.path("at_bob.bin"), &received_size),
            sha256_of_file(dir.path("small.bin"), &sent_size));
  EXPECT_EQ(received_size, small);
}

TEST(PipeCommands, AnEmptyStdinOnBothSidesEndsCleanly) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  // Neither process is given an input here, so each side has nothing to send. With --any the
  // listener needs no PeerId in advance.
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--any"});
  std::string address = listening_address(listener);
  ToolProcess connector({"connect", address, "--seed", bob.seed});
  auto deadline = Clock::now() + 30s;
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  EXPECT_EQ(connector.exit_status(), 0) << connector.err();
  EXPECT_EQ(listener.exit_status(), 0) << listener.err();
  // The streams still have to be opened and finished on both sides, but nothing may leak into
  // stdout, which carries only the peer's bytes.
  EXPECT_EQ(connector.out(), "");
  EXPECT_EQ(listener.out(), "");
}

TEST(PipeCommands, AConnectorWithNothingToSayYetStillGetsTheListenersBytes) {
  // Like `listen < file` and `connect > out` typed at a terminal: the
  // connector's stdin stays open and quiet until it has the whole file.
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  const std::string file(100000, 'x');
  std::ofstream(dir.path("file"), std::ios::binary) << file;
  const std::string quiet = dir.path("quiet");
  ASSERT_EQ(::mkfifo(quiet.c_str(), 0600), 0);
  // Held open for writing (read-write does not wait for a reader) until the
  // bytes are through, so the connector's stdin neither ends nor speaks.
  const int quiet_writer = ::open(quiet.c_str(), O_RDWR | O_CLOEXEC);
  // O_CLOEXEC matters as well: a write end left open in a started program would keep the fifo from
  // ending once this one is closed.
  ASSERT_GE(quiet_writer, 0);
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--any"}, dir.path("file"));
  std::string address = listening_address(listener);
  ToolProcess connector({"connect", address, "--seed", bob.seed}, quiet);
  auto deadline = Clock::now() + 30s;
  // EXPECT, so that the writer is closed even if the bytes never come. Closing it is what ends the
  // connector's stdin and lets both processes finish.
  EXPECT_TRUE(connector.wait_for_stdout(file.size(), deadline)) << connector.err() << listener.err();
  ::close(quiet_writer);
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  EXPECT_EQ(connector.exit_status(), 0) << connector.err();
  EXPECT_EQ(listener.exit_status(), 0) << listener.err();
  // Compared again after the exit, because the wait above counts bytes and does not look at their
  // values.
  EXPECT_EQ(connector.out(), file);
  EXPECT_EQ(listener.out(), "");
}

// One way to reach a listener. The port is missing from connect_host because it is known only once
// the listener has printed it.
struct Reachable {
  const char* name;
  const char* bind;          // the listener's --bind
  const char* connect_host;  // the connector's host, before ":PORT"
};

class HostNameTest : public ::testing::TestWithParam<Reachable> {};

// Host names and the every-address bind are resolved by the tool; PeerIds
// pasted in upper case name the same peers.
TEST_P(HostNameTest, ReachesTheListenerWithUpperCasePeerIds) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  std::ofstream(dir.path("hello"), std::ios::binary) << "hello";
  // The listener allows the connector's id and the connector expects the listener's, both in upper
  // case, so the two options are tested in one connection.
  ToolProcess listener(
      {"listen", "--bind", GetParam().bind, "--seed", alice.seed, "--allow", upper_case(bob.id)});
  std::string port = listening_port(listener);
  ASSERT_FALSE(port.empty()) << listener.err();
  const std::string address = std::string(GetParam().connect_host) + ":" + port;
  ToolProcess connector({"connect", address, "--seed", bob.seed, "--expect", upper_case(alice.id)},
                        dir.path("hello"));
  auto deadline = Clock::now() + 30s;
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  EXPECT_EQ(connector.exit_status(), 0) << connector.err();
  EXPECT_EQ(listener.exit_status(), 0) << listener.err();
  // The connector reports the address as it was typed, for instance localhost with the port, and
  // not what the name resolved to.
  EXPECT_NE(connector.err().find("connected to " + address), std::string::npos) << connector.err();
  EXPECT_EQ(listener.out(), "hello");
}

// The ":0" bind appears twice, so that one listener setting is shown to take both IPv4 and IPv6
// connections. The last two cases need an IPv6 loopback on the machine.
INSTANTIATE_TEST_SUITE_P(Tool, HostNameTest,
                         ::testing::Values(Reachable{"Localhost", "localhost:0", "localhost"},
                                           Reachable{"EveryAddressReachedOverIPv4", ":0", "127.0.0.1"},
                                           Reachable{"EveryAddressReachedOverIPv6", ":0", "[::1]"},
                                           Reachable{"BracketedIPv6", "[::1]:0", "[::1]"}),
                         [](const ::testing::TestParamInfo<Reachable>& info) {
                           // The name becomes part of the test's name, so gtest requires it to be
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(PipeCommands, ConnectGivesUpOnASilentPeerAtItsTimeout) {
  ScratchDir dir;
  Identity bob = make_identity(dir, "bob");
  // A bound UDP socket that never answers: packets neither bounce nor reply.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still zero, so the system picks the port, and getsockname() then writes it back
  // into the same struct.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto started = Clock::now();
  ToolResult connector =
      run_tool({"connect", target, "--seed", bob.seed, "--timeout", "2"}, "/dev/null", 30s);
  auto took = Clock::now() - started;
  ::close(silent);
  EXPECT_EQ(connector.exit_status, 1) << connector.err;
  EXPECT_EQ(line_count(connector.err), 1u) << connector.err;
  EXPECT_NE(connector.err.find("cannot connect to " + target + ": no answer within 2 s"), std::string::npos)
      << connector.err;
  // The lower bound shows that the tool really waited out its 2 s; the upper one, kept wide for
  // slow machines, shows that it then gave up.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

// Describes one side's refusal of the other. Exactly one of the two checks is meant to fail in a
// case, and the last flag says which key the error text must blame.
struct Refusal {
  const char* name;
  bool connector_allowed;     // is the connector on the listener's allow-list
  bool expect_listener;       // does the connector pin the listener's real PeerId
  bool hint_names_connector;  // the hint names the connector's key, else the expected one
};

class RefusedPeerTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedPeerTest, ExitsNonZeroWithTheReasonOnOneLine) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  Identity mallory = make_identity(dir, "mallory");
  const Refusal& refusal = GetParam();
  // mallory never connects; her id merely stands in as the wrong one. A connector that is not
  // allowed meets a list holding only mallory, and one with a wrong expectation pins mallory in
  // place of alice.
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--allow",
                        refusal.connector_allowed ? bob.id : mallory.id});
  std::string address = listening_address(listener);
  ToolResult connector = run_tool(
      {"connect", address, "--seed", bob.seed, "--expect", refusal.expect_listener ? alice.id : mallory.id},
      "/dev/null", 60s);
  EXPECT_NE(connector.exit_status, 0);
  if (refusal.hint_names_connector) {
    // The listener refuses the connector's key once the connector's side of
    // the handshake has completed: connected, then closed by its alert.
    EXPECT_EQ(line_count(connector.err), 2u) << connector.err;
    EXPECT_NE(connector.err.find("connected to " + address), std::string::npos) << connector.err;
    // QUIC carries a TLS alert as 0x100 plus the alert number, so alert 0x2a, which is 42, shows
    // up as code 256 + 42 = 298.
    EXPECT_NE(
        connector.err.find("ended: connection closed (Code::crypto(2a)) (code 298) (the listener refused "
                           "PeerId " +
                           bob.id + ")"),
        std::string::npos)
        << connector.err;
  } else {
    // Here the connector itself rejects the listener's key, so the handshake does not complete on
    // its side: no "connected to" line comes first and one line is all there is.
    EXPECT_EQ(line_count(connector.err), 1u) << connector.err;
    EXPECT_NE(connector.err.find("cannot connect to " + address + ": "), std::string::npos) << connector.err;
    EXPECT_NE(connector.err.find("QUIC connection error"), std::string::npos) << connector.err;
    EXPECT_NE(connector.err.find("(the listener's key is not PeerId " + mallory.id + ")"), std::string::npos)
        << connector.err;
  }
  // The listener never saw a peer and is still waiting.
  EXPECT_FALSE(listener.wait(Clock::now()));
  // Neither case may count as an accepted peer, even though in the first one the connector already
  // believed it was connected.
  EXPECT_EQ(listener.err().find("accepted"), std::string::npos) << listener.err();
}

// The columns are connector_allowed, expect_listener and hint_names_connector. In the first case
// the listener objects to bob's key; in the second bob objects to alice's.
INSTANTIATE_TEST_SUITE_P(Tool, RefusedPeerTest,
                         ::testing::Values(Refusal{"NotOnTheAllowList", false, true, true},
                                           Refusal{"ListenerIsNotTheExpectedPeer", true, false, false}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

TEST(PipeCommands, AnInterruptedListenerTellsThePeerWhy) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  // A fifo that is never written: the connector's stdin stays open and the
  // session stays up until the listener is interrupted.
  std::string quiet = dir.path("quiet.fifo");
  ASSERT_EQ(::mkfifo(quiet.c_str(), 0600), 0);
  // Opening read-write does not block, and while this descriptor is open neither process sees its
  // stdin end, although both read from the same fifo.
  int keep_open = ::open(quiet.c_str(), O_RDWR);
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--allow", bob.id}, quiet);
  std::string address = listening_address(listener);
  ToolProcess connector({"connect", address, "--seed", bob.seed, "--expect", alice.id}, quiet);
  // Both sides are waited for before the signal, because a listener stopped during the handshake
  // would have no accepted session to close.
  ASSERT_TRUE(connector.wait_for_stderr("connected to", Clock::now() + 20s)) << connector.err();
  // The listener learns of the stream only from its first bytes; a
  // connection is enough to interrupt.
  ASSERT_TRUE(listener.wait_for_stderr("accepted peer", Clock::now() + 20s)) << listener.err();
  ::kill(listener.pid(), SIGTERM);
  auto deadline = Clock::now() + 30s;
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  ::close(keep_open);
  // The peer's interruption counts as a failure: the connector reports the reason and code it was
  // sent, and does not treat the end as a normal close.
  EXPECT_EQ(connector.exit_status(), 1) << connector.err();
  EXPECT_NE(connector.err().find("ended: interrupted (code 1)"), std::string::npos) << connector.err();
  EXPECT_NE(listener.exit_status(), 0);
}

TEST(PipeCommands, StatsComeOnStderrOnceASecondAtBothEnds) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  Identity bob = make_identity(dir, "bob");
  std::string quiet = dir.path("quiet.fifo");
  ASSERT_EQ(::mkfifo(quiet.c_str(), 0600), 0);
  // Keeps both inputs open and silent, so the session stays up long enough for repeated readings.
  int keep_open = ::open(quiet.c_str(), O_RDWR);
  ToolProcess listener({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--any", "--stats"}, quiet);
  std::string address = listening_address(listener);
  ToolProcess connector({"connect", address, "--seed", bob.seed, "--stats"}, quiet);
  // Readings keep coming, a second apart.
  const std::string reading = "-> " + address + ": rtt ";
  // Counts how often the reading's prefix occurs in the connector's stderr so far; starting again
  // at at + 1 moves the search past the match just found.
  auto readings = [&] {
    std::size_t n = 0;
    for (auto at = connector.err().find(reading); at != std::string::npos;
         at = connector.err().find(reading, at + 1))
      ++n;
    return n;
  };
  // Waits for a text that is not expected to come, so the 200 ms deadline paces the loop. It stops
  // at two readings or after 20 s, whichever is first.
  for (auto until = Clock::now() + 20s; readings() < 2 && Clock::now() < until;)
    connector.wait_for_stderr("no such text", Clock::now() + 200ms);
  ASSERT_GE(readings(), 2u) << connector.err();
  // The connector's port is chosen by the system and unknown here, so the match stops after the
  // host and colon.
  ASSERT_TRUE(listener.wait_for_stderr("halvora-quic: stats 127.0.0.1:", Clock::now() + 20s))
      << listener.err();
  ::kill(listener.pid(), SIGTERM);
  auto deadline = Clock::now() + 30s;
  ASSERT_TRUE(connector.wait(deadline)) << connector.err();
  ASSERT_TRUE(listener.wait(deadline)) << listener.err();
  ::close(keep_open);
  // Looked up after the exit, so the text is complete. Losing a packet on an idle loopback session
  // would fail the test.
  EXPECT_NE(connector.err().find(" packets, lost 0, pto "), std::string::npos) << connector.err();
}

TEST(PipeCommands, ASecondListenerOnTheSamePortSaysTheAddressIsInUse) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  // Stays running until the end of the test, so its port is still taken when the second listener
  // tries to bind it.
  ToolProcess first({"listen", "--bind", "127.0.0.1:0", "--seed", alice.seed, "--any"});
  std::string address = listening_address(first);
  // The address holds the real port that the first listener was given; repeating port 0 would
  // simply get another free one.
  ToolResult second = run_tool({"listen", "--bind", address, "--seed", alice.seed, "--any"});
  EXPECT_NE(second.exit_status, 0);
  EXPECT_EQ(line_count(second.err), 1u) << second.err;
  // The match ends at the colon, because what follows is left to the system's own wording of the
  // error.
  EXPECT_NE(second.err.find("cannot open " + address + ": QUIC I/O or endpoint error: "), std::string::npos)
      << second.err;
}

struct BadPipeInput {
  const char* name;
  std::vector<std::string> args;  // SEED stands for a valid seed file
  const char* message;
};

// Separate from the fixture for keygen and id because its parameters carry no seed contents.
class BadPipeInputTest : public ::testing::TestWithParam<BadPipeInput> {};

TEST_P(BadPipeInputTest, OneClearLineOnStderrAndNonZeroExit) {
  ScratchDir dir;
  Identity alice = make_identity(dir, "alice");
  std::vector<std::string> args;
  // The seed put in here is a valid one, freshly generated, so a case that uses it can fail only
  // because of its other arguments.
  for (const std::string& word : GetParam().args) args.push_back(word == "SEED" ? alice.seed : word);
  ToolResult result = run_tool(args);
  EXPECT_NE(result.exit_status, 0);
  // A single line also means that no usage text is printed along with the error.
  EXPECT_EQ(line_count(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
}

// The first has the right length but a letter outside hex, the second hex digits but one too few,
// so length and alphabet are tested apart.
const std::string kNonHexId(64, 'g');
const std::string kShortId(63, 'a');

// Several values lie just outside a limit: port 65536 is one above the highest, 65535, and timeout
// 0 is one below the least allowed. "::1:4433" is refused because its last group could be a port
// or a part of the address. The connect cases with a full address expect a complaint about their
// arguments, not about a failed connection.
INSTANTIATE_TEST_SUITE_P(
    Tool, BadPipeInputTest,
    ::testing::Values(
        BadPipeInput{"ConnectBadExpect",
                     {"connect", "127.0.0.1:1", "--seed", "SEED", "--expect", "xyz"},
                     "bad peer id 'xyz'"},
        BadPipeInput{"ConnectNonHexExpect",
                     {"connect", "127.0.0.1:1", "--seed", "SEED", "--expect", kNonHexId},
                     "bad peer id"},
        BadPipeInput{"ListenShortAllow", {"listen", "--seed", "SEED", "--allow", kShortId}, "bad peer id"},
        BadPipeInput{"ListenNeitherAllowNorAny",
                     {"listen", "--seed", "SEED"},
                     "--allow PEERID (one or more) or --any"},
        BadPipeInput{"ListenBothAllowAndAny",
                     {"listen", "--seed", "SEED", "--any", "--allow", std::string(64, 'a')},
                     "or --any"},
        BadPipeInput{"ListenWithoutSeed", {"listen", "--any"}, "--seed FILE is required"},
        BadPipeInput{
            "ListenUnreadableSeed", {"listen", "--seed", "/nonexistent", "--any"}, "cannot read seed file"},
        BadPipeInput{"ListenBindWithoutPort",
                     {"listen", "--seed", "SEED", "--any", "--bind", "127.0.0.1"},
                     "invalid bind address '127.0.0.1': expected HOST:PORT"},
        BadPipeInput{"ListenBindBadPort",
                     {"listen", "--seed", "SEED", "--any", "--bind", "localhost:65536"},
                     "invalid bind address 'localhost:65536': the port must be a number"},
        BadPipeInput{"ConnectBadAddress",
                     {"connect", "nowhere", "--seed", "SEED"},
                     "invalid remote address 'nowhere': expected HOST:PORT"},
        BadPipeInput{"ConnectUnbracketedIPv6",
                     {"connect", "::1:4433", "--seed", "SEED"},
                     "write an IPv6 address as [IPv6]:PORT"},
        BadPipeInput{"ConnectWithoutHost", {"connect", ":4433", "--seed", "SEED"}, "no host"},
        BadPipeInput{"ConnectWithoutAddress", {"connect", "--seed", "SEED"}, "missing argument ADDR"},
        BadPipeInput{"ConnectBadTimeout",
                     {"connect", "127.0.0.1:1", "--seed", "SEED", "--timeout", "0"},
                     "--timeout expects a whole number from 1"},
        BadPipeInput{"ConnectUnknownFlag",
                     {"connect", "127.0.0.1:1", "--seed", "SEED", "--retry"},
                     "unknown option '--retry'"}),
    [](const ::testing::TestParamInfo<BadPipeInput>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hq_tool_test
