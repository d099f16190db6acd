#pragma once
// A value or a human-readable error message: how fallible operations answer. Shaped like
// std::expected<T, std::string> (has_value, value, error, unexpected) so that moving to C++23
// is a rename.
//
// An error also carries a kind, for the code that decides what to do about it (a front end
// choosing its exit code or protocol answer, a caller telling a stop from a failure) without
// reading the words, which are for people and may change.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::base {

enum class ErrorKind {
  Failed,        // nothing more specific is known
  Cancelled,     // stopped on request, not failed
  InvalidInput,  // what was asked for cannot be: a value out of range, a malformed file
  NotFound,      // a named thing does not exist
  Io,            // reading or writing failed
  Unsupported,   // understood, but not something this program does
  Busy,          // refused for now: something else holds what is needed
};

// The error half, built with unexpected(message[, kind]).
class Unexpected {
 public:
  explicit Unexpected(std::string error, ErrorKind kind = ErrorKind::Failed) : error_(std::move(error)), kind_(kind) {}
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }
  ErrorKind kind() const { return kind_; }

 private:
  std::string error_;
  ErrorKind kind_;
};

inline Unexpected unexpected(std::string error, ErrorKind kind = ErrorKind::Failed) {
  return Unexpected(std::move(error), kind);
}

template <typename T>
class Outcome {
 public:
  using value_type = T;
  using error_type = std::string;

  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Outcome> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  explicit(!std::is_convertible_v<U &&, T>) Outcome(U&& value) : value_(std::forward<U>(value)) {}
  Outcome(Unexpected error) : kind_(error.kind()), error_(std::move(error).error()) {}
  // Like std::expected: a default-constructed outcome holds a value-initialised T (Asio's
  // coroutine plumbing needs results it can default-construct).
  Outcome()
    requires std::is_default_constructible_v<T>
      : value_(std::in_place) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const std::string& error() const { return error_; }
  // Only for an error.
  ErrorKind error_kind() const { return kind_; }

 private:
  std::optional<T> value_;
  ErrorKind kind_ = ErrorKind::Failed;
  std::string error_;
};

// Success without a value, or an error message.
template <>
class Outcome<void> {
 public:
  using value_type = void;
  using error_type = std::string;

  Outcome() = default;
  Outcome(Unexpected error) : kind_(error.kind()), error_(std::move(error).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const std::string& error() const { return error_; }
  ErrorKind error_kind() const { return kind_; }

 private:
  ErrorKind kind_ = ErrorKind::Failed;
  std::string error_;
  bool failed_ = false;
};

using Status = Outcome<void>;

// The error of a failed outcome, kind and all, to hand on as the caller's own.
template <typename T>
Unexpected error_of(const Outcome<T>& failed) {
  return Unexpected(failed.error(), failed.error_kind());
}
// The same with other words: the kind stays.
template <typename T>
Unexpected error_of(const Outcome<T>& failed, std::string message) {
  return Unexpected(std::move(message), failed.error_kind());
}

}  // namespace velmora::base
