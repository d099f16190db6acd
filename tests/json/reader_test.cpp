#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/writer.hpp"
#include "support/process.hpp"

namespace velmora::json {
namespace {

namespace fs = std::filesystem;

TEST(JsonReader, PassesJsonTestSuite) {
  const fs::path dir = VELMORA_JSON_SUITE;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int accepted = 0, rejected = 0, either = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = testing::read_file(entry.path().string());
    bool ok = true;
    try {
      (void)parse(text);
    } catch (const ParseFailure&) {
      ok = false;
    }
    if (name[0] == 'y') {
      EXPECT_TRUE(ok) << name;
      ++accepted;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(ok) << name;
      ++rejected;
    } else {
      ++either;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 150);
}

TEST(JsonReader, FailureTexts) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[@]", "expected value at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\uDC00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1,\n 2,\n ]", "trailing comma at line 3 column 2"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ParseFailure& f) {
      EXPECT_EQ(f.error().describe(), c.description) << c.text;
    }
  }
}

TEST(JsonReader, NestingLimitIs127Levels) {
  EXPECT_NO_THROW(parse(std::string(127, '[') + std::string(127, ']')));
  try {
    parse(std::string(128, '[') + std::string(128, ']'));
    ADD_FAILURE() << "128 levels accepted";
  } catch (const ParseFailure& f) {
    EXPECT_EQ(f.error().describe(), "recursion limit exceeded at line 1 column 128");
  }
}

// The non-throwing parse answers what the throwing one does: the same value, or the same
// description of where and why reading stopped.
TEST(JsonReader, ParseOrErrorKeepsTheDiagnostic) {
  struct Case {
    std::string text;
    const char* compact;  // the value read, or nullptr when the text is refused
    const char* description;
  } cases[] = {
      {"{\"b\":[1,2.5,\"x\"],\"a\":null}", "{\"a\":null,\"b\":[1,2.5,\"x\"]}", nullptr},
      {" \r\n\t true \n", "true", nullptr},
      {"\"\\u00e9\"", "\"\u00e9\"", nullptr},
      {"-0", "-0.0", nullptr},
      {"", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", nullptr, "EOF while parsing a value at line 2 column 2"},
      {"{\"version\": 1,\n \"url\": tru}", nullptr, "expected ident at line 2 column 12"},
      {"[1] [2]", nullptr, "trailing characters at line 1 column 5"},
      {"[\"a\tb\"]", nullptr,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {std::string(128, '[') + std::string(128, ']'), nullptr,
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_or_error(c.text);
    const auto optional = try_parse(c.text);
    if (c.compact) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(to_compact(parsed.value()), c.compact) << c.text;
      ASSERT_TRUE(optional.has_value()) << c.text;
      EXPECT_EQ(to_compact(*optional), c.compact) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << "accepted: " << c.text;
      EXPECT_EQ(parsed.error(), c.description) << c.text;
      EXPECT_FALSE(optional.has_value()) << c.text;
      try {
        (void)parse(c.text);
        ADD_FAILURE() << "parse accepted: " << c.text;
      } catch (const ParseFailure& f) {
        EXPECT_EQ(f.error().describe(), c.description) << c.text;
      }
    }
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse("5").is_number_unsigned());
  EXPECT_TRUE(parse("-5").is_number_integer());
  EXPECT_EQ(parse("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse("1.0").is_number_float());
  EXPECT_EQ(parse("0.1").get<double>(), 0.1);
  EXPECT_EQ(to_compact(parse("{\"b\":1,\"a\":[true,null,\"\\u00e9\"]}")), "{\"a\":[true,null,\"\u00e9\"],\"b\":1}");
}

TEST(JsonWriter, ShortestFloatsWithAFraction) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {640.0, "640.0"},
      {static_cast<double>(100.1f), "100.0999984741211"},
      {1e2, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e39, "1e39"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
  EXPECT_EQ(format_plain_double(1.5), "1.5");
  EXPECT_EQ(format_plain_double(1e21), "1000000000000000000000.0");
  EXPECT_EQ(format_plain_double(1e-7), "0.0000001");
}

TEST(JsonWriter, EscapesAndIndentation) {
  EXPECT_EQ(to_compact(Value("q\"b\\\n\t\x01/\u00e9")), "\"q\\\"b\\\\\\n\\t\\u0001/\u00e9\"");
  const Value doc = Value{{"b", Value::array({1, 2})}, {"a", Value::object()}, {"c", Value::array()}};
  EXPECT_EQ(to_indented(doc), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

}  // namespace
}  // namespace velmora::json
