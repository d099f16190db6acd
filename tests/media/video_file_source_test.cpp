#include "media/video_file_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "source/retimed_source.hpp"
#include "media/hostile_inputs.hpp"
#include "media/input_source.hpp"
#include "media/media_inputs.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using source::FrameRead;
using base::RgbaFrame;
using testing::frame_index;
using testing::kIndexColourFilter;
using testing::run_ffmpeg;

struct Decoded {
  std::vector<std::uint64_t> times;
  std::vector<int> indices;
  std::string error;  // set when the reading ended in a failure
};

Decoded read_all(source::FrameSource& source, int tolerance) {
  Decoded d;
  RgbaFrame frame;
  for (;;) {
    const FrameRead r = source.read_next(frame);
    if (r.at_end()) break;
    if (r.failed()) {
      d.error = r.error();
      break;
    }
    EXPECT_EQ(frame.width, source.frame_size().width);
    EXPECT_EQ(frame.height, source.frame_size().height);
    EXPECT_EQ(frame.pixels.size(), std::size_t{frame.width} * frame.height * 4);
    d.times.push_back(r.timestamp_ms());
    d.indices.push_back(frame_index(frame, tolerance));
  }
  return d;
}

std::unique_ptr<VideoFileSource> open_video(const std::string& path) {
  auto opened = VideoFileSource::open(path);
  EXPECT_TRUE(opened.has_value()) << path << ": " << opened.error();
  return opened.has_value() ? std::move(opened.value()) : nullptr;
}

// How each input file is made (ffmpeg arguments before the output path).
std::map<std::string, std::string> recipes(const std::string& dir) {
  const std::string index = std::string("-vf \"") + kIndexColourFilter;
  const std::string two_s = "-f lavfi -i color=c=black:s=320x240:r=30:d=2 ";
  const std::string one_s = "-f lavfi -i color=c=black:s=320x240:r=30:d=1 ";
  const std::string odd_index = std::string("-vf \"scale=321:241,") + kIndexColourFilter;
  return {
      {"h264.mp4", two_s + index + "\" -c:v libx264 -pix_fmt yuv420p"},
      {"vp9.webm", two_s + index + "\" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -crf 20 -b:v 0"},
      {"h264-444.mkv", two_s + index + "\" -c:v libx264 -pix_fmt yuv444p"},
      {"prores-10bit.mov", two_s + index + "\" -c:v prores_ks -pix_fmt yuv422p10le"},
      {"rgb24-odd.nut", one_s + odd_index + "\" -c:v rawvideo -pix_fmt rgb24"},
      {"bgra-odd.mkv", one_s + odd_index + "\" -c:v ffv1 -pix_fmt bgra"},
      {"yuv420-odd.mkv", one_s + odd_index + "\" -c:v ffv1 -pix_fmt yuv420p"},
      {"palette.gif", "-f lavfi -i color=c=black:s=320x240:r=10:d=1.5 " + index +
                          ",split[a][b];[a]palettegen[p];[b][p]paletteuse\""},
      // Ten frames 100 ms apart, then fifty at 30 per second, in units of the 1/30 s time
      // base: integers, so that no time comes out one tick off.
      {"vfr.mp4", two_s + index + ",setpts='if(lt(N,10),3*N,N+20)'\" -fps_mode passthrough "
                                  "-c:v libx264 -pix_fmt yuv420p"},
      // Frame 5 one tick of 1/15360 s after frame 4: the same millisecond.
      {"repeat.mp4", "-f lavfi -i color=c=black:s=320x240:r=30:d=0.5 " + index +
                         ",settb=1/3000,setpts='N*100-eq(N,5)*99'\" -fps_mode passthrough -c:v libx264 -bf 0"},
      {"faststart.mp4", two_s + index + "\" -c:v libx264 -pix_fmt yuv420p -movflags +faststart"},
      {"sine.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac"},
      // A video track without a single frame.
      {"empty.mkv", one_s + "-frames:v 0 -c:v ffv1"},
      // Cut from h264.mp4 at 0.5 s without re-encoding: an edit list starts the video at
      // frame 15, while the file still holds the frames from the key frame at 0 on.
      {"trimmed.mp4", "-ss 0.5 -i " + dir + "/h264.mp4 -c copy"},
  };
}

