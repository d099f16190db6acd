#include "studio/record_sound.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/input_file.hpp"
#include "platform/output_file.hpp"

#include "platform/sound_source.hpp"

namespace velmora::studio {

void RecordSound::start(const std::string& path, source::MonotonicClock::time_point start, const Warn& warn,
                        std::unique_ptr<platform::SoundSource> given) {
  path_ = path;
  auto source = given ? base::Outcome<std::unique_ptr<platform::SoundSource>>(std::move(given))
                      : platform::open_sound_source("velmora");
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

base::Status cut_sound_head(const std::string& path, std::uint64_t ms) {
  auto fail = [&](const std::string& reason) {
    return base::unexpected("Failed to write sound file " + path + ": " + reason);
  };
  platform::InputFile in;
  if (const int err = in.open(path); err != 0) return fail(std::strerror(err));
  // The recorder's own form: a 44-byte header, then 16-bit stereo samples.
  constexpr std::size_t kHeader = 44, kSample = 4;
  std::vector<unsigned char> header(kHeader);
  if (in.read(header.data(), kHeader, nullptr) != static_cast<std::int64_t>(kHeader))
    return fail("it has no sound header");
  const std::int64_t size = in.size();
  const std::uint64_t data = size > static_cast<std::int64_t>(kHeader) ? static_cast<std::uint64_t>(size) - kHeader : 0;
  const std::uint64_t from = std::min<std::uint64_t>(ms * (platform::SoundSource::kRate / 1000) * kSample, data / kSample * kSample);
  const auto rest = static_cast<std::uint32_t>(data / kSample * kSample - from);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(4, rest + static_cast<std::uint32_t>(kHeader) - 8);
  put32(40, rest);
  if (in.seek(static_cast<std::int64_t>(kHeader + from), SEEK_SET) < 0) return fail(std::strerror(errno));
  platform::OutputFile out;
  if (!out.open(path)) return fail(out.error());
  if (std::fwrite(header.data(), 1, kHeader, out.stream()) != kHeader) {
    out.abort();
    return fail(std::strerror(errno != 0 ? errno : EIO));
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint64_t left = rest; left > 0;) {
    const std::int64_t got = in.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), nullptr);
    if (got <= 0 || std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out.stream()) != static_cast<std::size_t>(got)) {
      out.abort();
      return fail(got < 0 ? std::strerror(errno) : got == 0 ? "it is shorter than it was" : "write failed");
    }
    left -= static_cast<std::uint64_t>(got);
  }
  if (!out.commit()) return fail(out.error());
  return {};
}

}  // namespace velmora::studio
