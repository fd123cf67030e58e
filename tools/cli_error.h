// The one way a subcommand fails: a message for stderr and an exit status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace hq_tool {

// Exit statuses: 1 a failure at run time (refused peer, lost connection,
// address in use), 2 bad command-line input.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message, int exit_status = kExitFailure)
      : std::runtime_error(message), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

// Bad command-line input: exit status 2.
inline CliError usage_error(const std::string& message) { return CliError(message, kExitUsage); }

// Runs the body of a thread other than main's: a failure there ends the
// program the way one on the main thread does, with one line on stderr and
// its exit status, instead of std::terminate's abort.
template <class Body>
void run_thread_body(Body&& body) noexcept {
  int status = kExitFailure;
  try {
    body();
    return;
  } catch (const CliError& error) {
    std::fprintf(stderr, "halvora-quic: %s\n", error.what());
    status = error.exit_status();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "halvora-quic: %s\n", error.what());
  } catch (...) {
    std::fputs("halvora-quic: internal error\n", stderr);
  }
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace hq_tool
