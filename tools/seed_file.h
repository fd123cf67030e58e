// Seed files: the 32-byte secret of an identity stored as 64 lower-case hex
// digits and a newline, in a file only its owner can read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hq_tool {

// Wipes itself when it goes: the seed is the endpoint's secret key.
class Seed {
 public:
  Seed() = default;
  Seed(const Seed& other) = default;
  Seed& operator=(const Seed& other) = default;
  ~Seed();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

inline constexpr const char* kDefaultSeedPath = "halvora-quic.seed";

// Creates path with mode 0600 and writes the seed. An existing file is
// replaced only with overwrite; otherwise CliError.
void write_seed_file(const std::string& path, const Seed& seed, bool overwrite);

// Reads a seed file; CliError naming the path when it cannot be read or
// does not hold one seed.
Seed read_seed_file(const std::string& path);

}  // namespace hq_tool
