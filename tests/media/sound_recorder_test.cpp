// SoundRecorder places the sound against the capture's first frame: a source whose reads come
// at known times on a clock of the test's own, and the WAV file's samples read back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/sound_recorder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::media {
namespace {

using namespace std::chrono_literals;
using TimePoint = source::MonotonicClock::time_point;
constexpr std::size_t kChunk = 960;  // the recorder's reads: 20 ms

// Sample i is i % 30000 + 1 on both channels. Read k returns at first_return + k * 20 ms on `now`,
// which it sets; after `reads` reads the server "goes away".
class TimedSource final : public platform::SoundSource {
 public:
  TimedSource(std::atomic<std::int64_t>& now_us, std::int64_t first_return_us, int reads)
      : now_us_(now_us), first_return_us_(first_return_us), reads_(reads) {}
  base::Status read(std::int16_t* data, std::size_t samples) override {
    if (done_ == reads_) return base::unexpected(std::string("Connection terminated"));
    for (std::size_t i = 0; i < samples; ++i, ++next_)
      data[2 * i] = data[2 * i + 1] = static_cast<std::int16_t>(next_ % 30000 + 1);
    now_us_ = first_return_us_ + done_ * 20000;
    ++done_;
    return {};
  }
  std::uint64_t latency_us() override { return 0; }

 private:
  std::atomic<std::int64_t>& now_us_;
  std::int64_t first_return_us_;
  int reads_;
  int done_ = 0;
  std::size_t next_ = 0;
};

// The left channel of a 16-bit stereo WAV file.
std::vector<std::int16_t> left_channel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  std::uint32_t data = 0;
  std::memcpy(&data, bytes.data() + 40, 4);
  EXPECT_EQ(data, bytes.size() - 44);
  std::vector<std::int16_t> left;
  for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    std::int16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    left.push_back(v);
  }
  return left;
}

TEST(SoundRecorder, TheFileStartsAtTheFirstFrame) {
  struct Case {
    const char* what;
    std::int64_t first_return_us;  // when the first read comes back, from the start
    std::uint64_t origin_ms;       // when the first frame was grabbed
    std::size_t silence;           // samples of silence the file starts with
    std::size_t first;             // then the source's samples from this one (from 0) on
    int reads = 25;                // half a second
  };
  const Case cases[] = {
      // The server gives sound only after half a second (a fresh null sink does): its first
      // sample was heard at 480 ms, 380 ms after the first frame.
      {"sound starts late", 500000, 100, 380 * 48, 0},
      // Heard from the start on, 100 ms before the first frame: those are dropped.
      {"sound starts early", 20000, 100, 0, 100 * 48},
      {"together", 120000, 100, 0, 0},
      // Longer than the second of reads the recorder waits for before it places the sound.
      {"placed while recording", 20000, 100, 0, 100 * 48, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const TimePoint start{};
    std::atomic<std::int64_t> now_us{0};
    SoundRecorder recorder([&] { return start + std::chrono::microseconds(now_us.load()); });
    const int kReads = c.reads;
    // Before the start: the source's reads come at once, and might all be done before a later call.
    recorder.set_origin(c.origin_ms);
    ASSERT_TRUE(
        recorder.start(std::make_unique<TimedSource>(now_us, c.first_return_us, kReads), dir.file("s.wav"), start)
            .has_value());
    // The source ends after its reads; finish waits for the thread.
    for (int i = 0; i < 500 && !recorder.ended_early(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorder.ended_early(), std::optional<std::string>("Connection terminated"));
    const auto bytes = recorder.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::vector<std::int16_t> left = left_channel(dir.file("s.wav"));
    const std::size_t kept = static_cast<std::size_t>(kReads) * kChunk - c.first;
    ASSERT_EQ(left.size(), c.silence + kept);
    for (std::size_t i = 0; i < c.silence; ++i) ASSERT_EQ(left[i], 0) << i;
    for (std::size_t i = 0; i < kept; ++i)
      ASSERT_EQ(left[c.silence + i], static_cast<std::int16_t>((c.first + i) % 30000 + 1)) << i;
  }
}

// A source that gives a read only once the test allows it, timed as TimedSource times them
// (the first returning at 20 ms: heard from the start on); after `reads` reads it ends.
class GatedSource final : public platform::SoundSource {
 public:
  GatedSource(std::atomic<std::int64_t>& now_us, int reads) : now_us_(now_us), reads_(reads) {}
  void allow(int reads) {
    {
      std::lock_guard lock(mutex_);
      allowed_ = reads;
    }
    changed_.notify_all();
  }
  base::Status read(std::int16_t* data, std::size_t samples) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ < allowed_; });
    if (done_ == reads_) return base::unexpected(std::string("Connection terminated"));
    for (std::size_t i = 0; i < samples; ++i, ++next_) {
      data[2 * i] = static_cast<std::int16_t>(next_ % 30000 + 1);
      data[2 * i + 1] = static_cast<std::int16_t>(-static_cast<int>(next_ % 30000) - 1);
    }
    now_us_ = 20000 + done_ * 20000;
    ++done_;
    return {};
  }
  std::uint64_t latency_us() override { return 0; }

 private:
  std::atomic<std::int64_t>& now_us_;
  const int reads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  int done_ = 0;
  std::size_t next_ = 0;
};

