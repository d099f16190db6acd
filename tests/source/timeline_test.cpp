#include "source/timeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace velmora::source {
namespace {

TimelineEdits edits_of(std::optional<std::string> trim, std::vector<std::string> cuts,
                       std::vector<std::string> speeds = {}) {
  TimelineEdits e;
  if (trim) e.trim = parse_range_text(*trim).value();
  for (const auto& c : cuts) e.cuts.push_back(parse_range_text(c).value());
  for (const auto& s : speeds) e.speeds.push_back(parse_speed_text(s).value());
  return e;
}

TEST(TimelineText, ReadsTimesRangesAndFactors) {
  struct Case {
    const char* text;
    std::uint64_t ms;
    bool from_end;
  };
  const Case times[] = {
      {"12.5", 12500, false},  {"0", 0, false},          {"90", 90000, false},     {"1:05.3", 65300, false},
      {"0:00.0004", 0, false}, {"0:00.0005", 1, false},  {"1:02:03", 3723000, false}, {"-3", 3000, true},
      {"-0:01.25", 1250, true}, {"2.125", 2125, false},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.text);
    const auto t = parse_time_text(c.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t.value().ms, c.ms);
    EXPECT_EQ(t.value().from_end, c.from_end);
  }
  for (const char* bad : {"", "-", "1:5", "1:60", "1:2:03", "1:60:00", "a", "1.", ".5", "1e3", "--3", "1:02:03:04",
                          "+1", " 1", "1,5"}) {
    EXPECT_FALSE(parse_time_text(bad).has_value()) << bad;
  }

  const auto open_end = parse_range_text("-10..");
  ASSERT_TRUE(open_end.has_value());
  EXPECT_TRUE(open_end.value().start->from_end);
  EXPECT_EQ(open_end.value().start->ms, 10000u);
  EXPECT_FALSE(open_end.value().end);
  const auto decimals = parse_range_text("1.5..2.25");
  ASSERT_TRUE(decimals.has_value());
  EXPECT_EQ(decimals.value().start->ms, 1500u);
  EXPECT_EQ(decimals.value().end->ms, 2250u);
  for (const char* bad : {"5", "1...2", "a..2", "1..b", "1-2"}) EXPECT_FALSE(parse_range_text(bad).has_value()) << bad;

  const auto speed = parse_speed_text("10..20=4x");
  ASSERT_TRUE(speed.has_value());
  EXPECT_EQ(speed.value().factor, 4.0);
  EXPECT_EQ(speed.value().range.end->ms, 20000u);
  for (const char* ok : {"1..2=0.25", "1..2=16"}) EXPECT_TRUE(parse_speed_text(ok).has_value()) << ok;
  for (const char* bad : {"1..2", "1..2=", "1..2=0.2", "1..2=16.5", "1..2=x", "1..2=nan", "1..2=-2", "1=2"})
    EXPECT_FALSE(parse_speed_text(bad).has_value()) << bad;

  EXPECT_EQ(parse_seconds_ms("0.5"), std::optional<std::uint64_t>(500));
  EXPECT_EQ(parse_seconds_ms("3"), std::optional<std::uint64_t>(3000));
  for (const char* bad : {"0", "0.0001", "-1", "", "1:00"}) EXPECT_EQ(parse_seconds_ms(bad), std::nullopt) << bad;
}

TEST(TimelineText, ArgumentsGiveTheEditsAgain) {
  TimelineEdits e = edits_of("-1:00..", {"1..2", "3..4"}, {"5..6=2x"});
  e.idle_limit_ms = 1250;
  e.click_offset_ms = -40;
  EXPECT_EQ(timeline_arguments(e),
            (std::vector<std::string>{"--trim", "-1:00..", "--cut", "1..2", "--cut", "3..4", "--speed", "5..6=2x",
                                      "--idle-limit", "1.250", "--click-offset", "-40"}));
  EXPECT_EQ(parse_seconds_ms("1.250"), std::optional<std::uint64_t>(1250));
  EXPECT_TRUE(timeline_arguments(TimelineEdits{}).empty());
}

