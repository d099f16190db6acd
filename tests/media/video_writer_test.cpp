#include "media/video_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "media/media_test_support.hpp"
#include "platform/output_file.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::moving_squares;
using testing::noisy_squares;
using testing::run_in_child;
using testing::run_tool;
using testing::squares_at;

std::map<std::string, std::string> probe(const std::string& path) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate,color_space:"
                           "format=duration",
                           "-of", "default=noprint_wrappers=1", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The four-character types of the file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const std::string& path) {
  const std::string data = velmora::testing::read_file(path);
  std::vector<std::string> types;
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
    std::uint64_t size = byte(pos) << 24 | byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
    types.push_back(data.substr(pos + 4, 4));
    if (size == 1) {
      if (pos + 16 > data.size()) break;
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | byte(pos + 8 + i);
    } else if (size == 0) {
      size = data.size() - pos;
    }
    if (size < 8) break;
    pos += size;
  }
  return types;
}

// Decodes every frame to RGBA with BT.709 limited-range input, as the file's tags say.
std::vector<base::RgbaFrame> decode(const std::string& path, std::uint32_t width, std::uint32_t height,
                                    const std::string& scratch) {
  const auto r = run_tool({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", path, "-vf",
                           "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgba", "-f", "rawvideo",
                           "-pix_fmt", "rgba", "-fps_mode", "passthrough", scratch});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(scratch, std::ios::binary);
  std::vector<base::RgbaFrame> frames;
  for (;;) {
    base::RgbaFrame f(width, height);
    if (!in.read(reinterpret_cast<char*>(f.pixels.data()), static_cast<std::streamsize>(f.pixels.size()))) break;
    frames.push_back(std::move(f));
  }
  fs::remove(scratch);
  return frames;
}

double psnr(const base::RgbaFrame& a, const base::RgbaFrame& b) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.pixels[i + c]) - double(b.pixels[i + c]);
      sum += d * d;
      ++count;
    }
  const double mse = sum / double(count);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::uint64_t file_size(const fs::path& p) { return static_cast<std::uint64_t>(fs::file_size(p)); }

class VideoWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmora::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  std::string dir_;
};

struct EncodeCase {
  VideoFormat format;
  const char* extension;
  const char* codec;
  std::uint32_t width, height, fps, frames;
  bool own_thread = false;  // encoded on the writer's own thread
};

TEST_F(VideoWriterTest, EncodesCanvasesThatDecodeBackAtTheirRateAndColours) {
  const EncodeCase cases[] = {
      {VideoFormat::Mp4, "mp4", "h264", 1280, 720, 15, 30},
      {VideoFormat::Mp4, "mp4", "h264", 720, 1280, 30, 45},
      {VideoFormat::WebM, "webm", "vp9", 720, 720, 15, 30},
      {VideoFormat::WebM, "webm", "vp9", 1280, 720, 30, 60},
      {VideoFormat::Mp4, "mp4", "h264", 1280, 720, 30, 45, true},
      {VideoFormat::WebM, "webm", "vp9", 1280, 720, 30, 60, true},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.extension) + " " + std::to_string(c.width) + "x" +
                              std::to_string(c.height) + " at " + std::to_string(c.fps) +
                              (c.own_thread ? " on its own thread" : "");
    SCOPED_TRACE(label);
    const std::string out = path("clip." + std::string(c.extension));
    std::vector<base::RgbaFrame> canvases;
    for (std::uint32_t i = 0; i < c.frames; ++i) canvases.push_back(moving_squares(c.width, c.height, i));

    VideoWriter writer(c.format);
    if (c.own_thread) writer.encode_on_own_thread();
    ASSERT_TRUE(writer.open(out, {c.width, c.height, c.fps}).has_value());
    for (const auto& canvas : canvases) ASSERT_TRUE(writer.add_frame(canvas).has_value());
    EXPECT_EQ(writer.frames_added(), c.frames);
    const auto bytes = writer.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes.value(), file_size(out));
    EXPECT_EQ(folder_names(dir_), std::set<std::string>{fs::path(out).filename().string()});

    auto info = probe(out);
    EXPECT_EQ(info["codec_name"], c.codec);
    EXPECT_EQ(info["pix_fmt"], "yuv420p");
    EXPECT_EQ(info["color_space"], "bt709");
    EXPECT_EQ(info["width"], std::to_string(c.width));
    EXPECT_EQ(info["height"], std::to_string(c.height));
    EXPECT_EQ(info["nb_read_frames"], std::to_string(c.frames));
    EXPECT_EQ(info["r_frame_rate"], std::to_string(c.fps) + "/1");
    EXPECT_NEAR(std::stod(info["duration"]), double(c.frames) / c.fps, 0.5 / c.fps);

    if (c.format == VideoFormat::Mp4) {
      const auto boxes = top_level_boxes(out);
      const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
      const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
      ASSERT_NE(moov, boxes.end());
      ASSERT_NE(mdat, boxes.end());
      EXPECT_LT(moov, mdat) << "the index must come before the data so the file plays while loading";
    }

    const auto decoded = decode(out, c.width, c.height, path("decoded.rgba"));
    ASSERT_EQ(decoded.size(), canvases.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // The colours themselves, where PSNR hardly notices a wrong matrix: the middle of the
      // last-drawn (uncovered) square.
      const auto blue = squares_at(c.width, c.height, static_cast<std::uint32_t>(i)).back();
      const std::uint8_t* px = decoded[i].at(blue.left + blue.side / 2, blue.top + blue.side / 2);
      EXPECT_NEAR(px[0], blue.r, 4) << "frame " << i;
      EXPECT_NEAR(px[1], blue.g, 4) << "frame " << i;
      EXPECT_NEAR(px[2], blue.b, 4) << "frame " << i;
      const double own = psnr(decoded[i], canvases[i]);
      EXPECT_GT(own, 30.0) << "frame " << i;
      // In order and moving: each decoded frame is clearly closer to its own canvas than to
      // its neighbours.
      if (i > 0) {
        EXPECT_GT(own, psnr(decoded[i], canvases[i - 1]) + 3.0) << "frame " << i;
      }
      if (i + 1 < decoded.size()) {
        EXPECT_GT(own, psnr(decoded[i], canvases[i + 1]) + 3.0) << "frame " << i;
      }
    }
    fs::remove(out);
  }
}

