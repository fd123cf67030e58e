// Runs the halvora-quic binary as a child process: stdin from a file,
// stdout to a file or captured, stderr captured through a pipe. Every wait
// has a deadline; a child still running when its ToolProcess goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace hq_tool_test {

using Clock = std::chrono::steady_clock;

struct ToolResult {
  int exit_status = -1;  // the exit code, or 128 + signal
  std::string out;
  std::string err;
};

class ToolProcess {
 public:
  // stdout_path empty: stdout is captured like stderr. cwd empty: the
  // test's own working directory.
  ToolProcess(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
              const std::string& stdout_path = "", const std::string& cwd = "");
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads stderr until it holds marker; returns false at the deadline or
  // when the child closed stderr without writing it.
  bool wait_for_stderr(std::string_view marker, Clock::time_point deadline);
  // Reads captured stdout until it holds at least `size` bytes; false at
  // the deadline or when the child closed stdout first.
  bool wait_for_stdout(std::size_t size, Clock::time_point deadline);
  // Waits for the exit; false at the deadline (the child keeps running).
  bool wait(Clock::time_point deadline);

  int exit_status() const { return exit_status_; }
  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  // Reads what the pipes hold, waiting at most until deadline; false when
  // both pipes are closed.
  bool pump(Clock::time_point deadline);
  void reap_blocking();

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  int exit_status_ = -1;
  bool exited_ = false;
  std::string err_;
  std::string out_;
};

// Runs the tool to its end (at most limit) and returns what it printed.
ToolResult run_tool(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
                    std::chrono::seconds limit = std::chrono::seconds(60), const std::string& cwd = "");

// A fresh empty directory under the test's temporary folder, removed with it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

}  // namespace hq_tool_test
