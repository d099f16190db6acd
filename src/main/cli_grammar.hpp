#pragma once
// The command line's declarations as the parser holds them, for the code that describes them
// (the completion scripts and the manual page), so that those are made from the very table the
// parser reads and cannot drift from it.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velmora::cli {

// What the value of an option (or a positional argument) can be completed with, and what the
// manual says of it beyond the parser's one-line description.
struct ValueHint {
  enum class Kind {
    Free,         // any text: nothing to offer
    Words,        // one of `words`
    Files,        // a file; with `extensions`, only those (any case)
    Directories,  // a folder
    Commands,     // a sub-command's name
  };
  Kind kind = Kind::Free;
  std::vector<std::string> words;
  std::vector<std::string> extensions;  // without the dot, lower case
  bool or_directory = false;            // Files: a folder is an answer too, not just a way down
  std::string manual;                   // prose for the manual page; may be empty

  static ValueHint of(Kind kind, std::string manual = {}) {
    ValueHint hint;
    hint.kind = kind;
    hint.manual = std::move(manual);
    return hint;
  }
};

// The declared parser: the CLI11 tree and the hints attached to its options and sub-commands.
struct ParserView {
  const CLI::App& app;
  const std::map<const CLI::Option*, ValueHint>& hints;
  const std::map<const CLI::App*, std::string>& command_manual;  // prose per sub-command
};

// Declares a fresh parser and shows it to `visit` (the parser lives for the call only).
void describe_parser(const std::function<void(const ParserView&)>& visit);

}  // namespace velmora::cli
