#include "media/picture_limits.hpp"

#include <gtest/gtest.h>

namespace velmora::media {
namespace {

TEST(PictureLimits, RefusesEachSideBeyond8192AndSaysTheSize) {
  struct Case {
    std::uint64_t width, height;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {8192, 8192, nullptr},
      {8193, 1, "is 8193x1, larger than the 8192\u00d78192 a recording may be"},
      {1, 8193, "is 1x8193, larger than the 8192\u00d78192 a recording may be"},
      {30000, 30000, "is 30000x30000, larger than the 8192\u00d78192 a recording may be"},
      {16384, 16384, "is 16384x16384, larger than the 8192\u00d78192 a recording may be"},
  };
  for (const Case& c : cases) {
    const auto refusal = oversized_picture(c.width, c.height);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.width << "x" << c.height << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.width << "x" << c.height;
      EXPECT_EQ(*refusal, c.refusal);
    }
  }
}

}  // namespace
}  // namespace velmora::media
