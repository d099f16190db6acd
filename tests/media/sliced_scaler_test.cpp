// swscale's slice threads give the bytes of a single-threaded conversion, in both directions the
// renders convert (decoded YUV to RGB, the canvas back to YUV for the encoders), and a conversion
// band by band the rows of a whole one.
#include "media/sliced_scaler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::media {
namespace {

struct Planes {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
  int stride[4] = {0, 0, 0, 0};
  // `rows` and `strides` per plane.
  Planes(std::initializer_list<std::pair<int, int>> shape, std::uint32_t seed) {
    for (const auto& [rows, stride_bytes] : shape) bytes.emplace_back(static_cast<std::size_t>(rows) * stride_bytes);
    int p = 0;
    for (const auto& [rows, stride_bytes] : shape) {
      for (auto& b : bytes[p]) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
      }
      data[p] = bytes[p].data();
      stride[p] = stride_bytes;
      ++p;
    }
  }
};

// Planes of a picture of format `f`, filled from `seed`. Planar RGB rows are padded to 64 bytes:
// swscale's vector stores run past a row's end, into the next row another thread writes.
Planes planes_of(AVPixelFormat f, int pw, int ph, std::uint32_t seed) {
  if (f == AV_PIX_FMT_RGBA) return Planes({{ph, pw * 4}}, seed);
  if (f == AV_PIX_FMT_GBRP) {
    const int padded = (pw + 63) / 64 * 64;
    return Planes({{ph, padded}, {ph, padded}, {ph, padded}}, seed);
  }
  return Planes({{ph, pw}, {ph / 2, pw / 2}, {ph / 2, pw / 2}}, seed);
}

TEST(SlicedScaler, ThreadsGiveTheSingleThreadedBytes) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) GTEST_SKIP() << ffmpeg_load_error();
  const int w = 1920, h = 1080;
  struct Case {
    const char* name;
    ScaleShape shape;
    int src_space, src_full, dst_space, dst_full;
  } cases[] = {
      {"decoded 1080p to planar RGB",
       {w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_GBRP, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT},
       SWS_CS_ITU709, 0, SWS_CS_DEFAULT, 1},
      {"decoded 1080p to RGBA",
       {w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT},
       SWS_CS_ITU709, 0, SWS_CS_DEFAULT, 1},
      {"the canvas to YUV for the encoder",
       {1280, 720, AV_PIX_FMT_RGBA, 1280, 720, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND},
       SWS_CS_ITU709, 1, SWS_CS_ITU709, 0},
      {"decoded and shrunk",
       {w, h, AV_PIX_FMT_YUV420P, 1270, 714, AV_PIX_FMT_GBRP, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT},
       SWS_CS_ITU601, 1, SWS_CS_DEFAULT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScaleShape& s = c.shape;
    const Planes src = planes_of(s.src_format, s.src_width, s.src_height, 99);
    std::vector<std::vector<std::uint8_t>> results;
    for (int threads : {1, 2, 4}) {
      SlicedScaler scaler;
      ASSERT_TRUE(scaler.reset(ff, s, threads));
      ff->sws_setColorspaceDetails(scaler.context(), ff->sws_getCoefficients(c.src_space), c.src_full,
                                   ff->sws_getCoefficients(c.dst_space), c.dst_full, 0, 1 << 16, 1 << 16);
      Planes dst = planes_of(s.dst_format, s.dst_width, s.dst_height, 1);
      // Twice, so that a second picture through the same context is checked as well.
      ASSERT_TRUE(scaler.convert(src.data, src.stride, dst.data, dst.stride));
      ASSERT_TRUE(scaler.convert(src.data, src.stride, dst.data, dst.stride));
      std::vector<std::uint8_t> all;
      for (const auto& p : dst.bytes) all.insert(all.end(), p.begin(), p.end());
      results.push_back(all);
    }
    EXPECT_TRUE(results[1] == results[0]) << "2 threads";
    EXPECT_TRUE(results[2] == results[0]) << "4 threads";
  }
}

// A conversion band by band gives the rows of a whole one, for bands of one row, of sizes that
// do not divide the height and of more rows than there are, on one thread and on several,
// unscaled and shrunk (where a band's first rows need source rows above it); each band is
// handed over once, in order, and covers the rows after the last.
TEST(SlicedScaler, BandsGiveTheRowsOfAWholeConversion) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) GTEST_SKIP() << ffmpeg_load_error();
  const ScaleShape shapes[] = {
      {640, 360, AV_PIX_FMT_YUV420P, 640, 360, AV_PIX_FMT_GBRP, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT},
      {642, 362, AV_PIX_FMT_YUV420P, 401, 227, AV_PIX_FMT_GBRP, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT},
  };
  for (const ScaleShape& s : shapes) {
    const Planes src = planes_of(s.src_format, s.src_width, s.src_height, 7);
    for (int threads : {1, 3}) {
      SlicedScaler scaler;
      ASSERT_TRUE(scaler.reset(ff, s, threads));
      Planes whole = planes_of(s.dst_format, s.dst_width, s.dst_height, 1);
      ASSERT_TRUE(scaler.convert(src.data, src.stride, whole.data, whole.stride));
      for (int band_rows : {1, 17, 64, s.dst_height + 5}) {
        SCOPED_TRACE(::testing::Message() << s.dst_width << "x" << s.dst_height << ", " << threads
                                          << " threads, bands of " << band_rows);
        Planes band = planes_of(s.dst_format, s.dst_width, band_rows, 2);
        Planes got = planes_of(s.dst_format, s.dst_width, s.dst_height, 3);
        int next = 0;
        ASSERT_TRUE(scaler.convert_in_bands(src.data, src.stride, band.data, band.stride, band_rows,
                                            [&](int first, int rows) {
                                              EXPECT_EQ(first, next);
                                              EXPECT_EQ(rows, std::min(band_rows, s.dst_height - first));
                                              next = first + rows;
                                              for (int p = 0; p < 3; ++p)
                                                for (int r = 0; r < rows; ++r)
                                                  std::copy_n(band.data[p] + r * band.stride[p], s.dst_width,
                                                              got.data[p] + (first + r) * got.stride[p]);
                                            }));
        EXPECT_EQ(next, s.dst_height);
        for (int p = 0; p < 3; ++p)
          for (int r = 0; r < s.dst_height; ++r)
            ASSERT_TRUE(std::equal(got.data[p] + r * got.stride[p], got.data[p] + r * got.stride[p] + s.dst_width,
                                   whole.data[p] + r * whole.stride[p]))
                << "plane " << p << " row " << r;
      }
    }
  }
}

TEST(SlicedScaler, RefusesAShapeSwscaleCannotDo) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) GTEST_SKIP() << ffmpeg_load_error();
  SlicedScaler scaler;
  EXPECT_FALSE(scaler.reset(ff, {0, 0, AV_PIX_FMT_YUV420P, 64, 64, AV_PIX_FMT_RGBA, SWS_BILINEAR}, 2));
  EXPECT_EQ(scaler.context(), nullptr);
  const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  std::uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
  const int stride[4] = {0, 0, 0, 0};
  EXPECT_FALSE(scaler.convert(src, stride, dst, stride));
}

}  // namespace
}  // namespace velmora::media