// Input files are made when a test first asks for them and kept for the suite's other tests.
class VideoFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_temp_dir());
    made_ = new std::map<std::string, bool>;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete made_;
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  // The made file's path; fails the test when ffmpeg could not make it.
  static std::string input(const std::string& name) {
    if (!made_->count(name)) {
      if (name == "trimmed.mp4") input("h264.mp4");
      const auto all = recipes(*dir_);
      const auto recipe = all.find(name);
      (*made_)[name] = recipe != all.end() && run_ffmpeg(recipe->second + " " + path(name));
    }
    EXPECT_TRUE((*made_)[name]) << "ffmpeg could not make " << name;
    return path(name);
  }

  static std::string* dir_;
  static std::map<std::string, bool>* made_;
};
std::string* VideoFiles::dir_ = nullptr;
std::map<std::string, bool>* VideoFiles::made_ = nullptr;

TEST_F(VideoFiles, DecodesEveryFormatWithItsFramesTimesAndColours) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::uint32_t fps;
    std::size_t frames;
    bool count_known;  // the container states the frame count
    int tolerance;     // per channel, for lossy codecs
  };
  const Case cases[] = {
      {"h264.mp4", 320, 240, 30, 60, true, 6},
      {"vp9.webm", 320, 240, 30, 60, false, 8},
      {"h264-444.mkv", 320, 240, 30, 60, false, 6},
      {"prores-10bit.mov", 320, 240, 30, 60, true, 4},
      {"rgb24-odd.nut", 321, 241, 30, 30, false, 0},
      {"bgra-odd.mkv", 321, 241, 30, 30, false, 0},
      {"yuv420-odd.mkv", 321, 241, 30, 30, false, 3},
      {"palette.gif", 320, 240, 10, 15, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = open_video(input(c.name));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->frame_size().width, c.width);
    EXPECT_EQ(source->frame_size().height, c.height);
    ASSERT_TRUE(source->frame_rate().has_value());
    EXPECT_EQ(*source->frame_rate(), c.fps);
    if (c.count_known) {
      ASSERT_TRUE(source->frame_count().has_value());
      EXPECT_EQ(*source->frame_count(), c.frames);
    }
    const Decoded d = read_all(*source, c.tolerance);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.times.size(), c.frames);
    for (std::size_t k = 0; k < c.frames; ++k) {
      // Millisecond time bases round where exact ones truncate: one millisecond either way.
      const std::uint64_t exact = k * 1000 / c.fps;
      EXPECT_LE(d.times[k], exact + 1) << "frame " << k;
      EXPECT_GE(d.times[k] + 1, exact) << "frame " << k;
      EXPECT_EQ(d.indices[k], static_cast<int>(k)) << "frame " << k;
    }
    // Past the end the source stays at its end.
    RgbaFrame frame;
    EXPECT_TRUE(source->read_next(frame).at_end());
  }
}

// Frame n of vfr.mp4, in milliseconds: its time base is 1/30 s, so the times are exact.
std::uint64_t vfr_time(std::size_t n) { return n < 10 ? n * 100 : 1000 + (n - 10) * 1000 / 30; }

TEST_F(VideoFiles, VariableRateFileKeepsItsOwnTimes) {
  auto source = open_video(input("vfr.mp4"));
  ASSERT_NE(source, nullptr);
  const Decoded d = read_all(*source, 6);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.times.size(), 60u);
  for (std::size_t n = 0; n < 60; ++n) {
    EXPECT_EQ(d.times[n], vfr_time(n)) << "frame " << n;
    EXPECT_EQ(d.indices[n], static_cast<int>(n)) << "frame " << n;
  }
}

TEST_F(VideoFiles, EditedMp4StartsAtItsEditAndIsNotTakenForACutFile) {
  auto source = open_video(input("trimmed.mp4"));
  ASSERT_NE(source, nullptr);
  const Decoded d = read_all(*source, 6);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.times.size(), 45u);
  for (std::size_t k = 0; k < 45; ++k) {
    EXPECT_EQ(d.times[k], k * 1000 / 30) << "frame " << k;
    EXPECT_EQ(d.indices[k], static_cast<int>(k + 15)) << "frame " << k;
  }
}

TEST_F(VideoFiles, TimeThatRepeatsMovesOnlyThatFrame) {
  auto source = open_video(input("repeat.mp4"));
  ASSERT_NE(source, nullptr);
  const Decoded d = read_all(*source, 6);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.times.size(), 15u);
  for (std::size_t n = 0; n < 15; ++n) {
    EXPECT_EQ(d.times[n], n == 5 ? 134 : n * 1000 / 30) << "frame " << n;
    EXPECT_EQ(d.indices[n], static_cast<int>(n)) << "frame " << n;
  }
}

