#pragma once
// How a sub-command ends: success, a failure whose message the caller still has to print,
// or a failure the command has already reported in its own words.
#include <string>
#include <utility>

#include "base/outcome.hpp"

namespace velmora::studio {

class CommandResult {
 public:
  static CommandResult success() { return CommandResult(Kind::Success, {}); }
  static CommandResult failure(std::string message) { return CommandResult(Kind::Failure, std::move(message)); }
  static CommandResult already_reported() { return CommandResult(Kind::AlreadyReported, {}); }
  // Stopped on request, in the command's own words (printed already): the front end answers
  // with the stop's exit code.
  static CommandResult cancelled() { return CommandResult(Kind::Cancelled, {}); }
  // A pipeline status: its message, if any, is still to be printed.
  static CommandResult from(const base::Status& status) {
    return status.has_value() ? success() : failure(status.error());
  }

  bool succeeded() const { return kind_ == Kind::Success; }
  bool is_already_reported() const { return kind_ == Kind::AlreadyReported || kind_ == Kind::Cancelled; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // The message to print; only for a failure that is not already reported.
  const std::string& message() const { return message_; }

 private:
  enum class Kind { Success, Failure, AlreadyReported, Cancelled };
  CommandResult(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace velmora::studio
