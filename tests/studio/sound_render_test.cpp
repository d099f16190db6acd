// The sound of a render: a recording whose picture counts its frames and whose sound beeps at
// the start of every second goes through trims, cuts, speed ranges and the still cap; the
// beeps left in the output must start where their pictures do, and the sound track must be
// as long as the video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "media/input_source.hpp"
#include "media/media_inputs.hpp"
#include "media/media_test_support.hpp"
#include "media/sound_probe.hpp"
#include "studio/video_render.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using media::testing::decoded_sound;
using media::testing::probe_lengths;
using media::testing::TrackLengths;

constexpr int kRate = 48000;
constexpr double kFrame = 1.0 / 30;  // the output's frame period

// The index shown by every frame of a rendered video, read at the canvas centre.
std::vector<int> shown_indexes(const std::string& path) {
  std::vector<int> shown;
  auto source = media::open_input(path, 30);
  EXPECT_TRUE(source.has_value()) << source.error();
  if (!source.has_value()) return shown;
  base::RgbaFrame f;
  for (;;) {
    const auto read = source.value()->read_next(f);
    EXPECT_FALSE(read.failed()) << read.error();
    if (!read.has_frame()) break;
    shown.push_back(testing::index_of_colour(f, f.width / 2, f.height / 2, 14));
  }
  return shown;
}

// Where the beeps start, in seconds: the first millisecond loud enough after at least 100 ms
// of quiet.
std::vector<double> beep_onsets(const std::vector<std::int16_t>& samples) {
  std::vector<double> onsets;
  constexpr int kWindow = kRate / 1000;
  int quiet_ms = 100;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    int peak = 0;
    for (int i = 0; i < kWindow; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[at + i])));
    if (peak > 4000) {
      if (quiet_ms >= 100) onsets.push_back(static_cast<double>(at) / kRate);
      quiet_ms = 0;
    } else if (peak < 800) {
      ++quiet_ms;
    }
  }
  return onsets;
}

class SoundRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto made = testing::shared_inputs("sound_render", [](const std::string& d) {
      // 6 s at 10 fps, each frame its own index; a 1 kHz beep for the first 200 ms of every
      // second, as 16-bit PCM so that the input itself adds no codec delay.
      const std::string beeps =
          "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.2),0.5*sin(2*PI*1000*t),0)':s=48000:d=6\" ";
      const std::string video = "-f lavfi -i color=black:size=64x48:rate=10 ";
      const std::string tail = "-t 6 -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv444p -c:a pcm_s16le ";
      if (!testing::run_ffmpeg(video + beeps + "-filter_complex \"[0:v]" + testing::kIndexColourFilter +
                               "[v]\" -map [v] -map 1:a " + tail + d + "/counter.mkv"))
        return false;
      // The same, but the picture holds still from 2.5 s to 4.5 s (index 25), then goes on at 26.
      if (!testing::run_ffmpeg(video + beeps +
                               "-filter_complex \"[0:v]geq=r='16*mod(if(lt(N,25),N,if(lt(N,45),25,N-19)),16)':"
                               "g='64*floor(if(lt(N,25),N,if(lt(N,45),25,N-19))/16)':b='128'[v]\" -map [v] "
                               "-map 1:a " +
                               tail + d + "/held.mkv"))
        return false;
      // Pictures only.
      return testing::run_ffmpeg(video + "-vf \"" + std::string(testing::kIndexColourFilter) +
                                 "\" -t 2 -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv444p " + d + "/mute.mkv");
    });
    ASSERT_TRUE(made) << "cannot make the sound inputs";
    inputs_ = new std::string(*made);
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string* inputs_;
  std::string dir_;
};
std::string* SoundRender::inputs_ = nullptr;

using testing::timeline_edits;

