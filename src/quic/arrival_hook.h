// A thread that runs endpoints may ask to hear that datagrams arrived on
// one of its sockets before they are read: whoever will act on what they
// carry can be woken while the engine reads them.
#pragma once

namespace hq::quic {

using ArrivalHook = void (*)() noexcept;

// Sets the calling thread's hook; null removes it.
void set_arrival_hook(ArrivalHook hook) noexcept;

// Calls the calling thread's hook, if it has one.
void note_datagrams_arrived() noexcept;

}  // namespace hq::quic
