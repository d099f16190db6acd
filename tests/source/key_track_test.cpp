// The keys track: its JSON form both ways, the errors of a bad keys file, the presses retimed
// with the timeline edits, and how presses are grouped into captions.
#include "source/key_track.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::source {
namespace {

KeyPress typed(std::uint64_t t, const std::string& c, std::uint8_t mods = 0) { return {t, c, mods, c}; }
KeyPress named(std::uint64_t t, const std::string& key, std::uint8_t mods = 0) { return {t, key, mods, ""}; }

TEST(KeyTrack, JsonIsOnePressALineAndReadsBackTheSame) {
  const std::vector<KeyPress> presses{named(1200, "P", kModCtrl | kModShift),
                                      typed(1850, "é"),
                                      typed(1900, "\""),
                                      named(2400, "Enter"),
                                      named(2500, "⌫"),
                                      named(2600, "X", kModSuper | kModAlt)};
  const std::string text = keys_json(presses);
  EXPECT_EQ(text,
            "[\n"
            "{\"t_ms\":1200,\"key\":\"P\",\"mods\":[\"Ctrl\",\"Shift\"]},\n"
            "{\"t_ms\":1850,\"key\":\"é\",\"text\":\"é\"},\n"
            "{\"t_ms\":1900,\"key\":\"\\\"\",\"text\":\"\\\"\"},\n"
            "{\"t_ms\":2400,\"key\":\"Enter\"},\n"
            "{\"t_ms\":2500,\"key\":\"⌫\"},\n"
            "{\"t_ms\":2600,\"key\":\"X\",\"mods\":[\"Alt\",\"Super\"]}\n"
            "]\n");
  const auto back = parse_keys_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back.value(), presses);
  EXPECT_EQ(keys_json({}), "[]\n");
  EXPECT_EQ(key_label(presses[0]), "Ctrl+Shift+P");
  EXPECT_EQ(key_label(presses[5]), "Alt+Super+X");
}

TEST(KeyTrack, PressesComeInTimeOrderAndUnknownMembersAreIgnored) {
  const auto read = parse_keys_json(
      R"([{"t_ms":500,"key":"b","note":1},{"t_ms":100,"key":"a"},{"t_ms":500,"key":"c","mods":[]}])");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read.value().size(), 3u);
  EXPECT_EQ(read.value()[0].key, "a");
  EXPECT_EQ(read.value()[1].key, "b");
  EXPECT_EQ(read.value()[2].key, "c");
}

TEST(KeyTrack, BadInputSaysWhatAndWhere) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"t_ms\":1}", "expected an array of key presses, found object"},
      {"[{\"t_ms\":1,\"key\":\"a\"},\n 7]", "element 2: expected an object, found integer `7`"},
      {"[{\"key\":\"a\"}]", "element 1: missing `t_ms`"},
      {"[{\"t_ms\":-5,\"key\":\"a\"}]", "element 1: `t_ms` must be a whole number of milliseconds from 0"},
      {"[{\"t_ms\":1.5,\"key\":\"a\"}]", "element 1: `t_ms` must be a whole number"},
      {"[{\"t_ms\":1}]", "element 1: missing `key`"},
      {"[{\"t_ms\":1,\"key\":\"\"}]", "element 1: `key` must be a non-empty string"},
      {"[{\"t_ms\":1,\"key\":\"a\"},{\"t_ms\":2,\"key\":\"b\",\"mods\":\"Ctrl\"}]",
       "element 2: `mods` must be an array of modifier names"},
      {"[{\"t_ms\":1,\"key\":\"a\",\"mods\":[\"Ctrl\",\"Hyper\"]}]",
       "element 1: `mods` holds string \"Hyper\", expected Ctrl, Alt, Shift or Super"},
      {"[{\"t_ms\":1,\"key\":\"a\",\"text\":5}]", "element 1: `text` must be a string"},
      {"[{\"t_ms\":1,\"key\":\"a\"},\n{\"t_ms\":2,\"key\":}]", "at line 2 column"},
  };
  for (const auto& c : cases) {
    const auto read = parse_keys_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << "\n -> " << read.error();
  }
}