TEST_F(VideoFiles, RetimingPicksTheFrameOnScreenAtEachOutputTime) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::size_t outputs;
    std::function<int(std::uint64_t)> shown;  // input index on screen at output time t ms
  };
  // On screen at t in vfr.mp4: the last frame whose time is at most t.
  const auto vfr_shown = [](std::uint64_t t) {
    int n = 0;
    while (n + 1 < 60 && vfr_time(n + 1) <= t + source::kRetimeSlackMs) ++n;
    return n;
  };
  const auto every_30fps = [](std::uint64_t t) { return static_cast<int>((t + 1) * 30 / 1000); };
  const Case cases[] = {
      {"h264.mp4", 30, 60, every_30fps},
      {"h264.mp4", 15, 30, every_30fps},
      {"h264.mp4", 60, 119, every_30fps},
      {"vp9.webm", 30, 60, every_30fps},
      {"vp9.webm", 60, 119, every_30fps},
      // Its last frame is at 1000 + 49 * 1000 / 30 = 2633 ms.
      {"vfr.mp4", 30, 80, vfr_shown},
      {"vfr.mp4", 15, 40, vfr_shown},
      {"vfr.mp4", 60, 159, vfr_shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.fps));
    auto video = open_video(input(c.name));
    ASSERT_NE(video, nullptr);
    source::RetimedSource retimed(std::move(video), c.fps);
    EXPECT_EQ(retimed.frame_rate(), c.fps);
    const Decoded d = read_all(retimed, 8);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.times.size(), c.outputs);
    for (std::size_t k = 0; k < c.outputs; ++k) {
      const std::uint64_t t = k * 1000 / c.fps;
      EXPECT_EQ(d.times[k], t);
      EXPECT_EQ(d.indices[k], c.shown(t)) << "output " << k << " at " << t << " ms";
    }
  }
}

