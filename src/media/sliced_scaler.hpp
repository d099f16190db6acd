#pragma once
// A swscale conversion that runs on several threads: swscale splits the output into slices of
// rows, one per thread, each computed exactly as a single-threaded conversion computes it.
#include <cstdint>
#include <functional>

#include "media/ffmpeg_api.hpp"

namespace velmora::media {

// The threads a picture conversion beside a render's codecs is given: one for every three
// processors this process may use (so `taskset` is honoured), 1..kMaxCodecThreads.
int conversion_thread_count();

struct ScaleShape {
  int src_width = 0, src_height = 0;
  AVPixelFormat src_format = AV_PIX_FMT_NONE;
  int dst_width = 0, dst_height = 0;
  AVPixelFormat dst_format = AV_PIX_FMT_NONE;
  int flags = 0;  // SWS_*
  bool operator==(const ScaleShape&) const = default;
};

class SlicedScaler {
 public:
  SlicedScaler() = default;
  ~SlicedScaler();
  SlicedScaler(const SlicedScaler&) = delete;
  SlicedScaler& operator=(const SlicedScaler&) = delete;

  // A context for `shape` on `threads` threads (1 for none); the old one is freed. False when
  // swscale refuses the shape. The caller sets the colour details on context() afterwards.
  bool reset(const FfmpegApi* ff, const ScaleShape& shape, int threads);
  // Frees the context and the frames; reset() makes a new one.
  void release();
  SwsContext* context() const { return context_; }
  const ScaleShape& shape() const { return shape_; }

  // Converts a whole picture of the shape's source size into one of its destination size;
  // false on failure. The planes stay the caller's: nothing is copied or kept.
  bool convert(const std::uint8_t* const src[4], const int src_stride[4], std::uint8_t* const dst[4],
               const int dst_stride[4]);

  // The same conversion a band of `band_rows` rows at a time, for a destination format without
  // vertical chroma subsampling: each band is written into `band`'s planes (its first row at
  // their start) and handed to `take(first_row, rows)` before the next is made. The rows are those
  // convert() makes; only a band's worth of the converted picture is held at once.
  bool convert_in_bands(const std::uint8_t* const src[4], const int src_stride[4],
                        std::uint8_t* const band[4], const int band_stride[4], int band_rows,
                        const std::function<void(int, int)>& take);

 private:
  const FfmpegApi* ff_ = nullptr;
  SwsContext* context_ = nullptr;
  AVFrame* src_ = nullptr;
  AVFrame* dst_ = nullptr;
  ScaleShape shape_;
};

}  // namespace velmora::media
