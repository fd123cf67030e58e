// Command-line parsing for the subcommands: declared flags, positional
// arguments and a --help per subcommand. Every mistake becomes one
// usage_error with a message that names the offending word.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq_tool {

struct FlagSpec {
  std::string name;         // "--out"
  std::string value_name;   // "FILE"; empty for a switch
  bool repeatable = false;  // may appear more than once
};

class ParsedArgs {
 public:
  bool has(std::string_view flag) const;
  // The value of a flag given once; nullopt when absent.
  std::optional<std::string> value(std::string_view flag) const;
  // Every value of a repeatable flag, in order.
  const std::vector<std::string>& values(std::string_view flag) const;
  const std::vector<std::string>& positional() const { return positional_; }
  bool help_requested() const { return help_; }

  // A flag's value read as an integer in [min, max]; usage_error otherwise.
  std::optional<std::int64_t> integer(std::string_view flag, std::int64_t min, std::int64_t max) const;

 private:
  friend ParsedArgs parse_args(const std::vector<std::string>&, const std::vector<FlagSpec>&, std::size_t,
                               std::size_t, const std::vector<std::string>&);
  std::map<std::string, std::vector<std::string>, std::less<>> flags_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// Parses args (without the program and subcommand names). Accepts
// "--flag VALUE" and "--flag=VALUE"; "--" ends the flags. The positional
// count must lie in [min_positional, max_positional] unless --help is given;
// positional_names name the positional arguments in "missing argument".
ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                      std::size_t min_positional, std::size_t max_positional,
                      const std::vector<std::string>& positional_names = {});

}  // namespace hq_tool
