// TimelineAudio lays a source's samples out on a timeline: which source sample every output
// sample holds, read through a source whose samples count themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/audio_track.hpp"

namespace velmora::media {
namespace {

// Sample i is i + 1 on the left and -(i + 1) on the right, so 0 means silence; `length`
// samples, then the end, or an error after `fail_after`.
class CountingSource final : public PcmSource {
 public:
  explicit CountingSource(std::size_t length, std::size_t fail_after = SIZE_MAX)
      : length_(length), fail_after_(fail_after) {}
  base::Outcome<std::size_t> read(std::size_t count, std::vector<float>& out) override {
    if (next_ >= fail_after_) return base::unexpected(std::string("damaged packet"));
    const std::size_t n = std::min(count, length_ - next_);
    for (std::size_t i = 0; i < n; ++i, ++next_) {
      out.push_back(static_cast<float>(next_ + 1));
      out.push_back(-static_cast<float>(next_ + 1));
    }
    return n;
  }

 private:
  std::size_t length_;
  std::size_t fail_after_;
  std::size_t next_ = 0;
};

source::Timeline timeline_of(const source::TimelineEdits& edits) {
  auto t = source::Timeline::resolve(edits, 2000);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t.value();
}

// The source sample (from 0) each output sample holds, -1 for silence; read in uneven chunks
// so that every read must carry on where the one before stopped.
std::vector<long> laid_out(const source::Timeline& timeline, std::size_t source_samples, std::size_t total) {
  TimelineAudio audio(std::make_unique<CountingSource>(source_samples), timeline);
  std::vector<float> out;
  const std::size_t chunks[] = {1000, 7, 4096, 333};
  for (std::size_t done = 0, i = 0; done < total; ++i) {
    const std::size_t n = std::min(chunks[i % 4], total - done);
    EXPECT_TRUE(audio.read(n, out).has_value());
    done += n;
  }
  EXPECT_EQ(out.size(), total * kAudioChannels);
  std::vector<long> held;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    EXPECT_EQ(out[i], -out[i + 1]) << "channels apart at " << i / 2;
    held.push_back(static_cast<long>(out[i]) - 1);
  }
  return held;
}

// -1 (silence) `n` times, or the source samples from..from + n - 1.
std::vector<long> silence(std::size_t n) { return std::vector<long>(n, -1); }
std::vector<long> samples(long from, std::size_t n) {
  std::vector<long> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<long>(i);
  return v;
}
std::vector<long> operator+(std::vector<long> a, const std::vector<long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TimelineAudio, EveryOutputSampleHoldsTheSourceSampleOfItsTime) {
  constexpr std::size_t kSecond = kAudioRate;
  constexpr std::size_t kQuarter = kSecond / 4;
  auto edits = [](const char* trim, std::vector<const char*> cuts, std::vector<const char*> speeds) {
    source::TimelineEdits e;
    if (trim) e.trim = source::parse_range_text(trim).value();
    for (const char* c : cuts) e.cuts.push_back(source::parse_range_text(c).value());
    for (const char* s : speeds) e.speeds.push_back(source::parse_speed_text(s).value());
    return e;
  };
  struct Case {
    const char* what;
    source::Timeline timeline;
    std::vector<long> expected;
  };
  const Case cases[] = {
      // The source ends after 1 s: silence after it, as long as it is asked for.
      {"as recorded", source::Timeline(), samples(0, kSecond) + silence(kQuarter)},
      {"trimmed", timeline_of(edits("0.5..0.75", {}, {})), samples(2 * kQuarter, kQuarter) + silence(kQuarter)},
      {"cut", timeline_of(edits(nullptr, {"0.25..0.5"}, {})),
       samples(0, kQuarter) + samples(2 * kQuarter, 2 * kQuarter) + silence(kQuarter)},
      // Sped up and slowed down parts are silent for their output length.
      {"faster", timeline_of(edits(nullptr, {}, {"0.25..0.5=2"})),
       samples(0, kQuarter) + silence(kQuarter / 2) + samples(2 * kQuarter, 2 * kQuarter) + silence(kQuarter / 2)},
      {"slower and cut", timeline_of(edits(nullptr, {"0.75..1"}, {"..0.25=0.5"})),
       silence(2 * kQuarter) + samples(kQuarter, 2 * kQuarter) + silence(2 * kQuarter)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<long> held = laid_out(c.timeline, kSecond, c.expected.size());
    ASSERT_EQ(held.size(), c.expected.size());
    // The first sample that differs, rather than a page of numbers.
    std::size_t at = 0;
    while (at < held.size() && held[at] == c.expected[at]) ++at;
    EXPECT_EQ(at, held.size()) << "sample " << at << " holds " << held[at] << ", expected " << c.expected[at];
  }
}

TEST(TimelineAudio, ASourceFailurePassesOn) {
  TimelineAudio audio(std::make_unique<CountingSource>(kAudioRate, 100), source::Timeline());
  std::vector<float> out;
  EXPECT_TRUE(audio.read(100, out).has_value());
  const auto failed = audio.read(100, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "damaged packet");
}

}  // namespace
}  // namespace velmora::media
