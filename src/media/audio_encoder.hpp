#pragma once
// The sound track of a video file: an AudioFeed encoded beside the pictures, AAC for MP4 and
// Opus for WebM, always just as long as the video (its samples are asked for up to each
// picture's end, and the feed gives silence where it has no sound).
#include <cstdint>
#include <memory>
#include <vector>

#include "base/outcome.hpp"
#include "media/audio_track.hpp"
#include "media/ffmpeg_api.hpp"

namespace velmora::media {

// The sound samples that last as long as `frames` pictures at `fps`.
inline std::uint64_t audio_samples_for_frames(std::uint64_t frames, std::uint32_t fps) {
  return fps == 0 ? 0 : frames * static_cast<std::uint64_t>(kAudioRate) / fps;
}

// How far the sound may lag the pictures in the file being written, in samples: well within
// the time the muxer waits for a stream before it writes the others without it (ten seconds).
inline constexpr std::uint64_t kMaxSoundLag = 4 * static_cast<std::uint64_t>(kAudioRate);

class AudioTrackEncoder {
 public:
  explicit AudioTrackEncoder(std::unique_ptr<AudioFeed> feed) : feed_(std::move(feed)) {}
  ~AudioTrackEncoder() { release(); }
  AudioTrackEncoder(const AudioTrackEncoder&) = delete;
  AudioTrackEncoder& operator=(const AudioTrackEncoder&) = delete;

  // Adds the track to `muxer`, before its header is written. Error: the reason.
  base::Status open(const FfmpegApi* ff, AVFormatContext* muxer, bool opus);
  // Encodes and writes the sound up to output sample `end` (whole encoder frames of it); of a
  // sound still being recorded, only what is written of it while it lags less than kMaxSoundLag.
  base::Status write_until(std::uint64_t end);
  // Writes the rest up to `end` and drains the encoder; before the muxer's trailer.
  base::Status finish(std::uint64_t end);
  void release();

 private:
  base::Status encode_samples(std::size_t count);
  base::Status drain(const AVFrame* frame);

  std::unique_ptr<AudioFeed> feed_;
  const FfmpegApi* ff_ = nullptr;
  AVFormatContext* muxer_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::size_t frame_size_ = 1024;
  bool small_last_frame_ = false;
  std::uint64_t written_ = 0;  // samples sent to the encoder
  std::vector<float> samples_;
};

}  // namespace velmora::media
