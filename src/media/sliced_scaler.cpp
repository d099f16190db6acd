#include "media/sliced_scaler.hpp"

#include <algorithm>

#include "platform/limits.hpp"

namespace velmora::media {
namespace {

void keep_caller_memory(void*, std::uint8_t*) {}

// Points `frame` at the caller's planes. swscale's frame interface references its frames, so
// each gets a buffer reference that frees nothing: without one it would copy the picture.
bool wrap(const FfmpegApi* ff, AVFrame* frame, const std::uint8_t* const planes[4], const int strides[4], int width,
          int height, AVPixelFormat format) {
  ff->av_frame_unref(frame);
  frame->width = width;
  frame->height = height;
  frame->format = format;
  for (int p = 0; p < 4; ++p) {
    frame->data[p] = const_cast<std::uint8_t*>(planes[p]);
    frame->linesize[p] = strides[p];
  }
  frame->buf[0] = ff->av_buffer_create(frame->data[0], 1, keep_caller_memory, nullptr, 0);
  return frame->buf[0] != nullptr;
}

}  // namespace

int conversion_thread_count() {
  // One thread for every three processors: each conversion waits for its slowest slice, and on a
  // small or busy machine the codecs' own threads already fill the processors, so that a slice
  // thread pushed off its processor stalls the whole render (two cores ran slower with two).
  return static_cast<int>(std::clamp(platform::usable_processors() / 3, 1u, kMaxCodecThreads));
}

SlicedScaler::~SlicedScaler() { release(); }

void SlicedScaler::release() {
  if (!ff_) return;
  ff_->sws_freeContext(context_);
  context_ = nullptr;
  ff_->av_frame_free(&src_);
  ff_->av_frame_free(&dst_);
}

bool SlicedScaler::reset(const FfmpegApi* ff, const ScaleShape& shape, int threads) {
  ff_ = ff;
  ff->sws_freeContext(context_);
  context_ = nullptr;
  if (!src_) src_ = ff->av_frame_alloc();
  if (!dst_) dst_ = ff->av_frame_alloc();
  if (!src_ || !dst_) return false;
  SwsContext* c = ff->sws_alloc_context();
  if (!c) return false;
  const bool set = ff->av_opt_set_int(c, "srcw", shape.src_width, 0) >= 0 &&
                   ff->av_opt_set_int(c, "srch", shape.src_height, 0) >= 0 &&
                   ff->av_opt_set_int(c, "src_format", shape.src_format, 0) >= 0 &&
                   ff->av_opt_set_int(c, "dstw", shape.dst_width, 0) >= 0 &&
                   ff->av_opt_set_int(c, "dsth", shape.dst_height, 0) >= 0 &&
                   ff->av_opt_set_int(c, "dst_format", shape.dst_format, 0) >= 0 &&
                   ff->av_opt_set_int(c, "sws_flags", shape.flags, 0) >= 0 &&
                   ff->av_opt_set_int(c, "threads", std::max(1, threads), 0) >= 0;
  if (!set || ff->sws_init_context(c, nullptr, nullptr) < 0) {
    ff->sws_freeContext(c);
    return false;
  }
  context_ = c;
  shape_ = shape;
  return true;
}

bool SlicedScaler::convert(const std::uint8_t* const src[4], const int src_stride[4], std::uint8_t* const dst[4],
                           const int dst_stride[4]) {
  if (!context_) return false;
  const bool wrapped =
      wrap(ff_, src_, src, src_stride, shape_.src_width, shape_.src_height, shape_.src_format) &&
      wrap(ff_, dst_, dst, dst_stride, shape_.dst_width, shape_.dst_height, shape_.dst_format);
  const bool done = wrapped && ff_->sws_scale_frame(context_, dst_, src_) >= 0;
  ff_->av_frame_unref(src_);
  ff_->av_frame_unref(dst_);
  return done;
}

bool SlicedScaler::convert_in_bands(const std::uint8_t* const src[4], const int src_stride[4],
                                    std::uint8_t* const band[4], const int band_stride[4], int band_rows,
                                    const std::function<void(int, int)>& take) {
  if (!context_ || band_rows <= 0) return false;
  bool done = wrap(ff_, src_, src, src_stride, shape_.src_width, shape_.src_height, shape_.src_format) &&
              wrap(ff_, dst_, band, band_stride, shape_.dst_width, band_rows, shape_.dst_format);
  for (int first = 0; done && first < shape_.dst_height; first += band_rows) {
    const int rows = std::min(band_rows, shape_.dst_height - first);
    // swscale writes output row r at the frame's data + r * linesize, so the band's frame starts
    // `first` rows before the band. Computed on addresses: that point lies outside the band.
    for (int p = 0; p < 4; ++p)
      if (band[p])
        dst_->data[p] = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(band[p]) -
                                                        static_cast<std::uintptr_t>(first) *
                                                            static_cast<std::uintptr_t>(band_stride[p]));
    done = ff_->sws_frame_start(context_, dst_, src_) >= 0 &&
           ff_->sws_send_slice(context_, 0, static_cast<unsigned>(shape_.src_height)) >= 0 &&
           ff_->sws_receive_slice(context_, static_cast<unsigned>(first), static_cast<unsigned>(rows)) >= 0;
    ff_->sws_frame_end(context_);
    if (done) take(first, rows);
  }
  ff_->av_frame_unref(src_);
  ff_->av_frame_unref(dst_);
  return done;
}

}  // namespace velmora::media
