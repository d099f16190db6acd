#pragma once
// The sound of `velmora record --audio`: recorded from the default sound source beside the
// capture, into a WAV file whose time 0 is the capture's first frame, and rendered with the
// frames through the same timeline. Without a sound server (or libpulse) the recording goes
// on without sound, and a warning says why.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "source/clock.hpp"
#include "media/sound_recorder.hpp"
#include "platform/sound_source.hpp"

namespace velmora::studio {

class RecordSound {
 public:
  using Warn = std::function<void(const std::string&)>;

  // Starts recording `source` (empty: the system's default one) into `path`, timed from
  // `start` on the capture's clock; a warning when there is no sound to record.
  void start(const std::string& path, source::MonotonicClock::time_point start, const Warn& warn,
             std::unique_ptr<platform::SoundSource> source = nullptr);
  // The capture's first frame, `ms` after the start: the sound file begins there.
  void first_frame(std::uint64_t ms);
  // Stops and completes the file: its path, or nothing (and a warning) when no sound was kept.
  std::optional<std::string> finish(const Warn& warn);
  void abort() { recorder_.abort(); }
  // While recording: the sound file as it grows, for a render made meanwhile (silence after
  // what it holds once it is finished or abandoned); nothing when no sound is recorded.
  std::unique_ptr<media::AudioFeed> live_feed() { return recording_ ? recorder_.feed() : nullptr; }

 private:
  media::SoundRecorder recorder_;
  bool recording_ = false;
  std::string path_;
};

// The sound file beside a capture file: the same name with ".wav" for its extension.
std::string sound_path_for(const std::string& capture_path);

// Cuts the first `ms` off a sound file that RecordSound wrote, in place, so that its time 0 is
// that moment (the rest of a capture kept as a capture of its own). Error: "Failed to write
// sound file {path}: {reason}"; the file is as it was then.
base::Status cut_sound_head(const std::string& path, std::uint64_t ms);

}  // namespace velmora::studio
