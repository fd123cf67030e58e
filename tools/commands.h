// The subcommands of halvora-quic. Each takes its arguments without the
// program and subcommand names, prints its own --help, and returns the exit
// status or throws CliError.
#pragma once

#include <string>
#include <vector>

namespace hq_tool {

using Args = std::vector<std::string>;

int run_keygen(const Args& args);
int run_id(const Args& args);
int run_listen(const Args& args);
int run_connect(const Args& args);
int run_demo(const Args& args);
int run_bench(const Args& args);

}  // namespace hq_tool
