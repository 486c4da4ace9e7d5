// Errors as values: a message, to which each layer adds its own prefix ("failed to write
// request: " + the cause's message), so the whole chain prints as one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mcpbridge {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // prefix + cause's message. Only the text and the unavailable mark are kept: nothing reads a
  // cause apart from its text.
  static Error wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + cause.message_.size());
    text.append(prefix).append(cause.message_);
    Error e(std::move(text));
    e.unavailable_ = cause.unavailable_;
    return e;
  }

  // An error that says the service will not try at all right now (it is stopping, or its MCP
  // server has exited), as opposed to a try that failed. Wrapping keeps the mark.
  static Error unavailable(std::string message) {
    Error e(std::move(message));
    e.unavailable_ = true;
    return e;
  }
  bool isUnavailable() const noexcept { return unavailable_; }

  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
  bool unavailable_ = false;
};

// The outcome of an operation that either yields a T or fails with an Error.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that only fails: nullopt means success.
using Status = std::optional<Error>;

}  // namespace mcpbridge
