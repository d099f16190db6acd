// The timeline options of `render` and `record` as the command-line parser reads and refuses them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "main/cli.hpp"

namespace velmora {
namespace {

cli::ParseOutcome parse(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "velmora");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, errors;
  auto parsed = cli::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, errors);
  if (err) *err = errors.str();
  return parsed;
}

TEST(TimelineCommandLine, RenderAndRecordReadTheEdits) {
  for (const std::string command : {"render", "record"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command};
    if (command == "render") args.push_back("in.mp4");
    for (const char* a : {"--trim", "-1:00..-2", "--cut", "5..7.5", "--cut=10..11", "--speed", "12..20=4x",
                          "--speed", "1:00..=0.25", "--idle-limit", "1.5", "--click-offset", "-120"})
      args.emplace_back(a);
    const auto parsed = parse(args);
    ASSERT_TRUE(parsed.cli);
    const capture::TimelineEdits& e = command == "render"
                                          ? std::get<cli::RenderCommand>(*parsed.cli->command).edits
                                          : std::get<cli::RecordCommand>(*parsed.cli->command).edits;
    ASSERT_TRUE(e.trim);
    EXPECT_TRUE(e.trim->start->from_end);
    EXPECT_EQ(e.trim->start->ms, 60000u);
    EXPECT_EQ(e.trim->end->ms, 2000u);
    ASSERT_EQ(e.cuts.size(), 2u);
    EXPECT_EQ(e.cuts[0].end->ms, 7500u);
    EXPECT_EQ(e.cuts[1].start->ms, 10000u);
    ASSERT_EQ(e.speeds.size(), 2u);
    EXPECT_EQ(e.speeds[0].factor, 4.0);
    EXPECT_EQ(e.speeds[1].factor, 0.25);
    EXPECT_FALSE(e.speeds[1].range.end);
    EXPECT_EQ(e.idle_limit_ms, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(e.click_offset_ms, -120);
  }
  const auto plain = parse({"render", "in.mp4"});
  ASSERT_TRUE(plain.cli);
  const auto& e = std::get<cli::RenderCommand>(*plain.cli->command).edits;
  EXPECT_FALSE(e.changes_frames());
  EXPECT_EQ(e.click_offset_ms, 0);
}

TEST(TimelineCommandLine, BadRangesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--trim", "5"}, "invalid range '5': expected START..END"},
      {{"--trim", "1:5.."}, "invalid time '1:5'"},
      {{"--trim", "4..2"}, "--trim 4..2 is empty: its start is not before its end"},
      {{"--trim", "-0.."}, "--trim -0.. is empty"},
      {{"--cut", "3..3"}, "--cut 3..3 is empty"},
      {{"--cut", ".."}, "--cut .. cuts the whole recording"},
      {{"--cut", "1..3", "--cut", "2..4"}, "--cut 1..3 and --cut 2..4 overlap"},
      {{"--cut", "1..3", "--speed", "2..4=2"}, "--cut 1..3 and --speed 2..4=2 overlap"},
      {{"--speed", "1..2=17"}, "invalid speed factor '17' in '1..2=17': expected a number from 0.25 to 16"},
      {{"--speed", "1..2=0.2"}, "invalid speed factor"},
      {{"--speed", "1..2"}, "invalid speed range '1..2': expected START..END=FACTOR"},
      {{"--idle-limit", "0"}, "invalid idle limit '0': expected seconds above 0"},
      {{"--idle-limit", "-1"}, "invalid idle limit"},
      {{"--click-offset", "1.5"}, "--click-offset"},
  };
  for (const std::string command : {"render", "record"})
    for (const Case& c : cases) {
      std::vector<std::string> args{command};
      if (command == "render") args.push_back("a.mp4");
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string shown;
      for (const auto& a : args) shown += a + " ";
      SCOPED_TRACE(shown);
      std::string err;
      const auto parsed = parse(args, &err);
      EXPECT_FALSE(parsed.cli);
      EXPECT_EQ(parsed.exit_code, 2);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_NE(err.find("Run with --help for more information."), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace velmora
