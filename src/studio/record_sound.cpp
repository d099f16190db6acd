#include "studio/record_sound.hpp"

#include <filesystem>

#include "platform/sound_source.hpp"

namespace velmora::studio {

void RecordSound::start(const std::string& path, capture::MonotonicClock::time_point start, const Warn& warn) {
  path_ = path;
  auto source = platform::open_sound_source("velmora");
  if (!source.has_value()) {
    if (warn) warn("Cannot record sound: " + source.error() + "; recording without sound");
    return;
  }
  if (auto started = recorder_.start(std::move(source.value()), path, start); !started.has_value()) {
    if (warn) warn(started.error() + "; recording without sound");
    return;
  }
  recording_ = true;
}

void RecordSound::first_frame(std::uint64_t ms) {
  if (recording_) recorder_.set_origin(ms);
}

std::optional<std::string> RecordSound::finish(const Warn& warn) {
  if (!recording_) return std::nullopt;
  recording_ = false;
  const auto ended = recorder_.ended_early();
  auto done = recorder_.finish();
  if (!done.has_value()) {
    if (warn) warn(done.error() + "; the recording is rendered without sound");
    return std::nullopt;
  }
  if (ended && warn) warn("The sound ends early: " + *ended);
  return path_;
}

std::string sound_path_for(const std::string& capture_path) {
  return std::filesystem::path(capture_path).replace_extension(".wav").string();
}

}  // namespace velmora::studio
