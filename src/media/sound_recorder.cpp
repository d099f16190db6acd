#include "media/sound_recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/file_stream.hpp"

namespace velmora::media {
namespace {

constexpr unsigned kRate = platform::SoundSource::kRate;
constexpr unsigned kChannels = platform::SoundSource::kChannels;
constexpr std::size_t kChunk = kRate / 50;  // 20 ms
constexpr std::uint32_t kHeaderBytes = 44;

void put32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

// The RIFF header of 16-bit PCM at kRate with `data` bytes of samples.
std::vector<unsigned char> wav_header(std::uint32_t data) {
  std::vector<unsigned char> h(kHeaderBytes);
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], data + kHeaderBytes - 8);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], kChannels);
  put32(&h[24], kRate);
  put32(&h[28], kRate * kChannels * 2);
  put16(&h[32], kChannels * 2);
  put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data);
  return h;
}

std::string errno_text() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message(); }

constexpr std::size_t kSampleBytes = kChannels * sizeof(std::int16_t);

}  // namespace

struct SoundRecorder::Written {
  explicit Written(std::FILE* stream) : file(stream) {}
  platform::StreamReadBack file;
  std::mutex mutex;
  std::condition_variable grown;
  std::uint64_t bytes = 0;  // of samples, flushed to the file
  bool ended = false;
};

namespace {

// The recorder's file read as it grows, converted as a render converts a finished one (16-bit
// PCM to float, the same sample for sample).
class WrittenSound final : public AudioFeed {
 public:
  explicit WrittenSound(std::shared_ptr<SoundRecorder::Written> written) : written_(std::move(written)) {}

  base::Status read(std::size_t count, std::vector<float>& out) override {
    while (count > 0) {
      std::uint64_t have = 0;
      {
        std::unique_lock lock(written_->mutex);
        written_->grown.wait(lock, [&] { return written_->bytes / kSampleBytes > position_ || written_->ended; });
        have = written_->bytes / kSampleBytes - position_;
      }
      if (have == 0) {  // no more will come
        out.insert(out.end(), count * kChannels, 0.0f);
        return {};
      }
      if (!written_->file.valid())
        return base::unexpected("cannot read back the sound being recorded: " + std::string(std::strerror(EBADF)));
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, std::min<std::uint64_t>(have, kRate)));
      pcm_.resize(n * kChannels);
      const std::int64_t got = written_->file.read_at(kHeaderBytes + position_ * kSampleBytes, pcm_.data(), n * kSampleBytes);
      if (got < 0) return base::unexpected("cannot read back the sound being recorded: " + errno_text());
      if (static_cast<std::size_t>(got) != n * kSampleBytes)
        return base::unexpected(std::string("cannot read back the sound being recorded: the file is shorter than written"));
      for (const std::int16_t v : pcm_) out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
      position_ += n;
      count -= n;
    }
    return {};
  }

  std::uint64_t ready() override {
    std::lock_guard lock(written_->mutex);
    if (written_->ended) return std::numeric_limits<std::uint64_t>::max();
    return written_->bytes / kSampleBytes - position_;
  }

 private:
  std::shared_ptr<SoundRecorder::Written> written_;
  std::uint64_t position_ = 0;  // samples given
  std::vector<std::int16_t> pcm_;
};

}  // namespace

SoundRecorder::~SoundRecorder() { abort(); }

base::Status SoundRecorder::start(std::unique_ptr<platform::SoundSource> source, const std::string& path,
                                  source::MonotonicClock::time_point start) {
  abort();
  path_ = path;
  start_ = start;
  auto fail = [&](const std::string& reason) {
    file_.abort();
    return base::unexpected("Failed to create sound file " + path + ": " + reason);
  };
  // Readable: a render made while recording reads the sound back as it is written.
  platform::OutputOptions options;
  options.readable = true;
  if (!file_.open(path, options)) return fail(file_.error());
  const auto header = wav_header(0);
  errno = 0;
  if (std::fwrite(header.data(), 1, header.size(), file_.stream()) != header.size()) return fail(errno_text());
  written_ = std::make_shared<Written>(file_.stream());
  source_ = std::move(source);
  stop_ = false;
  data_bytes_ = 0;
  failure_.reset();
  ended_.reset();
  thread_ = std::thread([this] { run(); });
  return {};
}

void SoundRecorder::set_origin(std::uint64_t ms) { origin_ms_ = static_cast<std::int64_t>(ms); }

