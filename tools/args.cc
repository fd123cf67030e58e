/*
 * Turns the words after a subcommand into a ParsedArgs, checking each option against the caller's
 * FlagSpec list, and answers lookups on the result. parse_args walks the words once, collecting
 * option values under the declared name and everything else as positionals, then checks the
 * positional count. The lookups rely on how it stores things: a switch is recorded as one empty
 * string, so a present flag has a non-empty list.
 */
#include "args.h"

#include <charconv>

#include "cli_error.h"

namespace hq_tool {

namespace {

// The returned pointer refers into specs, so it is good only while that vector lives unchanged;
// null means the option is not declared.
const FlagSpec* find_spec(const std::vector<FlagSpec>& specs, std::string_view name) {
  for (const FlagSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

bool ParsedArgs::has(std::string_view flag) const { return flags_.find(flag) != flags_.end(); }

std::optional<std::string> ParsedArgs::value(std::string_view flag) const {
  auto found = flags_.find(flag);
  if (found == flags_.end() || found->second.empty()) return std::nullopt;
  // For a repeatable flag the last value wins. A switch that was given yields an empty string, not
  // nullopt.
  return found->second.back();
}

const std::vector<std::string>& ParsedArgs::values(std::string_view flag) const {
  // Gives an absent flag something lasting to refer to, as the function returns a reference.
  static const std::vector<std::string> kNone;
  auto found = flags_.find(flag);
  return found == flags_.end() ? kNone : found->second;
}

std::optional<std::int64_t> ParsedArgs::integer(std::string_view flag, std::int64_t min,
                                                std::int64_t max) const {
  std::optional<std::string> text = value(flag);
  if (!text) return std::nullopt;
  std::int64_t number = 0;
  const char* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, number);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and is caught
  // by stop != end. Empty text and numbers beyond 64 bits come back as errors.
  if (error != std::errc() || stop != end || number < min || number > max) {
    throw usage_error(std::string(flag) + " expects a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + *text + "'");
  }
  return number;
}

ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                      std::size_t min_positional, std::size_t max_positional,
                      const std::vector<std::string>& positional_names) {
  ParsedArgs parsed;
  bool flags_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and an empty word are positional. "-5" is taken for an option unless "--" came
    // before it.
    if (flags_ended || word.size() < 2 || word[0] != '-' || word == "-") {
      parsed.positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      flags_ended = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      parsed.help_ = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> inline_value;
    // Only the first '=' splits, so "--out=a=b" gives the value "a=b", and "--out=" gives an empty
    // value rather than a missing one.
    if (auto equals = word.find('='); equals != std::string::npos) {
      name = word.substr(0, equals);
      inline_value = word.substr(equals + 1);
    }
    const FlagSpec* spec = find_spec(specs, name);
    if (spec == nullptr) throw usage_error("unknown option '" + name + "'");
    std::vector<std::string>& slot = parsed.flags_[spec->name];
    if (!slot.empty() && !spec->repeatable) throw usage_error("option '" + name + "' given twice");
    if (spec->value_name.empty()) {
      if (inline_value) throw usage_error("option '" + name + "' takes no value");
      // The empty entry marks the switch as seen; without it the repetition check above would let
      // a second one pass.
      slot.emplace_back();
      continue;
    }
    if (inline_value) {
      slot.push_back(*inline_value);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: in "--out --json", "--json" becomes the
      // value of --out.
      slot.push_back(args[++i]);
    } else {
      throw usage_error("option '" + name + "' needs a value (" + spec->value_name + ")");
    }
  }
  // Help waives only the positional count. A bad option still throws, even after --help, because
  // the loop has already gone through every word.
  if (parsed.help_) return parsed;
  if (const std::size_t given = parsed.positional_.size(); given < min_positional) {
    // The count given is also the index of the first missing argument: with one given and two
    // needed, this names positional_names[1], or "#2" if there is no such name.
    throw usage_error("missing argument " + (given < positional_names.size()
                                                 ? positional_names[given]
                                                 : "#" + std::to_string(given + 1)));
  }
  if (parsed.positional_.size() > max_positional) {
    throw usage_error("unexpected argument '" + parsed.positional_[max_positional] + "'");
  }
  return parsed;
}

}  // namespace hq_tool
