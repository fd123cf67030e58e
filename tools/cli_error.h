// The one way a subcommand fails: a message for stderr and an exit status.
#pragma once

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

}  // namespace hq_tool