TEST_F(VideoWriterTest, RefusesShapesItCannotEncodeAndCreatesNothing) {
  struct Case {
    StreamShape shape;
    const char* reason;
  } cases[] = {
      {{1281, 720, 30}, "must be even"},
      {{1280, 719, 30}, "must be even"},
      {{0, 720, 30}, "not between"},
      {{1280, 720, 0}, "frame rate 0"},
      {{1280, 720, 61}, "frame rate 61"},
  };
  for (const auto& c : cases) {
    VideoWriter writer(VideoFormat::Mp4);
    const auto s = writer.open(path("x.mp4"), c.shape);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find("Failed to create output file " + path("x.mp4") + ": "), std::string::npos);
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << s.error();
  }
  EXPECT_TRUE(folder_names(dir_).empty());
}

TEST_F(VideoWriterTest, ReportsFoldersItCannotWriteInto) {
  const std::string locked = path("locked");
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  for (auto format : {VideoFormat::Mp4, VideoFormat::WebM}) {
    // As root a folder's mode does not stop anyone, so the attempt runs as an ordinary user.
    const auto r = run_in_child({std::nullopt, true}, [&] {
      VideoWriter writer(format);
      return writer.open(locked + "/clip.mp4", {1280, 720, 30}).error();
    });
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.text, "Failed to create output file " + locked + "/clip.mp4: Permission denied");
    EXPECT_TRUE(folder_names(locked).empty());
  }

  VideoWriter writer(VideoFormat::WebM);
  const auto missing = writer.open(path("no/such/folder/clip.webm"), {1280, 720, 30});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Failed to create output file " + path("no/such/folder/clip.webm") + ": No such file or directory");
  EXPECT_EQ(folder_names(dir_), std::set<std::string>{"locked"});
}

// A pipe cannot be rewound: WebM is streamed into it, MP4 (whose index is written last and
// moved to the front) is refused.
TEST_F(VideoWriterTest, StreamsWebMIntoAPipeAndRefusesMp4) {
  const std::string fifo = path("pipe.webm");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (auto format : {VideoFormat::WebM, VideoFormat::Mp4}) {
    std::string received;
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      received = all.str();
    });
    VideoWriter writer(format);
    // The writer does not wait for a reader: it is tried until the reader's open is there.
    auto opened = writer.open(fifo, {720, 720, 15});
    for (int attempt = 0; attempt < 500 && opened.error().find("nothing is reading from it") != std::string::npos;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      opened = writer.open(fifo, {720, 720, 15});
    }
    if (format == VideoFormat::Mp4) {
      EXPECT_EQ(opened.error(), "Failed to create output file " + fifo + ": an MP4 file cannot be written to a pipe or device");
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(writer.add_frame(moving_squares(720, 720, i)).has_value());
      const auto bytes = writer.finish();
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
    }
    writer.abort();
    reader.join();
    if (format == VideoFormat::WebM) {
      const std::string copy = path("received.webm");
      std::ofstream(copy, std::ios::binary) << received;
      auto info = probe(copy);
      EXPECT_EQ(info["codec_name"], "vp9");
      EXPECT_EQ(info["nb_read_frames"], "30");
      fs::remove(copy);
    }
  }
  EXPECT_EQ(folder_names(dir_), std::set<std::string>{"pipe.webm"});
}

