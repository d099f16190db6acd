#include "console/styled_text.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::console {
namespace {

TEST(ColourRule, EnvironmentDecidesBeforeTerminal) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool expected;
  } cases[] = {
      {{}, false, false},
      {{}, true, true},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", "1"}}, true, false},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"NO_COLOR", "0"}}, true, false},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR", "1"}}, true, true},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(decide_colour(lookup, c.tty), c.expected);
  }
}

TEST(StyledText, EscapeSequences) {
  EXPECT_EQ((StyledText{"x", Colour::Cyan, true}.render_coloured()), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ((StyledText{"y", Colour::Yellow, false}.render_coloured()), "\x1b[33my\x1b[0m");
  EXPECT_EQ((StyledText{"z", Colour::Magenta, true}.render_coloured()), "\x1b[1;35mz\x1b[0m");
  EXPECT_EQ((StyledText{"w", Colour::Green, false}.render_coloured()), "\x1b[32mw\x1b[0m");
}

}  // namespace
}  // namespace velmora::console
