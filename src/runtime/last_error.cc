#include "runtime/last_error.h"

#include "runtime/runtime_shared.h"

namespace hq::runtime {

void set_last_error(RuntimeShared& shared, std::string&& text) {
  auto slot = shared.last_error.lock();
  if (slot.faulted()) return;
  *slot = std::move(text);
}

void set_last_error(RuntimeShared& shared, std::string_view text) {
  set_last_error(shared, std::string(text));
}

void set_last_error(RuntimeShared& shared, const char* text) { set_last_error(shared, std::string(text)); }

void set_last_error(RuntimeShared& shared, const Error& error) { set_last_error(shared, error.text()); }

std::string read_last_error(RuntimeShared& shared) {
  auto slot = shared.last_error.lock();
  if (slot.faulted()) return {};
  return *slot;
}

}  // namespace hq::runtime
