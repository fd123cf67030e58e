// The last-error slot and halvora_quic_last_error.
#include <array>
#include <string>

#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

using LastErrorTest = RuntimeTest;

constexpr char kAllowlistText[] = "endpoint trust policy is not an allowlist";

std::string read(halvora_quic_runtime* runtime, std::int32_t cap, std::int32_t* result) {
  std::string buffer(static_cast<std::size_t>(cap > 0 ? cap : 1), '#');
  *result = halvora_quic_last_error(runtime, buffer.data(), cap);
  return buffer;
}

TEST_F(LastErrorTest, FreshRuntimeHasAnEmptyText) {
  std::int32_t result = 0;
  const std::string buffer = read(runtime_, 16, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(LastErrorTest, CopiesAndTruncatesToTheCapacity) {
  set_last_error(shared(), kAllowlistText);
  struct Case {
    std::int32_t cap;
    std::int32_t copied;
  };
  for (const Case c : {Case{64, 41}, Case{42, 41}, Case{41, 40}, Case{10, 9}, Case{1, 0}}) {
    std::int32_t result = 0;
    const std::string buffer = read(runtime_, c.cap, &result);
    EXPECT_EQ(result, c.copied) << "cap " << c.cap;
    EXPECT_EQ(std::string(buffer.c_str()), std::string(kAllowlistText, c.copied)) << "cap " << c.cap;
  }
}

TEST_F(LastErrorTest, ReadingDoesNotClearTheText) {
  set_last_error(shared(), kAllowlistText);
  std::int32_t first = 0;
  std::int32_t second = 0;
  EXPECT_EQ(read(runtime_, 64, &first), read(runtime_, 64, &second));
  EXPECT_EQ(first, 41);
  EXPECT_EQ(second, 41);
}

TEST_F(LastErrorTest, BadArgumentsReturnInvalidAndWriteNothing) {
  set_last_error(shared(), kAllowlistText);
  std::array<char, 4> buffer{'#', '#', '#', '#'};
  EXPECT_EQ(halvora_quic_last_error(runtime_, nullptr, 8), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_last_error(runtime_, buffer.data(), 0), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_last_error(runtime_, buffer.data(), -5), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_last_error(nullptr, buffer.data(), 4), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(LastErrorTest, EveryFormReplacesTheWholeText) {
  set_last_error(shared(), std::string_view("a long first failure text"));
  set_last_error(shared(), std::string("owned"));
  EXPECT_EQ(read_last_error(shared()), "owned");
  set_last_error(shared(), Error::datagram_too_large(2000, 1200));
  EXPECT_EQ(read_last_error(shared()),
            "RFC 9221 datagram payload (2000 bytes) exceeds max_datagram_size (1200 bytes)");
  set_last_error(shared(), "borrowed");
  EXPECT_EQ(read_last_error(shared()), "borrowed");
}

TEST_F(LastErrorTest, TruncationCountsBytesAndMayCutACharacter) {
  set_last_error(shared(), "\xc3\xa9t\xc3\xa9");  // "été", 5 bytes
  std::int32_t result = 0;
  const std::string buffer = read(runtime_, 2, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(buffer[0], '\xc3');
  EXPECT_EQ(buffer[1], '\0');
}

TEST_F(LastErrorTest, ASlotFaultedWhileLockedReadsEmptyAndIsNoLongerReplaced) {
  set_last_error(shared(), "before the fault");
  try {
    auto slot = shared().last_error.lock();
    throw std::runtime_error("fault while the slot is locked");
  } catch (const std::runtime_error&) {
  }
  std::int32_t result = -7;
  EXPECT_EQ(read(runtime_, 32, &result)[0], '\0');
  EXPECT_EQ(result, 0);
  set_last_error(shared(), "after the fault");
  EXPECT_EQ(read_last_error(shared()), "");
  // The rest of the runtime keeps working.
  halvora_quic_event event{};
  EXPECT_EQ(halvora_quic_next_event(runtime_, 0, &event, nullptr, 0, nullptr), HALVORA_QUIC_NO_EVENT);
}

}  // namespace
}  // namespace hq::ffi::test