TEST(TimelineText, RefusesEmptyAndOverlappingRangesFromTheTextAlone) {
  struct Case {
    std::optional<std::string> trim;
    std::vector<std::string> cuts;
    std::vector<std::string> speeds;
    const char* problem;  // nullptr: accepted here
  };
  const Case cases[] = {
      {"3..3", {}, {}, "--trim 3..3 is empty: its start is not before its end"},
      {"5..2", {}, {}, "--trim 5..2 is empty"},
      {"-2..-5", {}, {}, "--trim -2..-5 is empty"},
      {"-0..", {}, {}, "--trim -0.. is empty"},
      {"..0", {}, {}, "--trim ..0 is empty"},
      {std::nullopt, {"2..1"}, {}, "--cut 2..1 is empty"},
      {std::nullopt, {}, {"4..4=2"}, "--speed 4..4=2 is empty"},
      {std::nullopt, {".."}, {}, "--cut .. cuts the whole recording"},
      {std::nullopt, {"1..3", "2..4"}, {}, "--cut 1..3 and --cut 2..4 overlap"},
      {std::nullopt, {"1..3"}, {"0:02..5=2"}, "--cut 1..3 and --speed 0:02..5=2 overlap"},
      {std::nullopt, {"-5..-1"}, {"-3..=2"}, "--cut -5..-1 and --speed -3..=2 overlap"},
      {std::nullopt, {"5.."}, {"..6=2"}, "--cut 5.. and --speed ..6=2 overlap"},
      // Ranges that only touch, or whose times count from different ends, pass here.
      {std::nullopt, {"1..3", "3..4"}, {"4..5=2"}, nullptr},
      {std::nullopt, {"1..3"}, {"-5..-4=2"}, nullptr},
      {"-5..3", {}, {}, nullptr},
      {"..", {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    const auto problem = check_edits_text(edits_of(c.trim, c.cuts, c.speeds));
    SCOPED_TRACE(c.problem ? c.problem : "accepted");
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << *problem;
  }
}

TEST(Timeline, ResolveRefusesWhatTheRecordingsLengthRulesOut) {
  struct Case {
    std::optional<std::string> trim;
    std::vector<std::string> cuts;
    std::vector<std::string> speeds;
    std::optional<std::uint64_t> length;
    const char* problem;
  };
  const Case cases[] = {
      {std::nullopt, {"10..12"}, {}, 10000, "--cut 10..12 starts at or after the end of the recording (0:10.000 long)"},
      {"12..", {}, {}, 10000, "--trim 12.. starts at or after the end"},
      {"-11..", {}, {}, 10000, "--trim -11..: -0:11.000 lies before the start of the recording (0:10.000 long)"},
      {"-3..", {}, {}, std::nullopt, "--trim -3..: a time before the end needs the recording's length"},
      {"-3..7", {}, {}, 10000, "--trim -3..7 is empty"},
      {std::nullopt, {"-5..", "4..6"}, {}, 10000, "--cut 4..6 and --cut -5.. overlap"},
      {"2..4", {"1..5"}, {}, 10000, "The trim and cuts leave nothing of the recording"},
      {std::nullopt, {"..5", "5.."}, {}, 10000, "The trim and cuts leave nothing of the recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const auto t = Timeline::resolve(edits_of(c.trim, c.cuts, c.speeds), c.length);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().rfind(c.problem, 0), 0u) << t.error();
  }
  // An end past the recording's is its end: the last piece plays on to the last frame.
  const auto past = Timeline::resolve(edits_of("2..30", {}), 10000);
  ASSERT_TRUE(past.has_value()) << past.error();
  ASSERT_EQ(past.value().pieces().size(), 1u);
  EXPECT_EQ(past.value().pieces()[0].source_end, TimelinePiece::kOpenEnd);
  EXPECT_TRUE(Timeline::resolve(TimelineEdits{}, std::nullopt).value().is_identity());
}

TEST(Timeline, MapsBothWaysAndRetimesClicks) {
  // 20 s: trim to 1..-2 (1 s to 18 s), cut 4..6, play 10..14 at 4x and 16..17 at half speed.
  const auto resolved =
      Timeline::resolve(edits_of("1..-2", {"4..6"}, {"10..14=4", "16..17=0.5"}), 20000);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  const Timeline& t = resolved.value();
  // Output: [1,4) 3 s, [6,10) 4 s, [10,14) 1 s, [14,16) 2 s, [16,17) 2 s, [17,18) 1 s.
  ASSERT_EQ(t.pieces().size(), 6u);
  EXPECT_DOUBLE_EQ(t.output_length(20000), 13000.0);
  struct Point {
    double out;
    std::optional<double> source;
  };
  const Point points[] = {
      {0, 1000},     {2999, 3999}, {3000, 6000},  {7000, 10000}, {7500, 12000},
      {8000, 14000}, {10000, 16000}, {11000, 16500}, {12999, 17999}, {13000, std::nullopt},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.out);
    const auto s = t.source_at(p.out);
    ASSERT_EQ(s.has_value(), p.source.has_value());
    if (s) {
      EXPECT_NEAR(*s, *p.source, 1e-6);
    }
  }
  EXPECT_EQ(t.output_at(500), std::nullopt);    // trimmed
  EXPECT_EQ(t.output_at(4000), std::nullopt);   // cut
  EXPECT_EQ(t.output_at(5999), std::nullopt);
  EXPECT_EQ(t.output_at(6000), std::optional<std::uint64_t>(3000));
  EXPECT_EQ(t.output_at(12000), std::optional<std::uint64_t>(7500));
  EXPECT_EQ(t.output_at(16500), std::optional<std::uint64_t>(11000));
  EXPECT_EQ(t.output_at(18000), std::nullopt);  // the trim's end

  const std::vector<ClickPoint> clicks{{900, 1, 2},  {1200, 3, 4}, {5000, 5, 6},
                                       {12100, 7, 8}, {16250, 9, 9}, {19000, 0, 0}};
  const auto retimed = t.retime_clicks(clicks, 100);  // logged 100 ms early
  ASSERT_EQ(retimed.size(), 4u);
  EXPECT_EQ(retimed[0].timestamp_ms, 0u);  // 900 + 100 is the trim's start
  EXPECT_EQ(retimed[1].timestamp_ms, 300u);
  EXPECT_EQ(retimed[1].x, 3.0f);
  EXPECT_EQ(retimed[2].timestamp_ms, 7550u);   // 12200 at 4x
  EXPECT_EQ(retimed[3].timestamp_ms, 10700u);  // 16350 at half speed
  // Moved before the start: dropped; the plain timeline only shifts.
  const auto shifted = Timeline().retime_clicks({{50, 0, 0}, {400, 0, 0}}, -100);
  ASSERT_EQ(shifted.size(), 1u);
  EXPECT_EQ(shifted[0].timestamp_ms, 300u);
}

TEST(Timeline, StillStretchesAreCappedInOutputTimeAndSplitAtClicks) {
  // 10 s, at 2x from 4 s on. The picture moves until 0.4 s, stays still to 3.5 s, moves in
  // short steps to 4.5 s and stays still to the end; a click at 8 s.
  auto t = Timeline::resolve(edits_of(std::nullopt, {}, {"4..=2"}), 10000).value();
  t.cap_stills({{0, 400},
                {400, 3500},
                {3500, 3700},
                {3700, 3900},
                {3900, 4300},  // 0.1 s at 1x and 0.15 s at 2x: under the limit
                {4300, 4500},
                {4500, TimelinePiece::kOpenEnd}},
               {8000}, 500);
  // Kept: [0,0.9) (0.5 s of the first still), the steps, 0.5 s of output (1 s of recording at
  // 2x) after 4.5 s, and after the click again 0.5 s.
  ASSERT_EQ(t.pieces().size(), 4u);
  const std::pair<std::uint64_t, std::uint64_t> kept[] = {{0, 900}, {3500, 4000}, {4000, 5500}, {8000, 9000}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.pieces()[i].source_start, kept[i].first) << i;
    EXPECT_EQ(t.pieces()[i].source_end, kept[i].second) << i;
  }
  EXPECT_DOUBLE_EQ(t.output_length(10000), 900 + 500 + 750 + 500);
  // The click keeps its place at the start of what follows it.
  EXPECT_EQ(t.output_at(8000), std::optional<std::uint64_t>(2150));
  EXPECT_EQ(t.output_at(7000), std::nullopt);

  // A still that spans a cut is counted across it.
  auto across = Timeline::resolve(edits_of(std::nullopt, {"2..3"}), 10000).value();
  across.cap_stills({{0, 1000}, {1000, 4000}, {4000, TimelinePiece::kOpenEnd}}, {}, 1500);
  // [1,2) shows 1 s, then 0.5 s of [3,4).
  ASSERT_EQ(across.pieces().size(), 3u);
  EXPECT_EQ(across.pieces()[0].source_end, 2000u);
  EXPECT_EQ(across.pieces()[1].source_start, 3000u);
  EXPECT_EQ(across.pieces()[1].source_end, 3500u);
  EXPECT_EQ(across.pieces()[2].source_start, 4000u);
  EXPECT_EQ(across.pieces()[2].source_end, 5500u);
}

}  // namespace
}  // namespace velmora::source