TEST_F(VideoFiles, UnreadableInputsFailWithTheReason) {
  std::ofstream(path("text.mp4")) << "this is not a video\n";
  // A file cut in the middle: without the index at its end the container cannot be opened.
  const std::string whole = testing::read_file(input("h264.mp4"));
  std::ofstream(path("cut.mp4"), std::ios::binary).write(whole.data(), static_cast<std::streamsize>(whole.size() / 2));
  struct Case {
    std::string path;
    std::string error;
  };
  // FFmpeg's own words for its generic codes ("Invalid data found when processing input") tell
  // the user nothing they can act on.
  const Case cases[] = {
      {path("missing.mp4"), "No such file or directory"},
      {path("text.mp4"), "the file is damaged or is not a supported video"},
      {input("sine.m4a"), "no video stream"},
      {path("cut.mp4"), "the file is damaged or is not a supported video"},
      {input("empty.mkv"), "the file contains no video frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_input(c.path, 30);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST_F(VideoFiles, DamagedFileFailsInsteadOfEndingEarly) {
  // Each file keeps its index in front, so its first part still decodes; the lost or
  // garbled rest must come out as a failure, not as a shorter video.
  struct Case {
    const char* name;
    bool garble;  // overwrite 4 KiB in the middle instead of cutting the file there
  };
  const Case cases[] = {
      {"faststart.mp4", false},
      {"faststart.mp4", true},
      {"h264-444.mkv", false},
      {"h264-444.mkv", true},
      {"vp9.webm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.garble ? " garbled" : " cut"));
    std::string data = testing::read_file(input(c.name));
    const std::size_t middle = data.size() / 2;
    if (c.garble) {
      for (std::size_t i = middle; i < middle + 4096 && i < data.size(); ++i)
        data[i] = static_cast<char>((i * 37) & 255);
    } else {
      data.resize(middle);
    }
    const std::string damaged = path(std::string("damaged-") + c.name);
    std::ofstream(damaged, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    auto source = open_video(damaged);
    ASSERT_NE(source, nullptr);
    const Decoded d = read_all(*source, 6);
    EXPECT_NE(d.error, "");
    EXPECT_GT(d.times.size(), 5u);
    EXPECT_LT(d.times.size(), 60u);
    // The failure stays.
    RgbaFrame frame;
    EXPECT_TRUE(source->read_next(frame).failed());
  }
}

TEST_F(VideoFiles, OpenInputChoosesTheSourceByPathKind) {
  auto video = open_input(input("h264.mp4"), 7);
  ASSERT_TRUE(video.has_value()) << video.error();
  EXPECT_NE(dynamic_cast<VideoFileSource*>(video.value().get()), nullptr);
  EXPECT_EQ(video.value()->frame_rate(), 30u);
}

// ---- bounds on hostile files ----------------------------------------------------------------

TEST_F(VideoFiles, TimelineThatLeavesItsBoundsIsRefusedWhereItLeaves) {
  struct Case {
    const char* name;
    std::string open_error;  // the open fails with this, or
    std::string read_error;  // the reading fails with this after `frames` frames
    std::size_t frames;
  };
  const Case cases[] = {
      {"jump.mp4", "",
       "the timestamps jump forward by 1:00:00.067 between frame 15 (at 0:00:00.933) and frame 16, "
       "more than 10 minutes between two frames",
       15},
      {"late.ts", "",
       "the timestamps jump forward by 23:00:00.067 between frame 15 (at 0:00:00.933) and frame 16, "
       "more than 10 minutes between two frames",
       15},
      {"stated.mp4", "", "frame 16 is at 0:05:01.000, past the 0:00:02.000 the file states as its length", 15},
      {"slow.avi", "the video states a frame rate of 4/1084926635 per second, less than one frame an hour", "", 0},
      // Within every bound: a five-minute pause the header accounts for.
      {"gap5.mp4", "", "", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::make_hostile_input(*dir_, c.name));
    auto opened = VideoFileSource::open(path(c.name));
    if (!c.open_error.empty()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.open_error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const Decoded d = read_all(*opened.value(), 255);
    EXPECT_EQ(d.error, c.read_error);
    EXPECT_EQ(d.times.size(), c.frames);
  }
  // The same bounds hold through the resampler a render reads with: it stops at the jump
  // rather than filling an hour with copies of frame 15.
  source::RetimedSource retimed(open_video(path("jump.mp4")), 15);
  const Decoded d = read_all(retimed, 255);
  EXPECT_NE(d.error.find("jump forward by 1:00:00.067"), std::string::npos) << d.error;
  EXPECT_LE(d.times.size(), 15u);
}

TEST_F(VideoFiles, AnAbsurdlyHighStatedRateLeavesTheTimingToTheTimestamps) {
  ASSERT_TRUE(testing::make_hostile_input(*dir_, "fast.avi"));
  auto source = open_video(path("fast.avi"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->frame_rate(), std::nullopt);
  const Decoded d = read_all(*source, 255);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.times.size(), 30u);
  // All 30 timestamps fall within a microsecond: each frame a millisecond after the last.
  for (std::size_t k = 0; k < d.times.size(); ++k) EXPECT_EQ(d.times[k], k);
}

TEST_F(VideoFiles, StatedLengthIsTheContainersOwnNotAGuess) {
  ASSERT_TRUE(testing::make_hostile_input(*dir_, "late.ts"));
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {input("h264.mp4"), 2000},
      {input("vp9.webm"), 2000},
      {input("h264-444.mkv"), 2000},
      {input("trimmed.mp4"), 1500},
      // MPEG-TS states none; FFmpeg's estimate from its timestamps is no statement.
      {path("late.ts"), std::nullopt},
  };
  for (const auto& [file, length] : cases) {
    SCOPED_TRACE(file);
    auto source = open_video(file);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->duration_ms(), length);
  }
}

TEST_F(VideoFiles, FileEndingBeforeItsStatedLengthCanBeReadAsItIs) {
  ASSERT_TRUE(testing::make_hostile_input(*dir_, "wrong-length.mkv"));
  const std::string whole = testing::read_file(input("faststart.mp4"));
  std::ofstream(path("half.mp4"), std::ios::binary).write(whole.data(), static_cast<std::streamsize>(whole.size() / 2));
  const std::string what_to_do = " (to render the frames it holds, add --allow-truncated)";
  struct Case {
    std::string file;
    std::string error_start;  // without allow_truncated
    std::size_t min_frames, max_frames;  // with it
  };
  const Case cases[] = {
      {path("wrong-length.mkv"),
       "the file ends at 1933 ms of its 36000000 ms: it was cut short, or it states a wrong length" + what_to_do, 30,
       30},
      {path("half.mp4"), "the file ends inside frame ", 6, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Decoded strict = read_all(*open_video(c.file), 6);
    EXPECT_EQ(strict.error.rfind(c.error_start, 0), 0u) << strict.error;
    EXPECT_NE(strict.error.find(what_to_do), std::string::npos) << strict.error;
    VideoOpenOptions options;
    options.allow_truncated = true;
    auto opened = VideoFileSource::open(c.file, options);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const Decoded lenient = read_all(*opened.value(), 6);
    EXPECT_EQ(lenient.error, "");
    EXPECT_GE(lenient.times.size(), c.min_frames);
    EXPECT_LE(lenient.times.size(), c.max_frames);
    // The same frames as before the failure, now without it.
    EXPECT_EQ(lenient.times, strict.times);
    EXPECT_EQ(lenient.indices, strict.indices);
  }
}

TEST_F(VideoFiles, OnlyTheNamedFileIsRead) {
  // An HLS playlist under a video's name, with its segment beside it.
  fs::create_directories(path("hls"));
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i color=c=black:s=64x48:r=15:d=1 -c:v libx264 -f hls -hls_list_size 0 " +
                         path("hls/list.m3u8")));
  fs::copy_file(path("hls/list.m3u8"), path("hls/playlist.mkv"));
  // A concatenation list naming a video beside it, under a video's name.
  input("h264.mp4");
  std::ofstream(path("list.mp4")) << "ffconcat version 1.0\nfile 'h264.mp4'\n";
  const std::string refused = "; only a plain video file is read";
  const std::pair<std::string, std::string> cases[] = {
      {path("hls/playlist.mkv"),
       "the file is a playlist or a list of other files or streams (FFmpeg's hls format)" + refused},
      {path("list.mp4"), "the file is a playlist or a list of other files or streams (FFmpeg's concat format)" + refused},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    auto opened = open_input(file, 30);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), error);
  }
  // A picture whose name is an image-sequence pattern: only that picture, not shot1.png ...
  ASSERT_TRUE(run_ffmpeg(std::string("-f lavfi -i color=c=black:s=64x48:r=15:d=1 -vf \"") + kIndexColourFilter +
                         "\" -frames:v 3 " + path("shot%d.png")));
  fs::copy_file(path("shot3.png"), path("shot%d.png"));
  auto picture = open_video(path("shot%d.png"));
  ASSERT_NE(picture, nullptr);
  const Decoded d = read_all(*picture, 0);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.indices, std::vector<int>{2});
}

