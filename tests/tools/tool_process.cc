/*
 * Starts the tool with posix_spawn, its stderr and, unless a file is named, its stdout attached to
 * pipes, and gathers the output in err_ and out_. The constructor keeps only the read ends; pump
 * moves bytes from them into the strings, and the wait functions call it until their condition or
 * the deadline is met. A descriptor of -1 means that pipe is finished or was never made. Once
 * exited_ is set the child has been reaped, and its pid is neither waited for nor signalled again.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hq_tool_test {

namespace {

// Close-on-exec keeps a write end from leaking into other children, which would hold off end of
// file. The dup2 copies on 1 and 2 lack the flag, so the child keeps those.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// An exit code of 3 stays 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::string& stdin_path,
                         const std::string& stdout_path, const std::string& cwd) {
  std::vector<std::string> argv_text;
  argv_text.push_back(HQ_TOOL_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change again before the spawn.
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  make_pipe(err_pipe);
  int out_pipe[2] = {-1, -1};
  if (stdout_path.empty()) make_pipe(out_pipe);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // File actions run in the order added, so relative stdin and stdout paths are opened before the
  // directory changes and do not depend on cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  // As long as the parent holds a write end, its reads never reach end of file.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  err_fd_ = err_pipe[0];
  out_fd_ = out_pipe[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_text[0]);
  }
}

ToolProcess::~ToolProcess() {
  // A reaped pid may already belong to another process, so it must not be killed.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap_blocking();
  }
  if (err_fd_ >= 0) ::close(err_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ToolProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  int count = 0;
  int* owners[2];
  std::string* sinks[2];
  if (err_fd_ >= 0) {
    fds[count] = {err_fd_, POLLIN, 0};
    owners[count] = &err_fd_;
    sinks[count++] = &err_;
  }
  if (out_fd_ >= 0) {
    fds[count] = {out_fd_, POLLIN, 0};
    owners[count] = &out_fd_;
    sinks[count++] = &out_;
  }
  if (count == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait forever, so a deadline already past becomes 0, which
  // only checks.
  int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(left, 0)));
  // Timeouts and interruptions also return true; callers must test the clock and their own
  // condition again.
  if (ready <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // A hang-up can arrive without POLLIN; the read then returns 0, which is how a closed pipe is
    // noticed.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

bool ToolProcess::wait_for_stderr(std::string_view marker, Clock::time_point deadline) {
  while (err_.find(marker) == std::string::npos) {
    if (Clock::now() >= deadline || err_fd_ < 0) return false;
    pump(deadline);
  }
  return true;
}

bool ToolProcess::wait_for_stdout(std::size_t size, Clock::time_point deadline) {
  while (out_.size() < size) {
    if (Clock::now() >= deadline || out_fd_ < 0) return false;
    pump(deadline);
  }
  return true;
}

bool ToolProcess::wait(Clock::time_point deadline) {
  if (exited_) return true;
  // Drain the pipes first: a child blocked on a full pipe never exits.
  while ((err_fd_ >= 0 || out_fd_ >= 0) && Clock::now() < deadline) pump(deadline);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = decode_status(status);
      exited_ = true;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // No pipe is left to wake us: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ToolProcess::reap_blocking() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = decode_status(status);
  exited_ = true;
}

ToolResult run_tool(const std::vector<std::string>& args, const std::string& stdin_path,
                    std::chrono::seconds limit, const std::string& cwd) {
  ToolProcess process(args, stdin_path, "", cwd);
  // On a timeout the exception destroys process, which kills and reaps the child.
  if (!process.wait(Clock::now() + limit)) {
    throw std::runtime_error("halvora-quic did not finish in time; stderr: " + process.err());
  }
  return {process.exit_status(), process.out(), process.err()};
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hq-tool-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace hq_tool_test
