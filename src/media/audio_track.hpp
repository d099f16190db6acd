#pragma once
// The sound a render keeps: the first audio track of a file, decoded to one fixed form (stereo
// float at kAudioRate) and laid out on the render's timeline, so that the output's sound
// follows its pictures through trims, cuts and still caps.
//
// The source is read once, forwards: the timeline's pieces run forwards through the recording,
// so a cut part is decoded and thrown away, never sought over. Nothing but a decoded frame or
// two is held, however long the recording.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "source/timeline.hpp"

namespace velmora::media {

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;

// Samples are counted per channel ("frames" in FFmpeg's words): one sample is kAudioChannels
// floats, interleaved.
class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Appends up to `count` samples to `out`; fewer only at the end of the sound.
  virtual base::Outcome<std::size_t> read(std::size_t count, std::vector<float>& out) = 0;
};

// The output's sound, in output time: a sample for every moment, silence where the timeline
// has none to give.
class AudioFeed {
 public:
  virtual ~AudioFeed() = default;
  // Appends exactly `count` samples to `out`.
  virtual base::Status read(std::size_t count, std::vector<float>& out) = 0;
  // How many of the next samples `read` gives without waiting: a sound still being recorded
  // has those written so far; any other, all of them.
  virtual std::uint64_t ready() { return std::numeric_limits<std::uint64_t>::max(); }
};

// Lays `source` (its sample 0 at the recording's time 0) out on `timeline`: a piece played at
// its own speed takes the source's samples of its span; a piece played at any other speed is
// silent for its output length (the sound is not stretched); after the last piece, and once
// the source has ended, silence.
class TimelineAudio final : public AudioFeed {
 public:
  TimelineAudio(std::unique_ptr<PcmSource> source, const source::Timeline& timeline);
  base::Status read(std::size_t count, std::vector<float>& out) override;

 private:
  struct Span {
    std::uint64_t output_start;  // samples
    std::uint64_t output_end;    // UINT64_MAX: open
    std::uint64_t source_start;  // samples; meaningful when `sounding`
    bool sounding;
  };
  // Moves the source to `position`, dropping what lies before it; false at its end.
  base::Outcome<bool> skip_to(std::uint64_t position);

  std::unique_ptr<PcmSource> source_;
  std::vector<Span> spans_;
  std::size_t span_ = 0;
  std::uint64_t output_ = 0;  // the next output sample
  std::uint64_t source_position_ = 0;
  bool source_done_ = false;
  std::vector<float> scratch_;
};

// The first audio track of `path`, decoded and converted, its time counted from the file's
// first video frame (a track that starts later begins with silence, one that starts earlier
// loses its head); a file without video counts from its sound's start. An empty pointer when
// the file has no audio track. Error: the reason ("its audio codec pcm_xyz is not supported").
base::Outcome<std::unique_ptr<PcmSource>> open_audio_track(const std::string& path);

// The sound of a render of `path` through `timeline`: its first audio track laid out by
// TimelineAudio; no feed when it has none, for a pipe (a FIFO), whose one reader is the
// pictures', and for a folder. A file with sound but no resampler's library to decode it with
// (a Windows system with only the video DLLs) gives no feed either, and `left_out` says why,
// for a warning: the video is still made. Error: "Failed to read the sound of {path}: {reason}".
struct RenderSound {
  std::unique_ptr<AudioFeed> feed;
  std::optional<std::string> left_out;
};
base::Outcome<RenderSound> open_render_sound(const std::string& path, const source::Timeline& timeline);

}  // namespace velmora::media
