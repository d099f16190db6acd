// `velmora completions SHELL`: the scripts it prints are the ones the build installs, and the
// bash one, run by bash, completes what the command line accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

// Runs a shell command line and returns its standard output (and its exit status).
std::string shell_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Completions, PrintsTheScriptsTheBuildInstalls) {
  const std::string docs = std::filesystem::path(velmora_binary()).parent_path().string() + "/docs/";
  const struct {
    std::string shell, file;
  } cases[] = {{"bash", "velmora.bash"}, {"zsh", "_velmora"}, {"fish", "velmora.fish"}};
  for (const auto& c : cases) {
    const auto r = run_velmora({"completions", c.shell});
    EXPECT_EQ(r.exit_code, 0) << c.shell << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::string built = read_file(docs + c.file);
    ASSERT_FALSE(built.empty()) << docs + c.file;
    EXPECT_EQ(r.out, built) << c.shell;
  }
  EXPECT_EQ(run_velmora({"completions", "zsh"}).out.rfind("#compdef velmora\n", 0), 0u);
}

TEST(Completions, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"completions"}, "SHELL is required"},
      {{"completions", "tcsh"}, "invalid shell 'tcsh': expected bash, zsh or fish"},
      {{"completions", "bash", "zsh"}, "The following argument was not expected: zsh"},
      {{"completions", "--port", "bash"}, "The following argument was not expected: --port"},
  };
  for (const auto& c : cases) {
    const auto r = run_velmora(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_TRUE(r.out.empty()) << c.args.back();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.back() << ": " << r.err;
  }
  const auto help = run_velmora({"completions", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: velmora completions [OPTIONS] SHELL"), std::string::npos) << help.out;
  EXPECT_EQ(run_velmora({"help", "completions"}).out, help.out);
  // Listed with the other sub-commands.
  EXPECT_NE(run_velmora({"--help"}).out.find("\n  completions  "), std::string::npos);
}

TEST(Completions, BashCompletesCommandsOptionsAndValues) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  const TempDir dir, scripts;
  for (const std::string name : {"a.png", "b.GIF", "c.txt", "d.mp4", "offer.json"})
    write_file(dir.file(name), "x");
  std::filesystem::create_directory(dir.file("sub"));
  const auto script = run_velmora({"completions", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  write_file(scripts.file("velmora.bash"), script.out);

  // The words of the line, the last one the word being completed; what bash should offer.
  const struct {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{"re"}, "record render"},
      {{"-"}, "--help --version -V -h"},
      {{"render", "--a"}, "--allow-truncated --aspect --audio-file"},
      {{"status", "--"}, "--help"},
      {{"render", "--aspect", ""}, "16:9 1:1 9:16"},
      {{"record", "--aspect", "9"}, "9:16"},
      {{"demo", "-t", "Cy"}, "CyberNeon"},
      {{"render", "--theme", "=", "T"}, "TokyoDark"},
      {{"capture", "-o", ""}, "a.png b.GIF sub"},
      {{"demo", "--output", ""}, "b.GIF sub"},
      {{"render", "-o", ""}, "b.GIF d.mp4 sub"},
      {{"record", "--output", "=", ""}, "b.GIF d.mp4 sub"},
      {{"record", "--keep-raw", ""}, "sub"},
      {{"update", "--offer", ""}, "offer.json sub"},
      {{"render", ""}, "a.png b.GIF c.txt d.mp4 offer.json sub"},
      {{"render", "--fps", ""}, ""},
      {{"help", "ca"}, "capture"},
      {{"completions", ""}, "bash fish zsh"},
      {{"ui", ""}, "--help --port -h -p"},
  };
  std::string driver = "source '" + scripts.file("velmora.bash") +
                       "'\n"
                       "offer() {\n"
                       "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
                       "  _velmora\n"
                       "  printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' ' '; echo\n"
                       "}\n";
  for (const auto& c : cases) {
    driver += "offer velmora";
    for (const auto& w : c.words) driver += " '" + w + "'";
    driver += "\n";
  }
  write_file(scripts.file("driver.bash"), driver);
  int status = -1;
  const std::string out =
      shell_output("cd '" + dir.path() + "' && bash '" + scripts.file("driver.bash") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  ASSERT_EQ(lines.size(), std::size(cases)) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string expected = cases[i].offered.empty() ? " " : cases[i].offered + " ";
    std::string joined;
    for (const auto& w : cases[i].words) joined += w + " ";
    EXPECT_EQ(lines[i], expected) << "velmora " << joined;
  }
}

// Where zsh or fish is installed, its parser accepts the script.
TEST(Completions, ZshAndFishScriptsParse) {
  const TempDir dir;
  int checked = 0;
  for (const std::string shell : {"zsh", "fish"}) {
    const std::string binary = "/usr/bin/" + shell;
    if (!std::filesystem::exists(binary)) continue;
    const auto script = run_velmora({"completions", shell});
    ASSERT_EQ(script.exit_code, 0);
    write_file(dir.file("script"), script.out);
    int status = -1;
    const std::string out = shell_output(binary + " -n '" + dir.file("script") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << shell << ": " << out;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "neither zsh nor fish is installed";
}

}  // namespace
}  // namespace velmora::testing
