#pragma once
// A value or a human-readable error message: how fallible pipeline operations answer.
#include <optional>
#include <string>
#include <utility>

namespace velmora::studio {

template <typename T>
class Outcome {
 public:
  static Outcome success(T value) {
    Outcome o;
    o.value_ = std::move(value);
    return o;
  }
  static Outcome failure(std::string message) {
    Outcome o;
    o.error_ = std::move(message);
    return o;
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success without a value, or an error message.
using Status = Outcome<bool>;
inline Status ok_status() { return Status::success(true); }

}  // namespace velmora::studio
