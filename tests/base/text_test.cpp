#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::base {
namespace {

TEST(DebugQuoted, EscapesLikeErrorLines) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("C:\\dir\\\"x\""), "\"C:\\\\dir\\\\\\\"x\\\"\"");
  EXPECT_EQ(debug_quoted("a\tb\rc\nd"), "\"a\\tb\\rc\\nd\"");
  EXPECT_EQ(debug_quoted(std::string("\x01\x1f", 2)), "\"\\u{1}\\u{1f}\"");
  EXPECT_EQ(debug_quoted("caf\u00e9 \u2014"), "\"caf\u00e9 \u2014\"");
  EXPECT_EQ(debug_quoted("a\u0085b\u009b"), "\"a\\u{85}b\\u{9b}\"");
}

TEST(EscapeControlCharacters, EscapesEveryControlAndKeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain \"q\" C:\\dir", "plain \"q\" C:\\dir"},  // quotes and backslashes stay
      {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {std::string("\0\x1b[8m\x7f", 6), "\\u{0}\\u{1b}[8m\\u{7f}"},
      // C1 controls, decoded from UTF-8: the first, NEL, CSI and the last.
      {"\u0080|\u0085|\u009b|\u009f", "\\u{80}|\\u{85}|\\u{9b}|\\u{9f}"},
      // Neighbours of the C1 range and other non-ASCII text are printable.
      {"\u00a0\u00e9\u2028\U0001F600", "\u00a0\u00e9\u2028\U0001F600"},
      // Bytes that are not valid UTF-8 are kept, including a lone C1-valued byte and a
      // truncated sequence whose lead would have introduced a C1 control.
      {"\x85 \xc2 \xc0\x85 \xff", "\x85 \xc2 \xc0\x85 \xff"},
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.in), c.out) << debug_quoted(c.in);
    EXPECT_EQ(debug_quoted(c.in).find_first_of("\n\r"), std::string::npos);
  }
}

TEST(UnicodeText, TrimSplitAndValidate) {
  EXPECT_EQ(trim_unicode("\u3000\t x \u00a0\r"), "x");
  EXPECT_EQ(trim_unicode(" \u2028 "), "");
  EXPECT_EQ(split_unicode_whitespace("GET\u2003/ HTTP/1.1"), (std::vector<std::string_view>{"GET", "/", "HTTP/1.1"}));
  EXPECT_TRUE(split_unicode_whitespace("   ").empty());
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(decode_utf8_lossy("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD");
}

TEST(NaturalCompare, NumbersCompareAsNumbersAndTheOrderIsTotal) {
  // Each list in ascending order.
  const std::vector<std::vector<std::string>> orders = {
      {"f1", "f2", "f10", "f11", "f100"},
      {"frame_9.png", "frame_10.png", "frame_000011.png"},
      {"f007", "f7", "f08"},  // equal numbers: then by bytes, "f007" < "f7"
      {"a", "a0", "a1b", "a1c", "a2", "ab"},
      {"1", "9", "10", "99999999999999999999998", "99999999999999999999999", "100000000000000000000000"},
      {"", "0", "00", "1"},
      {"F10", "f2"},  // the letters decide before the numbers
      {"x-1", "x.1", "x1", "x_1"},
      {"img2.png", "img2a.png", "img10.png"},
  };
  for (const auto& order : orders) {
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t j = 0; j < order.size(); ++j) {
        const int c = natural_compare(order[i], order[j]);
        const int expected = i < j ? -1 : i > j ? 1 : 0;
        EXPECT_EQ((c > 0) - (c < 0), expected) << debug_quoted(order[i]) << " vs " << debug_quoted(order[j]);
      }
  }
}

}  // namespace
}  // namespace velmora::base
