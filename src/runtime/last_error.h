// The runtime's last-error slot: the text of the most recent recorded
// failure, written from host and executor threads alike (the last writer
// wins), never cleared by reading or by success.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/guarded.h"

namespace hq::runtime {

struct RuntimeShared;

// A slot that a fault left behind while it was locked reads as empty and is
// no longer replaced.
using LastErrorSlot = Guarded<std::string>;

// Replaces the whole text with a copy of a borrowed text.
void set_last_error(RuntimeShared& shared, std::string_view text);
void set_last_error(RuntimeShared& shared, const char* text);
// Replaces the whole text, taking over an owned one.
void set_last_error(RuntimeShared& shared, std::string&& text);
// Replaces the whole text with the text form of an error.
void set_last_error(RuntimeShared& shared, const Error& error);

// A copy of the current text (empty after a fault).
std::string read_last_error(RuntimeShared& shared);

}  // namespace hq::runtime
