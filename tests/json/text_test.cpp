#include "json/text.hpp"

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

TEST(DebugQuoted, EscapesLikeErrorLines) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("C:\\dir\\\"x\""), "\"C:\\\\dir\\\\\\\"x\\\"\"");
  EXPECT_EQ(debug_quoted("a\tb\rc\nd"), "\"a\\tb\\rc\\nd\"");
  EXPECT_EQ(debug_quoted(std::string("\x01\x1f", 2)), "\"\\u{1}\\u{1f}\"");
  EXPECT_EQ(debug_quoted("caf\u00e9 \u2014"), "\"caf\u00e9 \u2014\"");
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

}  // namespace
}  // namespace velmora::json
