#include "ffi/socket_address.h"

#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <string>

namespace hq::ffi {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to max_digits digits no larger than max; a leading
// zero only when it is the only digit (so "010" is no octet).
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits, std::uint32_t max,
                                           bool allow_leading_zero) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (!allow_leading_zero && text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = i + 1 < bytes.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = parse_decimal(text.substr(0, dot), 3, 255, false);
    if (!octet) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*octet);
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  // Hex digits, colons and an embedded dotted IPv4 tail only: no zone.
  for (char c : text) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::optional<quic::UdpAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 5, 65535, true);
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    return quic::UdpAddress(*v6, static_cast<unsigned short>(*port));
  }
  const auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return quic::UdpAddress(*v4, static_cast<unsigned short>(*port));
}

}  // namespace hq::ffi
