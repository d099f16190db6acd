#include "main/styled_text.hpp"

#include <cstdlib>

#include "console/line_writer.hpp"
#include "platform/platform.hpp"

namespace velmora::console {
namespace {
const char* colour_code(Colour c) {
  switch (c) {
    case Colour::Green: return "32";
    case Colour::Yellow: return "33";
    case Colour::Magenta: return "35";
    case Colour::Cyan: return "36";
  }
  return "0";
}
}  // namespace

std::string StyledText::render_coloured() const {
  std::string out = "\x1b[";
  if (bold) out += "1;";
  out += colour_code(colour);
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string StyledText::render() const { return colour_enabled() ? render_coloured() : text; }

bool decide_colour(const EnvLookup& env, bool stdout_is_terminal) {
  if (auto force = env("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (env("NO_COLOR")) return false;
  if (auto clicolor = env("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return stdout_is_terminal;
}

bool colour_enabled() {
  static const bool enabled = decide_colour(
      [](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
      },
      platform::current().stdout_is_terminal());
  return enabled;
}

void print_line(std::string_view text) { write_line(Stream::Out, text); }

}  // namespace velmora::console
