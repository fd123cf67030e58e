#include "seed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli_error.h"
#include "peer_id_text.h"

namespace hq_tool {

namespace {

// Anything past the digits is a sign of the wrong file; allow only a
// trailing newline (and a CR before it).
constexpr std::size_t kLargestSeedFile = 66;

std::string system_text(int error) { return std::strerror(error); }

void wipe(void* bytes, std::size_t length) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  while (length-- > 0) *p++ = 0;
}

}  // namespace

Seed::~Seed() { wipe(bytes_.data(), bytes_.size()); }

void write_seed_file(const std::string& path, const Seed& seed, bool overwrite) {
  // O_EXCL keeps an existing file; with overwrite the old file is unlinked
  // first so the new one is created afresh with 0600, whatever the old
  // file's mode or owner was.
  if (overwrite && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw CliError("cannot replace " + path + ": " + system_text(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw CliError(path + " already exists (use --force to overwrite it)");
    throw CliError("cannot create " + path + ": " + system_text(errno));
  }
  // The umask may have narrowed the mode, never widened it; set it exactly.
  ::fchmod(fd, 0600);
  std::string text = to_hex(seed.data(), 32) + "\n";
  std::string_view rest = text;
  bool failed = false;
  int error = 0;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed = true;
      error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!failed && ::fsync(fd) != 0) {
    failed = true;
    error = errno;
  }
  wipe(text.data(), text.size());
  if (::close(fd) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (failed) {
    ::unlink(path.c_str());
    throw CliError("cannot write " + path + ": " + system_text(error));
  }
}

Seed read_seed_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CliError("cannot read seed file " + path + ": " + system_text(errno));
  char buffer[kLargestSeedFile + 1];
  std::size_t length = 0;
  int error = 0;
  while (length < sizeof buffer) {
    ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (error != 0) throw CliError("cannot read seed file " + path + ": " + system_text(error));
  std::string_view text(buffer, length);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::optional<PeerId> bytes = parse_hex32(text);
  wipe(buffer, sizeof buffer);
  if (!bytes) throw CliError("seed file " + path + " does not hold a seed (64 lower-case hex digits)");
  Seed seed;
  std::memcpy(seed.data(), bytes->data(), 32);
  wipe(bytes->data(), bytes->size());
  return seed;
}

}  // namespace hq_tool
