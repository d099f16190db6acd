#pragma once
// The sound of the machine's default recording source, for `record --audio`: on Linux the
// PulseAudio server's default source (PipeWire's PulseAudio server too) through
// libpulse-simple, loaded when a recording first asks for sound, so that a machine without
// libpulse runs everything else. Elsewhere there is none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/outcome.hpp"

namespace velmora::platform {

class SoundSource {
 public:
  // Interleaved signed 16-bit stereo at 48 kHz.
  static constexpr unsigned kRate = 48000;
  static constexpr unsigned kChannels = 2;

  virtual ~SoundSource() = default;
  // Waits for and fills `samples` (counted per channel: 2 * samples values). Error: the reason.
  virtual base::Status read(std::int16_t* data, std::size_t samples) = 0;
  // How long before now the last sample read was heard, in microseconds (the server's buffer
  // and the device's), as far as the server tells.
  virtual std::uint64_t latency_us() = 0;
};

// Connects to the sound server (PULSE_SERVER, else the session's) and opens its default
// source, named `client` there. Error: why, as the reason part of a warning ("no sound server
// answers: Connection refused", "libpulse-simple.so.0 cannot be loaded: ...").
base::Outcome<std::unique_ptr<SoundSource>> open_sound_source(const std::string& client);

}  // namespace velmora::platform
