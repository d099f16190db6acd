// Runs the built binary: exit codes, help and version, and the byte-exact console reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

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
      {{"update", "--help"}, 0},
      // Separators guard no free arguments here: they are extras like any other word.
      {{"--", "demo"}, 2},
      {{"demo", "--"}, 2},
      {{"demo", "-t", "--"}, 2},
      {{"status", "++"}, 2},
      // A help or version request does not excuse extra arguments.
      {{"bogus", "--help"}, 2},
      {{"status", "--help", "extra"}, 2},
      {{"help", "demo", "extra"}, 2},
      {{"--version", "extra"}, 2},
      {{"ui", "--port="}, 2},
  };
  // Nothing may run for a usage error, but a fault could start a render: keep it out of the tree.
  const testing::TempDir temp;
  const std::string& dir = temp.path();
  RunOptions in_dir;
  in_dir.working_dir = dir;
  for (const auto& c : cases) {
    const auto r = run_velmora(c.args, in_dir);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.code) << joined << "\n" << r.out << r.err;
    if (c.code == 2) {
      EXPECT_TRUE(r.out.empty()) << joined;
      EXPECT_NE(r.err.find("\nRun with --help for more information.\n"), std::string::npos) << joined << r.err;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(CommandLine, UnexpectedArgumentsListedInTheOrderGiven) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"status", "--port", "1"}, "The following arguments were not expected: --port 1"},
      {{"bogus", "x", "y"}, "The following arguments were not expected: bogus x y"},
      {{"presets", "a", "--b", "c", "--help"}, "The following arguments were not expected: a --b c"},
      {{"--", "demo"}, "The following argument was not expected: --"},
  };
  for (const auto& c : cases) {
    const auto r = run_velmora(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.first_line + "\nRun with --help for more information.\n");
  }
}

TEST(CommandLine, EmptyValueAfterEqualsSignIsTheEmptyText) {
  const testing::TempDir temp;
  const std::string& dir = temp.path();
  RunOptions in_dir;
  in_dir.working_dir = dir;
  // An empty theme text falls back to EmeraldGold, whichever way it is written.
  ASSERT_EQ(run_velmora({"capture", "-t", "EmeraldGold", "-o", "named.png"}, in_dir).exit_code, 0);
  ASSERT_EQ(run_velmora({"capture", "--theme=", "-o", "equals.png"}, in_dir).exit_code, 0);
  ASSERT_EQ(run_velmora({"capture", "--theme", "", "-o", "separate.png"}, in_dir).exit_code, 0);
  const std::string named = read_file(dir + "/named.png");
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(read_file(dir + "/equals.png"), named);
  EXPECT_EQ(read_file(dir + "/separate.png"), named);
  // An empty output path reaches the export, which fails on it.
  for (const auto& args : {std::vector<std::string>{"capture", "--output="},
                           std::vector<std::string>{"capture", "--output", ""},
                           std::vector<std::string>{"demo", "--output="}}) {
    const auto r = run_velmora(args, in_dir);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1] << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(CommandLine, HelpTextsEndNoLineInABlank) {
  std::vector<std::vector<std::string>> requests = {{"--help"}, {"help"}};
  for (const std::string sub : {"ui", "demo", "capture", "mcp", "presets", "status", "update", "help"}) {
    requests.push_back({sub, "--help"});
    requests.push_back({"help", sub});
  }
  for (const auto& args : requests) {
    const auto r = run_velmora(args);
    ASSERT_EQ(r.exit_code, 0) << args[0];
    ASSERT_FALSE(r.out.empty());
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t'))
          << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": [" << line << "]";
    }
  }
  // The option lines keep their value names and defaults.
  EXPECT_NE(run_velmora({"help", "ui"}).out.find("\n  -p,--port PORT=7070\n"), std::string::npos);
  const std::string demo = run_velmora({"demo", "-h"}).out;
  EXPECT_NE(demo.find("\n  -t,--theme THEME=EmeraldGold\n  -o,--output OUTPUT=velmora_demo.gif\n"),
            std::string::npos);
  const std::string capture = run_velmora({"help", "capture"}).out;
  EXPECT_NE(capture.find("\n  -t,--theme THEME=CyberNeon\n  -o,--output OUTPUT=velmora_snapshot.png\n"),
            std::string::npos);
}

TEST(CommandLine, HelpWithoutTopicIsTheProgramHelp) {
  const auto program = run_velmora({"--help"});
  const auto topicless = run_velmora({"help"});
  EXPECT_EQ(topicless.exit_code, 0);
  EXPECT_EQ(topicless.out, program.out);
  EXPECT_EQ(run_velmora({"-h"}).out, program.out);
  EXPECT_EQ(program.out.rfind("Velmora \u2014", 0), 0u);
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
