#include "host_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "cli_error.h"

namespace hq_tool {

namespace {

struct HostPort {
  std::string host;  // without brackets; empty for every address
  std::string port;
};

HostPort split_host_port(const std::string& text, const std::string& what) {
  const auto bad = [&](const std::string& why) {
    return usage_error("invalid " + what + " address '" + text + "': " + why);
  };
  HostPort parts;
  std::size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) throw bad("no ']' after the IPv6 address");
    parts.host = text.substr(1, close - 1);
    if (parts.host.empty()) throw bad("empty IPv6 address");
    if (close + 1 >= text.size() || text[close + 1] != ':') throw bad("expected [IPv6]:PORT");
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) throw bad("expected HOST:PORT");
    parts.host = text.substr(0, colon);
    if (parts.host.find(':') != std::string::npos) throw bad("write an IPv6 address as [IPv6]:PORT");
  }
  parts.port = text.substr(colon + 1);
  unsigned port = 0;
  const char* end = parts.port.data() + parts.port.size();
  auto [stop, error] = std::from_chars(parts.port.data(), end, port);
  if (parts.port.empty() || error != std::errc() || stop != end || port > 65535) {
    throw bad("the port must be a number from 0 to 65535");
  }
  return parts;
}

int family_hint(AddressFamily family) {
  switch (family) {
    case AddressFamily::kIPv4:
      return AF_INET;
    case AddressFamily::kIPv6:
      return AF_INET6;
    case AddressFamily::kAny:
      break;
  }
  return AF_UNSPEC;
}

// Appended piece by piece: GCC 12 at -O3 takes "[" + std::string for an
// overlapping copy (its bug 105329).
std::string joined(std::string_view host, std::string_view port, bool brackets) {
  std::string text;
  if (brackets) text += '[';
  text += host;
  if (brackets) text += ']';
  text += ':';
  text += port;
  return text;
}

ResolvedAddress numeric_form(const addrinfo& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    throw CliError("cannot print a resolved address");
  }
  const bool ipv6 = address.ai_family == AF_INET6;
  return {joined(host, port, ipv6), ipv6 ? AddressFamily::kIPv6 : AddressFamily::kIPv4};
}

ResolvedAddress resolve_host(const HostPort& parts, AddressFamily family, const std::string& text) {
  addrinfo hints{};
  hints.ai_family = family_hint(family);
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int error = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  if (error != 0) throw CliError("cannot resolve " + text + ": " + ::gai_strerror(error));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    if (chosen == nullptr || (chosen->ai_family != AF_INET && at->ai_family == AF_INET)) chosen = at;
  }
  if (chosen == nullptr) throw CliError("cannot resolve " + text + ": no IPv4 or IPv6 address");
  return numeric_form(*chosen);
}

}  // namespace

ResolvedAddress resolve_address(const std::string& text, AddressFamily family, const std::string& what) {
  HostPort parts = split_host_port(text, what);
  if (parts.host.empty()) throw usage_error("invalid " + what + " address '" + text + "': no host");
  return resolve_host(parts, family, text);
}

ResolvedAddress resolve_bind_address(const std::string& text, AddressFamily family) {
  HostPort parts = split_host_port(text, "bind");
  if (parts.host.empty()) {
    // An IPv6 socket on [::] takes IPv4 peers too (as mapped addresses).
    if (family == AddressFamily::kIPv4) return {joined("0.0.0.0", parts.port, false), AddressFamily::kIPv4};
    return {joined("::", parts.port, true), AddressFamily::kIPv6};
  }
  return resolve_host(parts, family, text);
}

}  // namespace hq_tool
