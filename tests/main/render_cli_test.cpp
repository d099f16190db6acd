// The render sub-command's options, and the timeline options render and record share, as the
// command-line parser reads and refuses them.
#include <gtest/gtest.h>

#include <optional>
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

// A usage error: nothing to run, exit 2, the parser's hint (and `message`, when given) on
// standard error.
void expect_usage_error(const std::vector<std::string>& args, const std::string& message = {}) {
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  SCOPED_TRACE(shown);
  std::string err;
  const auto parsed = parse(args, &err);
  EXPECT_FALSE(parsed.cli);
  EXPECT_EQ(parsed.exit_code, 2);
  if (!message.empty()) {
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  EXPECT_NE(err.find("Run with --help for more information."), std::string::npos) << err;
}

TEST(RenderCommandLine, ReadsEveryOptionIntoTheCommand) {
  const auto parsed = parse({"render", "in.mp4", "-o", "x.webm", "-t", "tokyodark", "--clicks", "c.json", "--click",
                             "900,1,2", "--click", "100,3.5,4", "--aspect", "9:16", "--fps", "60",
                             "--allow-truncated"});
  ASSERT_TRUE(parsed.cli);
  const auto& c = std::get<cli::RenderCommand>(*parsed.cli->command);
  EXPECT_EQ(c.input, "in.mp4");
  EXPECT_EQ(c.output, std::optional<std::string>("x.webm"));
  EXPECT_EQ(c.theme, "tokyodark");
  EXPECT_EQ(c.clicks_file, std::optional<std::string>("c.json"));
  ASSERT_EQ(c.clicks.size(), 2u);
  EXPECT_EQ(c.clicks[0].timestamp_ms, 900u);  // in the order given; the render merges and sorts
  EXPECT_EQ(c.clicks[1].x, 3.5f);
  EXPECT_EQ(c.aspect, studio::RenderAspect::Portrait);
  EXPECT_EQ(c.fps, std::optional<std::uint32_t>(60));
  EXPECT_TRUE(c.allow_truncated);

  const auto plain = parse({"render", "frames/"});
  ASSERT_TRUE(plain.cli);
  const auto& d = std::get<cli::RenderCommand>(*plain.cli->command);
  EXPECT_EQ(d.output, std::nullopt);
  EXPECT_EQ(d.theme, "EmeraldGold");
  EXPECT_EQ(d.clicks_file, std::nullopt);
  EXPECT_TRUE(d.clicks.empty());
  EXPECT_EQ(d.aspect, studio::RenderAspect::Wide);
  EXPECT_EQ(d.fps, std::nullopt);
  EXPECT_FALSE(d.allow_truncated);
}

TEST(RenderCommandLine, MalformedOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"render", "a.mp4", "--click", "1,2"},      {"render", "a.mp4", "--click", "x,1,2"},
      {"render", "a.mp4", "--click", "-5,1,2"},   {"render", "a.mp4", "--aspect", "4:3"},
      {"render", "a.mp4", "--aspect", ""},        {"render", "a.mp4", "--fps", "0"},
      {"render", "a.mp4", "--fps", "61"},         {"render", "a.mp4", "--fps", "1.5"},
      {"render"},                                 {"render", "a.mp4", "b.mp4"},
      {"render", "a.mp4", "--allow-truncated=maybe"},
  };
  for (const auto& args : cases) {
    expect_usage_error(args);
  }
  for (const char* fps : {"1", "60"}) EXPECT_TRUE(parse({"render", "a.mp4", "--fps", fps}).cli) << fps;
}

