#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "media/ffmpeg_api.hpp"

namespace velmora::media {
namespace {

TEST(FfmpegInputErrorText, GenericCodesSayTheFileIsDamagedOrUnsupported) {
  ASSERT_NE(ffmpeg(), nullptr) << ffmpeg_load_error();
  const std::string damaged = "the file is damaged or is not a supported video";
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {AVERROR_INVALIDDATA, damaged},
      {AVERROR(EPERM), damaged},  // "Operation not permitted" from a decoder
      {AVERROR_EXTERNAL, damaged},
      {AVERROR(EINVAL), damaged},
      {AVERROR_BUG, damaged},
      {AVERROR_PATCHWELCOME, damaged},
      // What the system or the situation says stays in its own words.
      {AVERROR(ENOENT), "No such file or directory"},
      {AVERROR(EACCES), "Permission denied"},
      {AVERROR(EIO), "Input/output error"},
      {AVERROR(ENOMEM), "Cannot allocate memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_input_error_text(c.code), c.text) << ffmpeg_error_text(c.code);
}

}  // namespace
}  // namespace velmora::media
