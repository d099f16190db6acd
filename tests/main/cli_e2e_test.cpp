// Runs the built binary: exit codes, help and version, and the byte-exact console reports.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace velmora::testing {
namespace {

const std::string kPresetsPlain =
    "VELMORA - CANVASES & PRESETS\n"
    "  1. EmeraldGold     : #10b981 -> #e5a93c (Velmora Signature)\n"
    "  2. CyberNeon       : #0ea5e9 -> #7c3aed (Sky Blue to Electric Violet)\n"
    "  3. TokyoDark       : #181820 -> #08090c (Luxury High-Contrast)\n"
    "  4. SunsetRose      : #e11d48 -> #4c0519 (Crimson Sunset)\n"
    "  5. ObsidianMinimal : #121217 -> #0a0a0e (Enterprise Clean)\n";

const std::string kStatusBody =
    "  Engine         : DirectX 60FPS Zero-Copy Frame Buffer\n"
    "  Auto-Zoom      : Cubic-Bezier Easing & Dynamic Focus\n"
    "  Compositor     : Anti-Aliased Studio Canvas with Drop Shadows\n"
    "  Encoder        : Zero-FFmpeg Native GIF & PNG Exporter\n"
    "  Web HUD        : http://127.0.0.1:7070\n"
    "\n";

const std::string kStatusPlain = "\nVELMORA \u2014 STATUS REPORT\n" + kStatusBody +
                                 "Run velmora ui to launch the visual studio dashboard.\n"
                                 "Run velmora mcp to connect Claude Desktop / Cursor IDE.\n";

const std::string kStatusColour = "\n\x1b[1;36mVELMORA \u2014 STATUS REPORT\x1b[0m\n" + kStatusBody +
                                  "Run \x1b[1;33mvelmora ui\x1b[0m to launch the visual studio dashboard.\n"
                                  "Run \x1b[1;35mvelmora mcp\x1b[0m to connect Claude Desktop / Cursor IDE.\n";

TEST(CommandLine, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 0},
      {{"status"}, 0},
      {{"presets"}, 0},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"demo", "--help"}, 0},
      {{"help", "demo"}, 0},
      {{"help"}, 0},
      {{"-V"}, 0},
      {{"--version"}, 0},
      {{"bogus"}, 2},
      {{"status", "--port", "1"}, 2},
      {{"presets", "extra"}, 2},
      {{"status", "presets"}, 2},
      {{"ui", "--port", "70000"}, 2},
      {{"ui", "--port", "abc"}, 2},
      {{"ui", "--port", "-1"}, 2},
      {{"ui", "--port"}, 2},
      {{"demo", "--theme"}, 2},
      {{"demo", "--port", "8080"}, 2},
      {{"capture", "--bogus"}, 2},
      {{"status", "-V"}, 2},
      {{"help", "bogus"}, 2},
      {{"update"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = run_velmora(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.code) << joined << "\n" << r.out << r.err;
    if (c.code == 2) {
      EXPECT_TRUE(r.out.empty()) << joined;
    }
  }
}

TEST(CommandLine, VersionAndHelp) {
  EXPECT_EQ(run_velmora({"--version"}).out, "velmora 1.0.0\n");
  const auto help = run_velmora({"--help"});
  // Sub-commands listed in their fixed order.
  const std::vector<std::string> order = {"ui ", "demo ", "capture ", "mcp ", "presets ", "status ", "update ", "help "};
  std::size_t pos = 0;
  for (const auto& name : order) {
    const std::size_t at = help.out.find("\n  " + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, pos) << name;
    pos = at;
  }
  EXPECT_NE(help.out.find("Velmora \u2014"), std::string::npos);
  EXPECT_NE(help.out.find("(DirectX 60FPS, Auto-Zoom & AI MCP Server)"), std::string::npos);
  const auto demo = run_velmora({"help", "demo"});
  EXPECT_NE(demo.out.find("THEME"), std::string::npos);
  EXPECT_NE(demo.out.find("EmeraldGold"), std::string::npos);
  EXPECT_NE(demo.out.find("velmora_demo.gif"), std::string::npos);
  EXPECT_EQ(demo.out, run_velmora({"demo", "--help"}).out);
  const auto ui = run_velmora({"ui", "-h"});
  EXPECT_NE(ui.out.find("PORT"), std::string::npos);
  EXPECT_NE(ui.out.find("7070"), std::string::npos);
}

TEST(ConsoleReports, ByteExactWithoutColourWhenRedirected) {
  EXPECT_EQ(run_velmora({"presets"}).out, kPresetsPlain);
  const auto status = run_velmora({"status"});
  EXPECT_EQ(status.out, kStatusPlain);
  EXPECT_EQ(run_velmora({}).out, kStatusPlain);
  EXPECT_EQ(run_velmora({"status"}).out, status.out);
  EXPECT_TRUE(status.err.empty());
}

TEST(ConsoleReports, ColourRuleFromEnvironment) {
  RunOptions force;
  force.env = {{"CLICOLOR_FORCE", "1"}};
  EXPECT_EQ(run_velmora({"status"}, force).out, kStatusColour);
  const std::string presets = run_velmora({"presets"}, force).out;
  EXPECT_EQ(presets.substr(0, presets.find('\n') + 1), "\x1b[1;36mVELMORA - CANVASES & PRESETS\x1b[0m\n");
  EXPECT_EQ(presets.substr(presets.find('\n') + 1), kPresetsPlain.substr(kPresetsPlain.find('\n') + 1));

  RunOptions no_colour_zero;
  no_colour_zero.env = {{"NO_COLOR", "0"}};
  EXPECT_EQ(run_velmora({"status"}, no_colour_zero).out, kStatusPlain);

  RunOptions forced_off;
  forced_off.env = {{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", "1"}};
  EXPECT_EQ(run_velmora({"presets"}, forced_off).out, kPresetsPlain);
}

TEST(CommandLine, McpWithClosedInputExitsAtOnce) {
  const auto r = run_velmora({"mcp"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace velmora::testing
