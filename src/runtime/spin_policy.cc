#include "runtime/spin_policy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace hq::runtime {

namespace {

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> whole_number(std::string_view text) noexcept {
  text = trimmed(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> processors_for(std::int64_t quota, std::int64_t period) noexcept {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const std::int64_t processors = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<std::int64_t>(processors, 1 << 20));
}

// A small file's text. Read without iostreams, whose first use alone makes
// the process resident half a megabyte larger.
std::optional<std::string> file_text(const std::string& path) {
#if defined(__linux__)
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
#else
  (void)path;
  return std::nullopt;
#endif
}

// The pieces of text between separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// The tightest quota on the cgroup at `path` under `root` and the cgroups
// above it; `read` gives one folder's quota.
template <typename ReadQuota>
std::optional<unsigned> tightest_quota(const std::string& root, std::string path, ReadQuota read) {
  std::optional<unsigned> tightest;
  for (;;) {
    if (std::optional<unsigned> here = read(root + path))
      tightest = std::min(tightest.value_or(*here), *here);
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return tightest;
}

std::optional<unsigned> cgroup_processors() {
#if defined(__linux__)
  const std::optional<std::string> membership = file_text("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<unsigned> tightest;
  auto take = [&](std::optional<unsigned> found) {
    if (found) tightest = std::min(tightest.value_or(*found), *found);
  };
  // Lines read "ID:CONTROLLERS:PATH": "0::PATH" for cgroup v2, a list
  // naming "cpu" for v1.
  for (std::string_view line : split(*membership, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string controllers(line.substr(first + 1, second - first - 1));
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      take(tightest_quota("/sys/fs/cgroup", path, [](const std::string& folder) -> std::optional<unsigned> {
        const std::optional<std::string> text = file_text(folder + "/cpu.max");
        return text ? processors_from_cpu_max(*text) : std::nullopt;
      }));
      continue;
    }
    for (std::string_view name : split(controllers, ',')) {
      if (name != "cpu") continue;
      take(tightest_quota(
          "/sys/fs/cgroup/" + controllers, path, [](const std::string& folder) -> std::optional<unsigned> {
            const std::optional<std::string> quota = file_text(folder + "/cpu.cfs_quota_us");
            const std::optional<std::string> period = file_text(folder + "/cpu.cfs_period_us");
            return quota && period ? processors_from_cfs(*quota, *period) : std::nullopt;
          }));
    }
  }
  return tightest;
#else
  return std::nullopt;
#endif
}

unsigned affinity_processors() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

std::atomic<unsigned> demand{0};
std::atomic<unsigned> counted_threads{0};

}  // namespace

std::optional<unsigned> processors_from_cpu_max(std::string_view text) noexcept {
  text = trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> period = whole_number(text.substr(space + 1));
  if (!period || trimmed(text.substr(0, space)) == "max") return std::nullopt;
  const std::optional<std::int64_t> quota = whole_number(text.substr(0, space));
  return quota ? processors_for(*quota, *period) : std::nullopt;
}

std::optional<unsigned> processors_from_cfs(std::string_view quota, std::string_view period) noexcept {
  const std::optional<std::int64_t> q = whole_number(quota);
  const std::optional<std::int64_t> p = whole_number(period);
  return q && p ? processors_for(*q, *p) : std::nullopt;
}

unsigned usable_processors() noexcept {
  unsigned processors = std::max(1u, affinity_processors());
  try {
    if (std::optional<unsigned> quota = cgroup_processors())
      processors = std::min(processors, std::max(1u, *quota));
  } catch (...) {
    // Without the quota the affinity mask stands.
  }
  return processors;
}

void ProcessorDemand::add(int threads) noexcept {
  demand.fetch_add(static_cast<unsigned>(threads), std::memory_order_relaxed);
}

unsigned ProcessorDemand::now() noexcept { return demand.load(std::memory_order_relaxed); }

void ProcessorDemand::add_thread(int threads) noexcept {
  counted_threads.fetch_add(static_cast<unsigned>(threads), std::memory_order_relaxed);
}

unsigned ProcessorDemand::threads() noexcept { return counted_threads.load(std::memory_order_relaxed); }

SpinPolicy::SpinPolicy(unsigned processors) noexcept : processors_(processors) {}

SpinPolicy::Clock::duration SpinPolicy::spin_for(Clock::duration window, unsigned demand) noexcept {
  crowding_ += ((crowded(demand) ? kCrowdedScale : 0) - crowding_) / 8;
  return credit_ > 0 && crowding_ <= kCrowdedLimit ? window : Clock::duration::zero();
}

void SpinPolicy::note_idle_ended(Clock::time_point idle_since, Clock::duration window,
                                 Clock::time_point work_at) noexcept {
  if (work_at - idle_since <= window)
    credit_ = kPatience;
  else if (credit_ > 0)
    --credit_;
}

}  // namespace hq::runtime
