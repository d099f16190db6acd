#pragma once
// How a sub-command ends: success, a failure whose message the caller still has to print,
// or a failure the command has already reported in its own words.
#include <string>
#include <utility>

#include "studio/outcome.hpp"

namespace velmora::studio {

class CommandResult {
 public:
  static CommandResult success() { return CommandResult(Kind::Success, {}); }
  static CommandResult failure(std::string message) { return CommandResult(Kind::Failure, std::move(message)); }
  static CommandResult already_reported() { return CommandResult(Kind::AlreadyReported, {}); }
  // A pipeline status: its message, if any, is still to be printed.
  static CommandResult from(const Status& status) {
    return status.ok() ? success() : failure(status.error());
  }

  bool succeeded() const { return kind_ == Kind::Success; }
  bool is_already_reported() const { return kind_ == Kind::AlreadyReported; }
  // The message to print; only for a failure that is not already reported.
  const std::string& message() const { return message_; }

 private:
  enum class Kind { Success, Failure, AlreadyReported };
  CommandResult(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace velmora::studio