void SoundRecorder::write(const std::int16_t* data, std::size_t samples) {
  if (failure_ || samples == 0) return;
  const std::size_t bytes = samples * kSampleBytes;
  // A WAV file counts its bytes in 32 bits: some six hours of sound.
  if (data_bytes_ + bytes > 0xFFFFFFFFull - kHeaderBytes) {
    end_written();
    return;
  }
  errno = 0;
  if (std::fwrite(data, 1, bytes, file_.stream()) != bytes || std::fflush(file_.stream()) != 0) {
    failure_ = errno_text();
    end_written();
    return;
  }
  data_bytes_ += bytes;
  {
    std::lock_guard lock(written_->mutex);
    written_->bytes = data_bytes_;
  }
  written_->grown.notify_all();
}

void SoundRecorder::end_written() {
  if (!written_) return;
  {
    std::lock_guard lock(written_->mutex);
    written_->ended = true;
  }
  written_->grown.notify_all();
}

std::unique_ptr<AudioFeed> SoundRecorder::feed() {
  if (!written_) return nullptr;
  return std::make_unique<WrittenSound>(written_);
}

void SoundRecorder::run() {
  std::vector<std::int16_t> chunk(kChunk * kChannels);
  std::vector<std::int16_t> held;  // read before the sound's start is placed
  // When the sound's first sample was heard, from the start: the earliest the reads allow,
  // each read's last sample taken as heard when it arrived. A server's stated latency is left
  // out: some report a buffer they filled at once (a test tone, a null sink's monitor) as
  // old sound, and would move the sound by as much.
  double first_us = std::numeric_limits<double>::infinity();
  std::uint64_t read_samples = 0;
  bool placed = false;
  std::int64_t drop = 0;  // samples before the first frame still to drop
  const auto place = [&](std::int64_t origin) {
    placed = true;
    // A sound that started before the first frame loses its head, one that started after it
    // gets silence in front.
    const auto offset = static_cast<std::int64_t>(std::llround((origin * 1000.0 - first_us) * kRate / 1e6));
    if (offset < 0) {
      const std::vector<std::int16_t> silence(static_cast<std::size_t>(-offset) * kChannels, 0);
      write(silence.data(), silence.size() / kChannels);
    } else {
      drop = offset;
    }
    const std::size_t have = held.size() / kChannels;
    const auto skip = static_cast<std::size_t>(std::min<std::int64_t>(drop, static_cast<std::int64_t>(have)));
    drop -= static_cast<std::int64_t>(skip);
    write(held.data() + skip * kChannels, have - skip);
    held = {};
  };
  while (!stop_) {
    if (auto read = source_->read(chunk.data(), kChunk); !read.has_value()) {
      std::lock_guard lock(mutex_);
      ended_ = read.error();
      break;
    }
    const double now_us = std::chrono::duration<double, std::micro>(clock_() - start_).count();
    read_samples += kChunk;
    first_us = std::min(first_us, now_us - 1e6 * static_cast<double>(read_samples) / kRate);
    if (!placed) {
      held.insert(held.end(), chunk.begin(), chunk.end());
      // A second of reads settles the start.
      const std::int64_t origin = origin_ms_.load();
      if (origin >= 0 && read_samples >= kRate) place(origin);
      continue;
    }
    std::size_t skip = 0;
    if (drop > 0) {
      skip = static_cast<std::size_t>(std::min<std::int64_t>(drop, static_cast<std::int64_t>(kChunk)));
      drop -= static_cast<std::int64_t>(skip);
    }
    write(chunk.data() + skip * kChannels, kChunk - skip);
  }
  if (!placed && origin_ms_.load() >= 0 && !held.empty()) place(origin_ms_.load());
  end_written();
}

base::Outcome<std::uint64_t> SoundRecorder::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  end_written();
  source_.reset();
  auto fail = [&](const std::string& reason) {
    file_.abort();
    return base::unexpected("Failed to write sound file " + path_ + ": " + reason);
  };
  if (!file_.stream()) return fail("it is not open");
  if (failure_) return fail(*failure_);
  const auto header = wav_header(static_cast<std::uint32_t>(data_bytes_));
  errno = 0;
  if (platform::seek_stream(file_.stream(), 0, SEEK_SET) < 0 ||
      std::fwrite(header.data(), 1, header.size(), file_.stream()) != header.size())
    return fail(errno_text());
  if (!file_.commit()) return fail(file_.error());
  return file_.committed_size();
}

void SoundRecorder::abort() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  end_written();
  source_.reset();
  file_.abort();
}

std::optional<std::string> SoundRecorder::ended_early() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace velmora::media