TEST_F(SoundRender, BeepsStayWithTheirPicturesThroughEveryEdit) {
  struct Beep {
    double at;  // output seconds
    int index;  // the input frame shown when the beep's second starts
  };
  struct Case {
    const char* what;
    const char* input;
    const char* output;
    source::TimelineEdits edits;
    std::vector<Beep> beeps;
    double length;  // the video's, in seconds
  };
  source::TimelineEdits idle;
  idle.idle_limit_ms = 500;
  const Case cases[] = {
      {"no edits", "counter.mkv", "plain.mp4", {}, {{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}, 5.9 + kFrame},
      {"trim", "counter.mkv", "trim.webm", timeline_edits({}, {}, "1.5..4.5"), {{0.5, 20}, {1.5, 30}, {2.5, 40}}, 3.0},
      // The beep at 2 s lies inside the cut.
      {"cut", "counter.mkv", "cut.mp4", timeline_edits({"0.5..2.5"}), {{0, 0}, {1, 30}, {2, 40}, {3, 50}}, 3.9 + kFrame},
      // 1..2 s plays in half a second, without its beep.
      {"speed", "counter.mkv", "speed.webm", timeline_edits({}, {"1..2=2"}), {{0, 0}, {1.5, 20}, {2.5, 30}, {3.5, 40}, {4.5, 50}},
       5.4 + kFrame},
      {"slow and cut", "counter.mkv", "slow.mp4", timeline_edits({"4..5"}, {"..1=0.5"}), {{2, 10}, {3, 20}, {4, 30}, {5, 50}},
       5.9 + kFrame},
      // The still from 2.5 s is cut from 3 s to 4.5 s, taking the beeps at 3 and 4 s.
      {"still capped", "held.mkv", "held.mp4", idle, {{0, 0}, {1, 10}, {2, 20}, {3.5, 31}}, 4.4 + kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoRenderRequest request;
    request.input = *inputs_ + "/" + c.input;
    request.output = dir_ + "/" + c.output;
    request.fps = 30;
    request.aspect = RenderAspect::Square;
    request.edits = c.edits;
    const auto result = render_video(request);
    ASSERT_TRUE(result.has_value()) << result.error();

    const TrackLengths lengths = probe_lengths(request.output);
    ASSERT_EQ(lengths.audio_tracks, 1);
    ASSERT_TRUE(lengths.video && lengths.audio);
    // WebM moves both tracks by the Opus encoder's lead-in (6.5 ms), so that the sound's first
    // packet, which starts before time 0, needs no negative time.
    EXPECT_NEAR(*lengths.video, c.length, 0.01);
    EXPECT_NEAR(*lengths.audio, *lengths.video, 0.05);

    const std::vector<int> shown = shown_indexes(request.output);
    const std::vector<double> onsets = beep_onsets(decoded_sound(request.output));
    ASSERT_EQ(onsets.size(), c.beeps.size()) << "onsets at " << ::testing::PrintToString(onsets);
    for (std::size_t i = 0; i < c.beeps.size(); ++i) {
      SCOPED_TRACE("beep " + std::to_string(i));
      EXPECT_NEAR(onsets[i], c.beeps[i].at, kFrame);
      // The picture of the beep's second first shows within a frame of the beep.
      const auto first = std::find(shown.begin(), shown.end(), c.beeps[i].index);
      ASSERT_NE(first, shown.end());
      EXPECT_NEAR(static_cast<double>(first - shown.begin()) * kFrame, onsets[i], kFrame + 0.001);
    }
  }
}

TEST_F(SoundRender, OnlyVideoFilesOfInputsWithSoundGetATrack) {
  struct Case {
    const char* input;
    const char* output;
    bool sound;
  };
  const Case cases[] = {
      {"counter.mkv", "out.gif", false},
      {"mute.mkv", "mute.mp4", false},
      {"mute.mkv", "mute.webm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    VideoRenderRequest request;
    request.input = *inputs_ + "/" + c.input;
    request.output = dir_ + "/" + c.output;
    request.aspect = RenderAspect::Square;
    const auto result = render_video(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    const TrackLengths lengths = probe_lengths(request.output);
    EXPECT_EQ(lengths.audio_tracks, c.sound ? 1 : 0);
    EXPECT_TRUE(lengths.video.has_value() || std::string(c.output).find(".gif") != std::string::npos);
  }
  // A frames folder has no track to probe: its pictures are written, nothing else.
  VideoRenderRequest request;
  request.input = *inputs_ + "/counter.mkv";
  request.output = dir_ + "/frames/";
  request.aspect = RenderAspect::Square;
  request.edits = timeline_edits({}, {}, "..0.5");
  ASSERT_TRUE(render_video(request).has_value());
  for (const auto& entry : fs::directory_iterator(dir_ + "/frames"))
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
}

TEST_F(SoundRender, SoundFromAnotherFileFollowsTheInputsTimeline) {
  // The recording's pictures without sound, its sound from a file of its own (as `record
  // --audio` keeps them): the cut applies to both.
  const std::string wav = dir_ + "/sound.wav";
  ASSERT_TRUE(testing::run_ffmpeg("-i " + *inputs_ + "/counter.mkv -map 0:a -c:a pcm_s16le " + wav));
  VideoRenderRequest request;
  request.input = *inputs_ + "/mute.mkv";
  request.sound_input = wav;
  request.output = dir_ + "/joined.mp4";
  request.fps = 30;
  request.aspect = RenderAspect::Square;
  request.edits = timeline_edits({"0.5..1.5"});
  ASSERT_TRUE(render_video(request).has_value());
  // 2 s of pictures less the cut leave about 1 s: the beep at 0 s, the one at 1 s being cut.
  const TrackLengths lengths = probe_lengths(request.output);
  ASSERT_TRUE(lengths.video && lengths.audio);
  EXPECT_NEAR(*lengths.audio, *lengths.video, 0.05);
  const std::vector<double> onsets = beep_onsets(decoded_sound(request.output));
  ASSERT_EQ(onsets.size(), 1u);
  EXPECT_NEAR(onsets[0], 0.0, kFrame);
}

}  // namespace
}  // namespace velmora::studio
