#pragma once
// A value or a human-readable error message: how fallible operations answer. Shaped like
// std::expected<T, std::string> (has_value, value, error, unexpected) so that moving to C++23
// is a rename.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::base {

// The error half, built with unexpected(message).
class Unexpected {
 public:
  explicit Unexpected(std::string error) : error_(std::move(error)) {}
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  std::string error_;
};

inline Unexpected unexpected(std::string error) { return Unexpected(std::move(error)); }

template <typename T>
class Outcome {
 public:
  using value_type = T;
  using error_type = std::string;

  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Outcome> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  explicit(!std::is_convertible_v<U &&, T>) Outcome(U&& value) : value_(std::forward<U>(value)) {}
  Outcome(Unexpected error) : error_(std::move(error).error()) {}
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

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success without a value, or an error message.
template <>
class Outcome<void> {
 public:
  using value_type = void;
  using error_type = std::string;

  Outcome() = default;
  Outcome(Unexpected error) : error_(std::move(error).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Outcome<void>;

}  // namespace velmora::base