TEST(KeyTrack, AKeysFileErrorNamesTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("keys.json");
  std::ofstream(path) << "[{\"t_ms\":0,\"key\":\"a\"},{\"t_ms\":10}]";
  const auto read = read_keys_file(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Invalid keys file " + path + ": element 2: missing `key`");
  const auto missing = read_keys_file(dir.file("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Invalid keys file " + dir.file("none.json") + ": No such file or directory");
  const auto folder = read_keys_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Invalid keys file " + dir.path() + ": Is a directory");
}

TEST(KeyTrack, PressesMoveWithTheTimelineAndVanishInCuts) {
  TimelineEdits edits;
  edits.cuts.push_back(parse_range_text("1..2").value());
  edits.speeds.push_back(parse_speed_text("3..5=2").value());
  const auto timeline = Timeline::resolve(edits, 6000);
  ASSERT_TRUE(timeline.has_value()) << timeline.error();
  const auto moved = retime_key_presses(
      timeline.value(),
      {typed(500, "a"), typed(1500, "b"), named(2500, "Enter"), typed(4000, "c"), typed(5500, "d")});
  // 0..1 s as it was, 1..2 s gone, 2..3 s one second earlier, 3..5 s at twice the speed.
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0], typed(500, "a"));
  EXPECT_EQ(moved[1], named(1500, "Enter"));
  EXPECT_EQ(moved[2], typed(2500, "c"));
  EXPECT_EQ(moved[3], typed(3500, "d"));
}

TEST(KeyTrack, CaptionsGroupTypedTextAndSetNamedKeysApart) {
  const struct {
    const char* name;
    std::vector<KeyPress> presses;
    std::vector<std::string> last_texts;  // of each caption
  } cases[] = {
      {"typed text runs on, Shift included",
       {typed(0, "l"), typed(100, "s"), typed(200, " "), typed(300, "-"), typed(400, "L", kModShift)},
       {"ls -L"}},
      {"a named key stands apart",
       {typed(0, "l"), typed(100, "s"), named(200, "Enter"), typed(300, "c"), typed(400, "d")},
       {"ls Enter cd"}},
      {"a combination is labelled with its modifiers, even when it typed something",
       {{0, "P", kModCtrl | kModShift, ""}, {100, "C", kModCtrl, "c"}},
       {"Ctrl+Shift+P Ctrl+C"}},
      {"the same named key again is counted",
       {typed(0, "a"), named(100, "⌫"), named(200, "⌫"), named(300, "⌫")},
       {"a ⌫ \u00d73"}},
      {"a pause starts a new caption",
       {typed(0, "a"), typed(kKeyCaptionGapMs, "b"), typed(2 * kKeyCaptionGapMs + 1, "c"),
        named(2 * kKeyCaptionGapMs + 100, "Tab")},
       {"ab", "c Tab"}},
  };
  for (const auto& c : cases) {
    const auto captions = group_key_presses(c.presses);
    ASSERT_EQ(captions.size(), c.last_texts.size()) << c.name;
    for (std::size_t i = 0; i < captions.size(); ++i)
      EXPECT_EQ(captions[i].steps.back().text, c.last_texts[i]) << c.name;
  }
  // Each press is a step of its caption, from its own time.
  const auto grown = group_key_presses({typed(10, "g"), typed(20, "i"), named(30, "Enter")});
  ASSERT_EQ(grown.size(), 1u);
  ASSERT_EQ(grown[0].steps.size(), 3u);
  EXPECT_EQ(grown[0].steps[0].t_ms, 10u);
  EXPECT_EQ(grown[0].steps[0].text, "g");
  EXPECT_EQ(grown[0].steps[1].text, "gi");
  EXPECT_EQ(grown[0].steps[2].t_ms, 30u);
  EXPECT_EQ(grown[0].last_ms(), 30u);
}

}  // namespace
}  // namespace velmora::source