// A render made while recording reads the sound from the file as it grows: only what is
// written is ready, a read waits for the rest, and once the recording ends silence follows;
// the samples are the file's, converted as a render converts them.
TEST(SoundRecorder, ItsFeedReadsTheFileAsItGrows) {
  testing::TempDir dir;
  std::atomic<std::int64_t> now_us{0};
  const TimePoint start{};
  SoundRecorder recorder([&] { return start + std::chrono::microseconds(now_us.load()); });
  recorder.set_origin(0);
  auto owned = std::make_unique<GatedSource>(now_us, 90);
  GatedSource& source = *owned;
  ASSERT_TRUE(recorder.start(std::move(owned), dir.file("s.wav"), start).has_value());
  const std::unique_ptr<AudioFeed> feed = recorder.feed();
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->ready(), 0u);
  // A second of reads places the sound; 60 reads are written then, and no more until allowed.
  source.allow(60);
  for (int i = 0; i < 1000 && feed->ready() < 60 * kChunk; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(feed->ready(), 60 * kChunk);
  std::vector<float> got;
  ASSERT_TRUE(feed->read(10 * kChunk, got).has_value());
  EXPECT_EQ(feed->ready(), 50 * kChunk);
  // More than will ever be written: the read waits for the rest and the end.
  std::thread reader([&] { EXPECT_TRUE(feed->read(100 * kChunk, got).has_value()); });
  source.allow(91);
  reader.join();
  EXPECT_EQ(feed->ready(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(recorder.finish().has_value());

  const std::vector<std::int16_t> left = left_channel(dir.file("s.wav"));
  ASSERT_EQ(left.size(), 90 * kChunk);
  ASSERT_EQ(got.size(), 2 * 110 * kChunk);
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(got[2 * i], static_cast<float>(left[i]) / 32768.0f) << i;
    ASSERT_EQ(got[2 * i + 1], -static_cast<float>(left[i]) / 32768.0f) << i;
  }
  for (std::size_t i = 2 * left.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
}

TEST(SoundRecorder, AnUnwritableFileFailsAtTheStart) {
  testing::TempDir dir;
  std::atomic<std::int64_t> now_us{0};
  SoundRecorder recorder;
  const auto started = recorder.start(std::make_unique<TimedSource>(now_us, 0, 1), dir.file("no/such/s.wav"), {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().rfind("Failed to create sound file " + dir.file("no/such/s.wav") + ": ", 0), 0u)
      << started.error();
}

}  // namespace
}  // namespace velmora::media
