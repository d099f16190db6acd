#include "platform/sound_source.hpp"

namespace velmora::platform {

base::Outcome<std::unique_ptr<SoundSource>> open_sound_source(const std::string&) {
  return base::unexpected(std::string("recording sound is available on Linux only"));
}

}  // namespace velmora::platform