// A FIFO at `path` that a thread writes `data` into once a reader has it open (and holds open
// for `hold` afterwards); nothing is written when `data` is empty and `hold` is zero.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string data, std::chrono::milliseconds hold) {
    ::unlink(path.c_str());
    made_ = ::mkfifo(path.c_str(), 0600) == 0;
    thread_ = std::thread([this, path, data = std::move(data), hold] {
      if (data.empty() && hold.count() == 0) return;
      // A reader that stops early fails the write (EPIPE) instead of ending the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      int fd = -1;
      // Non-blocking open fails with ENXIO until a reader is there; give up with the test.
      while (!stop_ && (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      for (std::size_t at = 0; at < data.size() && !stop_;) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      const auto until = std::chrono::steady_clock::now() + hold;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
    });
  }
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }
  bool made() const { return made_; }

 private:
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VideoFiles, AFifoIsReadAndItsWaitsGiveWayToCancel) {
  const std::string mkv = testing::read_file(input("h264-444.mkv"));
  {
    // Process substitution, `render <(cat rec.mkv)`: read as a stream, without seeking.
    FifoWriter writer(path("fed.mkv"), mkv, std::chrono::milliseconds(0));
    ASSERT_TRUE(writer.made());
    auto source = open_video(path("fed.mkv"));
    ASSERT_NE(source, nullptr);
    const Decoded d = read_all(*source, 6);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.times.size(), 60u);
  }
  struct Case {
    const char* what;
    std::string data;  // written before the writer waits, holding the FIFO open
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {
      {"no writer ever", "", std::chrono::milliseconds(0)},
      {"a writer that stops inside the header", mkv.substr(0, 300), std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FifoWriter writer(path("stuck.mkv"), c.data, c.hold);
    ASSERT_TRUE(writer.made());
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    VideoOpenOptions options;
    options.cancel = &cancel;
    auto opened = VideoFileSource::open(path("stuck.mkv"), options);
    canceller.join();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "cancelled");
  }
}

}  // namespace
}  // namespace velmora::media