TEST(RenderCommandLine, HelpTellsTheFolderOrderAndThePictureOutputs) {
  std::ostringstream out, errors;
  const char* argv[] = {"velmora", "help", "render"};
  const auto parsed = cli::parse_command_line(3, argv, out, errors);
  EXPECT_EQ(parsed.exit_code, 0);
  EXPECT_NE(out.str().find("in natural order: f2 before f10"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("or a .png/.jpg picture"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(".png/.jpg for a picture"), std::string::npos) << out.str();
}

// The look options are shared by render and record: the same values are read and refused by both.
TEST(RenderCommandLine, LookOptionsAreReadAndValidatedForRenderAndRecord) {
  for (const char* command : {"render", "record"}) {
    SCOPED_TRACE(command);
    const auto look_of = [&](std::vector<std::string> extra) {
      std::vector<std::string> args{command};
      if (std::string(command) == "render") args.push_back("a.mp4");
      args.insert(args.end(), extra.begin(), extra.end());
      std::string err;
      auto parsed = parse(args, &err);
      std::optional<studio::RenderLook> look;
      if (parsed.cli)
        look = std::string(command) == "render" ? std::get<cli::RenderCommand>(*parsed.cli->command).look
                                                : std::get<cli::RecordCommand>(*parsed.cli->command).look;
      else
        EXPECT_EQ(parsed.exit_code, 2) << err;
      return look;
    };
    const auto defaults = look_of({});
    ASSERT_TRUE(defaults);
    EXPECT_FLOAT_EQ(defaults->zoom, 1.85f);
    EXPECT_EQ(defaults->hold_ms, 1200u);
    const auto set = look_of({"--zoom", "2.5", "--hold", "0.75"});
    ASSERT_TRUE(set);
    EXPECT_FLOAT_EQ(set->zoom, 2.5f);
    EXPECT_EQ(set->hold_ms, 750u);
    ASSERT_TRUE(look_of({"--zoom", "1", "--hold", "0"}));
    const auto framed = look_of({"--padding", "0", "--radius", "40", "--shadow", "none", "--background", "#102030"});
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->padding, 0u);
    EXPECT_EQ(framed->corner_radius, 40u);
    EXPECT_FALSE(framed->shadow);
    ASSERT_TRUE(framed->background);
    EXPECT_EQ(framed->background->kind, studio::RenderBackground::Kind::Colour);
    EXPECT_EQ(defaults->padding, 48u);
    EXPECT_EQ(defaults->corner_radius, 16u);
    EXPECT_TRUE(defaults->shadow);
    EXPECT_FALSE(defaults->background);
    EXPECT_FALSE(defaults->fit);
    EXPECT_EQ(defaults->click_style, studio::RenderClickStyle::Ripple);
    EXPECT_EQ(look_of({"--click-style", "ring"})->click_style, studio::RenderClickStyle::Ring);
    EXPECT_EQ(look_of({"--click-style", "none"})->click_style, studio::RenderClickStyle::None);
    EXPECT_EQ(look_of({"--fit", "contain"})->fit, studio::RenderFit::Contain);
    EXPECT_EQ(look_of({"--fit", "fill"})->fit, studio::RenderFit::Fill);
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"--zoom", "0.9"}, {"--zoom", "5.5"}, {"--zoom", "x"}, {"--zoom", "nan"}, {"--zoom", ""},
             {"--hold", "-1"}, {"--hold", "61"}, {"--hold", "inf"}, {"--hold", "1s"},
             {"--padding", "-1"}, {"--padding", "301"}, {"--padding", "1.5"}, {"--radius", "201"},
             {"--shadow", "hard"}, {"--shadow", ""}, {"--background", "#12345"}, {"--background", "/no/such.png"},
             {"--background", ""}, {"--fit", "cover"}, {"--fit", ""},
             {"--click-style", "halo"}, {"--click-style", ""}})
      EXPECT_FALSE(look_of(bad)) << bad[0] << " " << bad[1];
  }
}

// ---- timeline edits, on render and record alike -------------------------------------------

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
    const source::TimelineEdits& e = command == "render"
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
      expect_usage_error(args, c.message);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The cursor options of render and record: read into the look, and bad values refused.
TEST(CursorCommandLine, OptionsAreReadAndBadValuesAreUsageErrors) {
  for (const std::string command : {"render", "record"}) {
    SCOPED_TRACE(command);
    const auto args_of = [&](std::vector<std::string> extra) {
      std::vector<std::string> args{command};
      if (command == "render") args.push_back("a.mp4");
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    const auto look_of = [&](std::vector<std::string> extra) -> overlay::CursorLook {
      const auto parsed = parse(args_of(std::move(extra)));
      EXPECT_TRUE(parsed.cli);
      if (!parsed.cli) return {};
      return command == "render" ? std::get<cli::RenderCommand>(*parsed.cli->command).look.cursor
                                 : std::get<cli::RecordCommand>(*parsed.cli->command).look.cursor;
    };
    const overlay::CursorLook defaults = look_of({});
    EXPECT_EQ(defaults.mode, overlay::CursorMode::Smooth);
    EXPECT_FLOAT_EQ(defaults.scale, 1.0f);
    EXPECT_FALSE(defaults.hide_idle_ms);
    const overlay::CursorLook set = look_of({"--cursor", "raw", "--cursor-scale", "2.5", "--cursor-hide-idle", "1.5"});
    EXPECT_EQ(set.mode, overlay::CursorMode::Raw);
    EXPECT_FLOAT_EQ(set.scale, 2.5f);
    EXPECT_EQ(set.hide_idle_ms, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(look_of({"--cursor", "none"}).mode, overlay::CursorMode::None);
    EXPECT_FLOAT_EQ(look_of({"--cursor-scale", "0.5"}).scale, 0.5f);
    EXPECT_FLOAT_EQ(look_of({"--cursor-scale", "4"}).scale, 4.0f);

    struct Case {
      std::vector<std::string> args;
      const char* message;
    };
    const Case cases[] = {
        {{"--cursor", "hidden"}, "invalid cursor 'hidden': expected none, raw or smooth"},
        {{"--cursor", ""}, "invalid cursor"},
        {{"--cursor-scale", "0.49"}, "invalid cursor scale '0.49': expected a factor from 0.5 to 4"},
        {{"--cursor-scale", "4.01"}, "invalid cursor scale"},
        {{"--cursor-scale", "big"}, "invalid cursor scale"},
        {{"--cursor-hide-idle", "0"}, "invalid cursor idle time '0': expected seconds above 0"},
        {{"--cursor-hide-idle", "-2"}, "invalid cursor idle time"},
    };
    for (const Case& c : cases) expect_usage_error(args_of(c.args), c.message);
  }
  const auto parsed = parse({"render", "a.mp4", "--cursor-track", "raw/cursor.json"});
  ASSERT_TRUE(parsed.cli);
  EXPECT_EQ(std::get<cli::RenderCommand>(*parsed.cli->command).cursor_track_file,
            std::optional<std::string>("raw/cursor.json"));
  // record makes its own track.
  expect_usage_error({"record", "--cursor-track", "raw/cursor.json"});
}

}  // namespace
}  // namespace velmora
