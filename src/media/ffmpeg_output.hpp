#pragma once
// What the writers share of FFmpeg's output side: a muxer writing through I/O callbacks of ours
// over a file we opened, and the encoder's open and drain steps. Each writer keeps its own file,
// its own callbacks and its own messages; this holds only the steps they take alike.

#include <cstdint>
#include <optional>
#include <string>

#include "media/ffmpeg_api.hpp"

namespace velmora::media {

// Larger than the muxers' own chunks, so that most writes reach the file in one piece.
inline constexpr int kOutputIoBufferSize = 1 << 16;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoWriteFn = int (*)(void*, const std::uint8_t*, int);
#else
using IoWriteFn = int (*)(void*, std::uint8_t*, int);
#endif
using IoReadFn = int (*)(void*, std::uint8_t*, int);
using IoSeekFn = std::int64_t (*)(void*, std::int64_t, int);

// An I/O context of kOutputIoBufferSize over `opaque`, for writing when `write` is given, else
// for reading. nullptr: out of memory.
AVIOContext* make_io(const FfmpegApi* ff, void* opaque, IoReadFn read, IoWriteFn write, IoSeekFn seek);
// Frees an I/O context from make_io with its buffer; nullptr is fine.
void free_io(const FfmpegApi* ff, AVIOContext*& io);

// An output format context and the I/O context of ours it writes through, freed together.
class OutputMuxer {
 public:
  OutputMuxer() = default;
  ~OutputMuxer() { release(); }
  OutputMuxer(const OutputMuxer&) = delete;
  OutputMuxer& operator=(const OutputMuxer&) = delete;

  // Makes the muxer of `format` writing through `write` and `seek` on `opaque`. Error: FFmpeg's words.
  std::optional<std::string> open(const FfmpegApi* ff, const char* format, void* opaque, IoWriteFn write,
                                  IoSeekFn seek);
  bool is_open() const { return context_ != nullptr; }
  AVFormatContext* context() const { return context_; }
  AVIOContext* io() const { return io_; }

  // The header with `options` (which it frees). An FFmpeg code; a failed write may show only in io().
  int write_header(AVDictionary** options);
  // One packet, in time order with the others; takes the packet's data. An FFmpeg code.
  int write_packet(AVPacket* packet);
  int write_trailer();
  // Hands what the I/O context holds to the callbacks: the first error they met, else 0.
  int flush();
  // Frees the muxer and its I/O context; the file is the caller's to keep or drop.
  void release();

 private:
  const FfmpegApi* ff_ = nullptr;
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
};

// Opens `encoder` with `options` (freed here). Error: "cannot start the NAME encoder: ..." or, when
// it left any of them unused, "the NAME encoder does not take our settings".
std::optional<std::string> open_encoder(const FfmpegApi* ff, AVCodecContext* encoder, const AVCodec* codec,
                                        AVDictionary** options);

// Takes every packet the encoder has ready into `packet` and hands it to `take` (which returns an
// FFmpeg code); stops at the first error. 0 once the encoder wants more input or has ended.
template <typename Take>
int drain_packets(const FfmpegApi* ff, AVCodecContext* encoder, AVPacket* packet, Take&& take) {
  for (;;) {
    int err = ff->avcodec_receive_packet(encoder, packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) return err;
    err = take(packet);
    if (err < 0) return err;
  }
}

}  // namespace velmora::media
