// What the stress tests share on top of the C-interface host: loopback
// addresses, waits on event counts and the end-of-test check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/c_host.h"

namespace hq::testing {

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Every rule held and every object announced also ended.
inline void expect_clean(CHost& host, const char* who) {
  for (const auto& v : host.checker().violations()) ADD_FAILURE() << who << ": " << v;
  for (const auto& o : host.checker().open_objects()) ADD_FAILURE() << who << ": no closed event for " << o;
}

// True once the host has seen `count` events of one kind.
inline std::function<bool()> seen(CHost& host, std::uint32_t kind, std::uint64_t count) {
  return [&host, kind, count] { return host.checker().events_of_kind(kind) >= count; };
}

}  // namespace hq::testing