// An existing OUTPUT stays byte for byte as it was whenever the new file is not finished.
class UnfinishedVideoTest : public VideoWriterTest {
 protected:
  void SetUp() override {
    VideoWriterTest::SetUp();
    out_ = path("keep.mp4");
    std::ofstream(out_, std::ios::binary) << old_;
  }
  void expect_untouched() {
    const std::string now = velmora::testing::read_file(out_);
    EXPECT_TRUE(now == old_) << "the old file was replaced by " << now.size() << " bytes";
    EXPECT_EQ(folder_names(dir_), std::set<std::string>{"keep.mp4"}) << "a temporary file was left behind";
  }
  std::string out_;
  const std::string old_ = "the previous render";
};

TEST_F(UnfinishedVideoTest, AbortAndDestructionLeaveTheOldFile) {
  // The temporary file has no name where the kernel can make one so, and a hidden one elsewhere.
  struct Reset {
    ~Reset() { platform::force_named_temporary(false); }
  } reset;
  struct Case {
    bool named;
    VideoFormat format;
    bool own_thread;
  } cases[] = {{false, VideoFormat::Mp4, false}, {false, VideoFormat::WebM, false}, {true, VideoFormat::Mp4, false},
               {true, VideoFormat::WebM, false}, {false, VideoFormat::Mp4, true},  {true, VideoFormat::WebM, true}};
  for (const auto& [named, format, own_thread] : cases) {
    SCOPED_TRACE(std::string(named ? "named temporary" : "unnamed temporary") + (own_thread ? ", own thread" : ""));
    platform::force_named_temporary(named);
    {
      VideoWriter writer(format);
      if (own_thread) writer.encode_on_own_thread();
      ASSERT_TRUE(writer.open(out_, {720, 720, 30}).has_value());
      for (std::uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(writer.add_frame(moving_squares(720, 720, i)).has_value());
      EXPECT_EQ(folder_names(dir_).size(), named ? 2u : 1u) << "the frames go to a temporary file beside the output";
      writer.abort();
      expect_untouched();
      EXPECT_FALSE(writer.add_frame(moving_squares(720, 720, 0)).has_value());
    }
    {
      VideoWriter writer(format);
      if (own_thread) writer.encode_on_own_thread();
      ASSERT_TRUE(writer.open(out_, {720, 720, 30}).has_value());
      for (std::uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(writer.add_frame(moving_squares(720, 720, i)).has_value());
    }
    expect_untouched();
  }
}

TEST_F(UnfinishedVideoTest, WrongFramesAndEmptyRendersFailWithoutReplacingTheFile) {
  VideoWriter writer(VideoFormat::Mp4);
  ASSERT_TRUE(writer.open(out_, {720, 720, 30}).has_value());
  ASSERT_TRUE(writer.add_frame(moving_squares(720, 720, 0)).has_value());
  const auto wrong = writer.add_frame(moving_squares(1280, 720, 1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Failed to encode video frame 2: the frame is 1280x720 but the video is 720x720");
  expect_untouched();

  ASSERT_TRUE(writer.open(out_, {720, 720, 30}).has_value());
  const auto empty = writer.finish();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Failed to finish output " + out_ + ": no frames were added");
  expect_untouched();
}

TEST_F(UnfinishedVideoTest, AFullDiskMidWayLeavesTheOldFile) {
  const std::pair<VideoFormat, bool> cases[] = {
      {VideoFormat::Mp4, false}, {VideoFormat::WebM, false}, {VideoFormat::Mp4, true}, {VideoFormat::WebM, true}};
  for (const auto& [format, own_thread] : cases) {
    SCOPED_TRACE(own_thread ? "own thread" : "caller's thread");
    // Room for the header and a few frames, not for the whole clip. On its own thread the
    // failure comes with a later frame or with finish, in the same words.
    const auto r = run_in_child({std::uint64_t{1024 * 1024}, false}, [&] {
      VideoWriter writer(format);
      if (own_thread) writer.encode_on_own_thread();
      auto s = writer.open(out_, {1280, 720, 30});
      if (!s.has_value()) return "open: " + s.error();
      for (std::uint32_t i = 0; i < 60; ++i) {
        s = writer.add_frame(noisy_squares(1280, 720, i));
        if (!s.has_value()) return i == 0 ? "first frame: " + s.error() : s.error();
      }
      const auto done = writer.finish();
      return done.has_value() ? std::string("finished") : done.error();
    });
    ASSERT_TRUE(r.completed);
    EXPECT_NE(r.text.find("File too large"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("open: "), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("first frame: "), std::string::npos) << r.text;
    expect_untouched();
  }
}

}  // namespace
}  // namespace velmora::media
