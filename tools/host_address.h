// Addresses on the command line: HOST:PORT, [IPv6]:PORT or :PORT, with host
// names resolved through getaddrinfo into the numeric form the library
// takes.
#pragma once

#include <string>

namespace hq_tool {

enum class AddressFamily { kAny, kIPv4, kIPv6 };

struct ResolvedAddress {
  std::string numeric;  // "a.b.c.d:port" or "[v6]:port"
  AddressFamily family = AddressFamily::kIPv4;
};

// A peer's address. Among several addresses of a host name the first IPv4
// one is taken (a listener binds 0.0.0.0 by default), unless family asks
// for one kind. usage_error for bad syntax, CliError when it cannot be
// resolved; what names the address in messages ("remote", "bind").
ResolvedAddress resolve_address(const std::string& text, AddressFamily family, const std::string& what);

// A local address; ":PORT" (an empty host) means every address: [::]:PORT,
// which takes IPv4 peers as well, or 0.0.0.0:PORT when kIPv4 is asked for.
ResolvedAddress resolve_bind_address(const std::string& text, AddressFamily family);

}  // namespace hq_tool
