#pragma once
// Records the sound beside a screen capture, into a WAV file (16-bit stereo PCM at 48 kHz)
// whose first sample is heard when the capture's first frame is grabbed, so that a render
// lays it on the frames' timeline like a video file's own track.
//
// Reading runs on a thread of its own. The reads of the first second, timed by when they
// return on the capture's clock, fix where the sound starts against the frames; the rest
// follows at the sound's own rate (the two clocks' drift, some parts in a million, is left).
//
// Each part is flushed to the file as it is written (the header's sizes are set at the end), so
// a render made while recording reads the sound from the file as it grows (feed()).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.hpp"
#include "source/clock.hpp"
#include "media/audio_track.hpp"
#include "platform/output_file.hpp"
#include "platform/sound_source.hpp"

namespace velmora::media {

class SoundRecorder {
 public:
  using Clock = std::function<source::MonotonicClock::time_point()>;
  // `clock` tells the time on the capture's clock (the monotonic clock; tests give their own).
  explicit SoundRecorder(Clock clock = [] { return source::MonotonicClock::now(); }) : clock_(std::move(clock)) {}
  // An unfinished file is abandoned.
  ~SoundRecorder();
  SoundRecorder(const SoundRecorder&) = delete;
  SoundRecorder& operator=(const SoundRecorder&) = delete;

  // Creates `path` (written aside until finish) and starts reading `source`, its times taken
  // on the capture's clock from `start`. Error: "Failed to create sound file {path}: {reason}".
  base::Status start(std::unique_ptr<platform::SoundSource> source, const std::string& path,
                     source::MonotonicClock::time_point start);
  // The capture's first frame was grabbed `ms` after the start: the file begins there. Before
  // or after start; a recorder records once.
  void set_origin(std::uint64_t ms);
  // Stops reading and puts the file in place; its size. Error: "Failed to write sound file
  // {path}: {reason}", nothing left at the path then.
  base::Outcome<std::uint64_t> finish();
  void abort();
  // Why reading ended before finish (the server went away): the file holds the sound until then.
  std::optional<std::string> ended_early() const;
  // After start: the file's sound as it is written, from its first sample (the capture's first
  // frame) on, for a render made while recording. A read waits until the samples it asks for
  // are in the file, or no more will come (the recording was finished or abandoned, or could
  // not go on): silence follows then, as after a finished file's end. It may outlive the
  // recorder.
  std::unique_ptr<AudioFeed> feed();

  struct Written;  // what the file holds so far, shared with the feeds

 private:
  void run();
  void write(const std::int16_t* data, std::size_t samples);
  void end_written();

  Clock clock_;
  std::unique_ptr<platform::SoundSource> source_;
  std::string path_;
  source::MonotonicClock::time_point start_;
  platform::OutputFile file_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> origin_ms_{-1};
  mutable std::mutex mutex_;
  std::optional<std::string> ended_;     // under mutex_
  std::optional<std::string> failure_;   // the sound thread's write error
  std::uint64_t data_bytes_ = 0;         // the sound thread's, then finish's
  std::shared_ptr<Written> written_;
};

}  // namespace velmora::media
