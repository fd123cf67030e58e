// The event kinds the tool knows, in one table: the name it prints for
// each and what it says of a record of that kind. Kinds it does not know
// (a newer library may add some) print as "unknown event".
#pragma once

#include <cstdint>
#include <string>

#include "runtime.h"

namespace hq_tool {

const char* event_kind_name(std::uint32_t code);

// "name: details", one line for a person to read.
std::string describe_event(const EventView& event);

}  // namespace hq_tool
