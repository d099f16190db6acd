#pragma once
// The sound of `velmora record --audio`: recorded from the default sound source beside the
// capture, into a WAV file whose time 0 is the capture's first frame, and rendered with the
// frames through the same timeline. Without a sound server (or libpulse) the recording goes
// on without sound, and a warning says why.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/clock.hpp"
#include "media/sound_recorder.hpp"

namespace velmora::studio {

class RecordSound {
 public:
  using Warn = std::function<void(const std::string&)>;

  // Starts recording into `path`, timed from `start` on the capture's clock; a warning when
  // there is no sound to record.
  void start(const std::string& path, capture::MonotonicClock::time_point start, const Warn& warn);
  // The capture's first frame, `ms` after the start: the sound file begins there.
  void first_frame(std::uint64_t ms);
  // Stops and completes the file: its path, or nothing (and a warning) when no sound was kept.
  std::optional<std::string> finish(const Warn& warn);
  void abort() { recorder_.abort(); }

 private:
  media::SoundRecorder recorder_;
  bool recording_ = false;
  std::string path_;
};

// The sound file beside a capture file: the same name with ".wav" for its extension.
std::string sound_path_for(const std::string& capture_path);

}  // namespace velmora::studio
