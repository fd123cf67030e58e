#include "quic/arrival_hook.h"

namespace hq::quic {

namespace {
thread_local ArrivalHook this_thread_hook = nullptr;
}  // namespace

void set_arrival_hook(ArrivalHook hook) noexcept { this_thread_hook = hook; }

void note_datagrams_arrived() noexcept {
  if (this_thread_hook != nullptr) this_thread_hook();
}

}  // namespace hq::quic
