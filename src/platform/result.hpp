// Errors are values: a fallible routine gives either its value or an error with a kind and a
// readable text. Code that branches on an outcome tests the kind, never the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace farwick {

enum class ErrorKind {
  Failed,     // anything not named below
  Cancelled,  // ended through the runtime's cancellation
  Transport,  // no answer arrived: connection refused, cut, timed out
  Refused,    // the other side answered and said no (a refused sign-in or refresh, a 4xx)
  Invalid,    // content that cannot be used: not JSON, not UTF-8, too large
  Io,         // a local file or folder could not be read or written
  NotEncrypted,  // a text that should be sealed end to end is plain
  NotAuthentic,  // a sealed text or key that does not open here: another key, forged, or moved
  Expired,       // a one-time offer past its time
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success with no value, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }
  ErrorKind kind() const { return error_.kind; }
  const Error& failure() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace farwick
