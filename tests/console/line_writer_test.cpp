#include "console/line_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace velmora::console {
namespace {

namespace fs = std::filesystem;

// A fully buffered file stream, as a redirected standard output is: what the writer leaves
// in the buffer cannot be seen by a second reader of the file.
class LineWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random part keeps test runs of several trees at once apart.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = fs::temp_directory_path() / ("velmora_line_writer_" + std::to_string(std::random_device{}()) + "_" +
                                         name);
    stream_ = std::fopen(path_.string().c_str(), "wb");
    ASSERT_NE(stream_, nullptr);
    ASSERT_EQ(std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16), 0);
  }
  void TearDown() override {
    if (stream_) std::fclose(stream_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // The file's content as another reader sees it, while the stream is still open.
  std::string seen() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path path_;
  std::FILE* stream_ = nullptr;
};

TEST_F(LineWriterFile, LineIsTextPlusOneLineFeedAndFlushed) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Web HUD Live", "Web HUD Live\n"},
      {"", "\n"},
      {"ends with a line feed\n", "ends with a line feed\n\n"},
      {std::string("nul\0inside", 10), std::string("nul\0inside\n", 11)},
      {std::string(100000, 'x'), std::string(100000, 'x') + "\n"},  // larger than the buffer
  };
  std::string expected;
  for (const auto& c : cases) {
    write_line(stream_, c.text);
    expected += c.expected;
    EXPECT_EQ(seen(), expected) << "after a line of " << c.text.size() << " bytes";
  }
}

TEST_F(LineWriterFile, TextIsWrittenAsItIsAndFlushed) {
  write_text(stream_, "two\nlines\n");
  EXPECT_EQ(seen(), "two\nlines\n");
  write_text(stream_, "no line feed");
  EXPECT_EQ(seen(), "two\nlines\nno line feed");
  write_text(stream_, "");
  EXPECT_EQ(seen(), "two\nlines\nno line feed");
}

TEST(LineWriter, StreamsAreTheStandardOnes) {
  EXPECT_EQ(handle(Stream::Out), stdout);
  EXPECT_EQ(handle(Stream::Err), stderr);
}

}  // namespace
}  // namespace velmora::console
