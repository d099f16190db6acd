#pragma once
// Coloured console fragments, and the once-per-process rule deciding whether colour is written.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::console {

enum class Colour { Green, Yellow, Magenta, Cyan };

struct StyledText {
  std::string text;
  Colour colour;
  bool bold = false;

  // The fragment as it goes to the console under the process's colour rule.
  std::string render() const;
  // The fragment with its escape sequences, whatever the rule says.
  std::string render_coloured() const;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// CLICOLOR_FORCE (not "0") enables; else NO_COLOR (any value) disables; else CLICOLOR=0
// disables; else colour follows whether standard output is a terminal.
bool decide_colour(const EnvLookup& env, bool stdout_is_terminal);

// The process's decision, taken at its first use.
bool colour_enabled();

// Writes text plus a line feed to standard output and flushes.
void print_line(std::string_view text);

}  // namespace velmora::console
