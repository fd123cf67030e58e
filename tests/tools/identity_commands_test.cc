// keygen, id, --help and command-line mistakes, through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halvora_quic.h"
#include "tool_process.h"

namespace hq_tool_test {
namespace {

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers notice it by comparing the
  // contents or the size.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, so the text is written out
  // before the mode changes. chmod() then sets the exact mode, which the umask would otherwise
  // reduce.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask removes the file type bits: a regular file's 0100600 becomes 0600. If stat() failed,
  // the zeroed struct gives 0.
  return info.st_mode & 07777;
}

bool is_peer_id_line(const std::string& text) {
  // 32 bytes make 64 lower-case hex digits, and the newline makes 65. The size is tested first, so
  // back() is not reached on empty text.
  return text.size() == 65 && text.back() == '\n' && std::all_of(text.begin(), text.end() - 1, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1. Expecting 1 thus
// also demands that a message ends its line.
std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Keygen, WritesAnOwnerOnlySeedWhoseIdMatchesWhatItPrinted) {
  ScratchDir dir;
  std::string seed = dir.path("node.seed");
  ToolResult keygen = run_tool({"keygen", "--out", seed});
  ASSERT_EQ(keygen.exit_status, 0) << keygen.err;
  EXPECT_TRUE(is_peer_id_line(keygen.out)) << keygen.out;
  EXPECT_EQ(mode_of(seed), 0600u);
  // 64 hex digits and a newline, the same shape as the printed id.
  EXPECT_EQ(read_file(seed).size(), 65u);

  ToolResult id = run_tool({"id", seed});
  ASSERT_EQ(id.exit_status, 0) << id.err;
  // id works from the file alone, so equal output shows that the stored seed is the one keygen
  // printed the id for.
  EXPECT_EQ(id.out, keygen.out);
}

TEST(Keygen, WithoutOutWritesTheDocumentedDefaultInTheCurrentDirectory) {
  ScratchDir dir;
  ToolResult help = run_tool({"keygen", "--help"});
  EXPECT_NE(help.out.find("halvora-quic.seed"), std::string::npos) << help.out;
  // The last argument is the directory the tool starts in; without it the seed would land outside
  // the scratch directory.
  ToolResult keygen = run_tool({"keygen"}, "/dev/null", std::chrono::seconds(60), dir.path(""));
  ASSERT_EQ(keygen.exit_status, 0) << keygen.err;
  EXPECT_EQ(mode_of(dir.path("halvora-quic.seed")), 0600u);
  EXPECT_EQ(run_tool({"id", dir.path("halvora-quic.seed")}).out, keygen.out);
}

TEST(Keygen, RefusesToOverwriteUnlessForced) {
  ScratchDir dir;
  std::string seed = dir.path("node.seed");
  write_file(seed, "precious\n", 0644);

  ToolResult refused = run_tool({"keygen", "--out", seed});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_EQ(line_count(refused.err), 1u) << refused.err;
  EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
  // The old contents must survive the refusal, not just be reported as present.
  EXPECT_EQ(read_file(seed), "precious\n");

  ToolResult forced = run_tool({"keygen", "--out", seed, "--force"});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  // The file began as 0644, so this shows that --force tightens the mode instead of keeping the
  // one it found.
  EXPECT_EQ(mode_of(seed), 0600u);
  EXPECT_EQ(run_tool({"id", seed}).out, forced.out);
}

TEST(Keygen, TwoSeedsDiffer) {
  ScratchDir dir;
  ToolResult first = run_tool({"keygen", "--out", dir.path("a")});
  ToolResult second = run_tool({"keygen", "--out", dir.path("b")});
  ASSERT_EQ(first.exit_status, 0);
  ASSERT_EQ(second.exit_status, 0);
  // A generator that returned the same seed each time would pass the other keygen tests; two runs
  // side by side expose it.
  EXPECT_NE(first.out, second.out);
  EXPECT_NE(read_file(dir.path("a")), read_file(dir.path("b")));
}

TEST(Id, MatchesTheLibrarysPeerIdOfAKnownSeed) {
  ScratchDir dir;
  std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  uint8_t seed[32];
  // Two hex digits make one byte: the first pair, "9d", becomes 157.
  for (int i = 0; i < 32; ++i)
    seed[i] = static_cast<uint8_t>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
  uint8_t peer_id[32];
  // The expected id comes from the library called in this process, so the tool is checked against
  // it and not against a stored string.
  ASSERT_EQ(halvora_quic_peer_id_from_seed(seed, peer_id, nullptr), HALVORA_QUIC_OK);
  std::string expected;
  // Two digits and the terminating NUL that snprintf() writes.
  char digits[3];
  for (uint8_t byte : peer_id) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    expected += digits;
  }

  // A seed file may end in a newline, in nothing or in CRLF, and the id has to be the same for all
  // three.
  for (const std::string& contents : {seed_hex + "\n", seed_hex, seed_hex + "\r\n"}) {
    write_file(dir.path("known.seed"), contents, 0600);
    ToolResult id = run_tool({"id", dir.path("known.seed")});
    ASSERT_EQ(id.exit_status, 0) << id.err;
    EXPECT_EQ(id.out, expected + "\n");
  }
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;
  std::string seed_contents;  // written to the file "seed" when not empty
  const char* message;        // part of the one stderr line
};

// Adds nothing to the gtest base; it ties the parameter type to the test name used below.
class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, OneClearLineOnStderrAndNonZeroExit) {
  ScratchDir dir;
  const BadInput& input = GetParam();
  if (!input.seed_contents.empty()) write_file(dir.path("seed"), input.seed_contents, 0600);
  std::vector<std::string> args;
  // The scratch path is known only at run time, so the table writes SEED and the real path goes in
  // here.
  for (const std::string& word : input.args) args.push_back(word == "SEED" ? dir.path("seed") : word);
  ToolResult result = run_tool(args);
  EXPECT_NE(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(line_count(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find(input.message), std::string::npos) << result.err;
}

// Well formed by itself, so in the trailing text case the added "x" is the sole reason for
// refusal.
const std::string kGoodSeed = std::string(64, 'a') + "\n";

// The seed cases sit right at the limits: 63 and 65 digits on either side of the required 64, and
// 64 digits in the wrong case.
INSTANTIATE_TEST_SUITE_P(
    Tool, BadInputTest,
    ::testing::Values(
        BadInput{"NoCommand", {}, "", "missing command"},
        BadInput{"UnknownCommand", {"frobnicate"}, "", "unknown command 'frobnicate'"},
        BadInput{"UnknownFlag", {"keygen", "--bogus"}, "", "unknown option '--bogus'"},
        BadInput{"FlagWithoutValue", {"keygen", "--out"}, "", "needs a value"},
        BadInput{"SwitchWithValue", {"keygen", "--force=yes"}, "", "takes no value"},
        BadInput{"IdWithoutFile", {"id"}, "", "missing argument FILE"},
        BadInput{"IdWithTwoFiles", {"id", "a", "b"}, "", "unexpected argument 'b'"},
        BadInput{"UnreadableSeedFile", {"id", "/nonexistent/seed"}, "", "cannot read seed file"},
        BadInput{"SeedFileOfADirectory", {"id", "/"}, "", "cannot read seed file"},
        BadInput{"SeedFileTooShort", {"id", "SEED"}, std::string(63, 'a') + "\n", "does not hold a seed"},
        BadInput{"SeedFileTooLong", {"id", "SEED"}, std::string(65, 'a') + "\n", "does not hold a seed"},
        BadInput{"SeedFileUpperCase", {"id", "SEED"}, std::string(64, 'A') + "\n", "does not hold a seed"},
        BadInput{"SeedFileWithTrailingText", {"id", "SEED"}, kGoodSeed + "x", "does not hold a seed"},
        BadInput{"BenchOnlyAnUnknownFigure", {"bench", "--only", "nope"}, "", "unknown figure 'nope'"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(Version, PrintsTheVersionOfTheHeaderAndTheLibrary) {
  ToolResult version = run_tool({"--version"});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  const std::string expected = std::to_string(HALVORA_QUIC_VERSION_MAJOR) + "." +
                               std::to_string(HALVORA_QUIC_VERSION_MINOR) + "." +
                               std::to_string(HALVORA_QUIC_VERSION_PATCH);
  EXPECT_EQ(version.out, "halvora-quic " + expected + "\n");
  // Catches a header and a linked library that come from different versions.
  EXPECT_EQ(std::string(halvora_quic_version()), expected);
}

TEST(Help, EveryCommandDescribesItself) {
  ToolResult top = run_tool({"--help"});
  ASSERT_EQ(top.exit_status, 0);
  std::vector<std::string> commands;
  // Takes each top-level help line that starts with two spaces as a command: "\n  id  ..." puts
  // start on the i and yields "id". Other text in that help therefore must not be indented this
  // way.
  for (std::size_t at = top.out.find("\n  "); at != std::string::npos; at = top.out.find("\n  ", at + 1)) {
    std::size_t start = at + 3;
    commands.push_back(top.out.substr(start, top.out.find(' ', start) - start));
  }
  // Without this, a changed help layout could leave the list empty and the loop below would pass
  // without checking a command.
  ASSERT_GE(commands.size(), 2u) << top.out;
  for (const std::string& command : commands) {
    ToolResult help = run_tool({command, "--help"});
    EXPECT_EQ(help.exit_status, 0) << command;
    // rfind() with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("usage: halvora-quic " + command, 0), 0u) << help.out;
  }
}

}  // namespace
}  // namespace hq_tool_test
