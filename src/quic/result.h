// The outcome of an engine operation: a value, or why the connection could
// not provide it.
#pragma once

#include <utility>
#include <variant>

#include "quic/connection_error.h"

namespace hq::quic {

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ConnectionError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ConnectionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ConnectionError> v_;
};

}  // namespace hq::quic
