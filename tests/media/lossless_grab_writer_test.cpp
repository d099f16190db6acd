// The lossless capture file: bit-exact pictures, the grab times kept, a bounded queue that drops
// rather than waits, nothing left behind when it is given up, and files of one capture joined.
#include "media/lossless_grab_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "media/media_test_support.hpp"
#include "media/video_file_source.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// Noise as well as shapes: a lossy codec cannot reproduce it exactly.
base::RgbaFrame noisy_frame(std::uint32_t w, std::uint32_t h, std::uint32_t index) {
  base::RgbaFrame frame = testing::moving_squares(w, h, index);
  std::mt19937 random(index);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4)
    if (random() % 7 == 0) frame.pixels[i + random() % 3] = static_cast<std::uint8_t>(random());
  return frame;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(LosslessGrabWriter, ReadsBackBitExactWithTheGrabTimes) {
  // Odd sizes too: a screen region can be any size.
  for (const source::FrameSize size : {source::FrameSize{64, 48}, source::FrameSize{33, 17}}) {
    const fs::path dir = velmora::testing::make_temp_dir();
    const std::string path = (dir / "capture.mkv").string();
    // Uneven spacing, as when slots are dropped; a time repeated; an origin that is not zero.
    const std::vector<std::uint64_t> times = {1000, 1033, 1067, 1167, 1167, 1200, 1400};
    std::vector<base::RgbaFrame> sent;
    LosslessGrabWriter writer;
    ASSERT_TRUE(writer.open(path, size, 30, times.size()).has_value());
    for (std::size_t i = 0; i < times.size(); ++i) {
      base::RgbaFrame frame = noisy_frame(size.width, size.height, static_cast<std::uint32_t>(i));
      sent.push_back(frame);
      ASSERT_TRUE(writer.submit(frame, times[i]));
    }
    EXPECT_FALSE(fs::exists(path)) << "the file appears only once finished";
    const auto bytes = writer.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes.value(), fs::file_size(path));
    EXPECT_EQ(writer.frames_written(), times.size());
    EXPECT_EQ(writer.frames_dropped(), 0u);
    EXPECT_EQ(entries(dir), 1u);

    auto source = VideoFileSource::open(path);
    ASSERT_TRUE(source.has_value()) << source.error();
    const std::vector<std::uint64_t> expected = {0, 33, 67, 167, 168, 200, 400};
    base::RgbaFrame got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto read = source.value()->read_next(got);
      ASSERT_TRUE(read.has_frame()) << i << ": " << read.error();
      EXPECT_EQ(read.timestamp_ms(), expected[i]) << i;
      ASSERT_EQ(got.width, size.width);
      ASSERT_EQ(got.height, size.height);
      EXPECT_TRUE(got.pixels == sent[i].pixels) << "frame " << i << " differs";
    }
    EXPECT_TRUE(source.value()->read_next(got).at_end());
    fs::remove_all(dir);
  }
}

TEST(LosslessGrabWriter, FullQueueDropsInsteadOfWaiting) {
  const fs::path dir = velmora::testing::make_temp_dir();
  const std::string path = (dir / "capture.mkv").string();
  LosslessGrabWriter writer;
  // 1080p frames arriving back to back are far faster than any encoder: a queue of one fills.
  ASSERT_TRUE(writer.open(path, {1920, 1080}, 30, 1).has_value());
  // Made before the first is handed over, so that they arrive back to back however slowly this
  // build paints them.
  std::vector<base::RgbaFrame> frames;
  for (std::uint32_t i = 0; i < 12; ++i) frames.push_back(testing::moving_squares(1920, 1080, i));
  std::uint64_t accepted = 0;
  for (std::uint32_t i = 0; i < 12; ++i) {
    base::RgbaFrame& frame = frames[i];
    if (writer.submit(frame, 33 * i)) ++accepted;
    // The caller gets a buffer of the capture's size back.
    ASSERT_EQ(frame.pixels.size(), std::size_t{1920} * 1080 * 4);
  }
  EXPECT_GT(writer.frames_dropped(), 0u);
  EXPECT_EQ(writer.frames_dropped() + accepted, 12u);
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_EQ(writer.frames_written(), accepted);
  fs::remove_all(dir);
}

TEST(LosslessGrabWriter, AbandonedOrEmptyLeavesNothing) {
  const fs::path dir = velmora::testing::make_temp_dir();
  const std::string path = (dir / "capture.mkv").string();
  {
    LosslessGrabWriter writer;
    ASSERT_TRUE(writer.open(path, {32, 32}, 30).has_value());
    base::RgbaFrame frame = testing::moving_squares(32, 32, 0);
    ASSERT_TRUE(writer.submit(frame, 0));
    writer.abort();
  }
  {
    LosslessGrabWriter writer;  // given up by its destructor
    ASSERT_TRUE(writer.open(path, {32, 32}, 30).has_value());
    base::RgbaFrame frame = testing::moving_squares(32, 32, 0);
    ASSERT_TRUE(writer.submit(frame, 0));
  }
  {
    LosslessGrabWriter writer;
    ASSERT_TRUE(writer.open(path, {32, 32}, 30).has_value());
    const auto done = writer.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("no frames were captured"), std::string::npos) << done.error();
  }
  {
    LosslessGrabWriter writer;
    ASSERT_TRUE(writer.open(path, {32, 32}, 30).has_value());
    base::RgbaFrame wrong = testing::moving_squares(16, 16, 0);
    EXPECT_FALSE(writer.submit(wrong, 0));
    const auto done = writer.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("does not fit"), std::string::npos) << done.error();
  }
  EXPECT_EQ(entries(dir), 0u);
  const auto bad = LosslessGrabWriter().open((dir / "missing" / "capture.mkv").string(), {32, 32}, 30);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Failed to create capture file ", 0), 0u) << bad.error();
  fs::remove_all(dir);
}

// Frames read back from `path`, and whether the file read to a clean end.
struct ReadBack {
  std::vector<base::RgbaFrame> frames;
  std::string error;
};
ReadBack read_back(const std::string& path) {
  ReadBack r;
  auto source = VideoFileSource::open(path);
  if (!source.has_value()) {
    r.error = source.error();
    return r;
  }
  for (;;) {
    base::RgbaFrame frame;
    const auto read = source.value()->read_next(frame);
    if (!read.has_frame()) {
      if (!read.at_end()) r.error = read.error();
      return r;
    }
    r.frames.push_back(std::move(frame));
  }
}

TEST(LosslessGrabWriter, KeepCutsAFileTheDiskFilledBackToWholeClusters) {
  const fs::path dir = velmora::testing::make_temp_dir();
  const std::string path = (dir / "capture.mkv").string();
  constexpr std::size_t kFrames = 40;
  // Frames 300 ms apart: a cluster holds three or four, some 150 KB of noise; the disk takes
  // 400 KB, so two clusters or so.
  const auto child = testing::run_in_child({400 * 1024, false}, [&]() -> std::string {
    LosslessGrabWriter writer;
    if (auto opened = writer.open(path, {128, 128}, 30, kFrames); !opened.has_value()) return opened.error();
    for (std::size_t i = 0; i < kFrames; ++i) {
      base::RgbaFrame frame = noisy_frame(128, 128, static_cast<std::uint32_t>(i));
      if (!writer.submit(frame, i * 300) && !writer.failure()) return "dropped frame " + std::to_string(i);
    }
    const auto kept = writer.keep("");
    if (!kept.has_value()) return kept.error();
    return kept.value().path + (kept.value().complete ? " complete" : " cut") + " after " +
           writer.failure().value_or("no failure");
  });
  ASSERT_TRUE(child.completed);
  EXPECT_EQ(child.text.rfind(path + " cut after cannot encode frame ", 0), 0u) << child.text;
  EXPECT_NE(child.text.find("File too large"), std::string::npos) << child.text;
  const ReadBack kept = read_back(path);
  EXPECT_EQ(kept.error, "");
  ASSERT_GE(kept.frames.size(), 3u);
  EXPECT_LT(kept.frames.size(), kFrames);
  for (std::size_t i = 0; i < kept.frames.size(); ++i)
    EXPECT_TRUE(kept.frames[i].pixels == noisy_frame(128, 128, static_cast<std::uint32_t>(i)).pixels) << i;
  EXPECT_EQ(entries(dir), 1u);
  fs::remove_all(dir);
}

TEST(LosslessGrabWriter, KeepPutsTheFileElsewhereWhenItsFolderWentAway) {
  const fs::path dir = velmora::testing::make_temp_dir();
  fs::create_directory(dir / "out");
  const std::string path = (dir / "out" / "capture.mkv").string();
  const std::string fallback = (dir / "kept.mkv").string();
  LosslessGrabWriter writer;
  ASSERT_TRUE(writer.open(path, {48, 32}, 30, 8).has_value());
  for (std::uint32_t i = 0; i < 5; ++i) {
    base::RgbaFrame frame = noisy_frame(48, 32, i);
    ASSERT_TRUE(writer.submit(frame, i * 33));
  }
  fs::remove_all(dir / "out");
  const auto kept = writer.keep(fallback);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept.value().path, fallback);
  EXPECT_TRUE(kept.value().complete);
  EXPECT_EQ(kept.value().bytes, fs::file_size(fallback));
  const ReadBack back = read_back(fallback);
  EXPECT_EQ(back.error, "");
  ASSERT_EQ(back.frames.size(), 5u);
  EXPECT_TRUE(back.frames[4].pixels == noisy_frame(48, 32, 4).pixels);
  EXPECT_EQ(entries(dir), 1u);

  // Nothing to keep: an error, and nothing left.
  LosslessGrabWriter empty;
  ASSERT_TRUE(empty.open((dir / "empty.mkv").string(), {48, 32}, 30).has_value());
  const auto none = empty.keep(fallback);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no frame reached the file"), std::string::npos) << none.error();
  EXPECT_EQ(entries(dir), 1u);
  fs::remove_all(dir);
}

// One encoder goes on from file to file: each file plays on its own, bit-exact and timed from
// its first frame, and they join into one that reads back every frame at its time on the
// whole capture's line; a file of other settings is refused and leaves nothing.
// Keeping the capture just after next_file: the thread may be between the two files, with none
// open, and keep must wait for it rather than take the capture for one that never started. And
// when the next file really cannot start, keep fails for it alone: the file before stays on disk
// and ended_file still says where it is (a live render asks for it from another thread, also
// after keep; freeing the writer's state there was a use after free).
TEST(LosslessGrabWriter, KeepRightAfterANextFileLosesNeitherFile) {
  const fs::path dir = velmora::testing::make_temp_dir();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string first = (dir / ("first-" + std::to_string(round) + ".mkv")).string();
    const std::string second = (dir / ("second-" + std::to_string(round) + ".mkv")).string();
    LosslessGrabWriter spill;
    ASSERT_TRUE(spill.open(first, {40, 24}, 30).has_value());
    base::RgbaFrame frame = noisy_frame(40, 24, 0);
    ASSERT_TRUE(spill.submit_waiting(frame, 0));
    ASSERT_TRUE(spill.next_file(second));
    frame = noisy_frame(40, 24, 1);
    ASSERT_TRUE(spill.submit_waiting(frame, 33));
    const auto last = spill.keep("");
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(last.value().path, second);
    const auto ended = spill.ended_file(0);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended.value().path, first);
    EXPECT_EQ(read_back(first).frames.size(), 1u);
    EXPECT_EQ(read_back(second).frames.size(), 1u);
  }

  const std::string kept = (dir / "kept.mkv").string();
  const std::string nowhere = (dir / "no-such-folder" / "next.mkv").string();
  LosslessGrabWriter spill;
  ASSERT_TRUE(spill.open(kept, {40, 24}, 30).has_value());
  for (std::uint32_t i = 0; i < 3; ++i) {
    base::RgbaFrame frame = noisy_frame(40, 24, i);
    ASSERT_TRUE(spill.submit_waiting(frame, i * 33));
  }
  ASSERT_TRUE(spill.next_file(nowhere));
  // Once this returns, the thread has ended the first file and failed to start the next.
  const auto before = spill.ended_file(0);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before.value().path, kept);
  EXPECT_TRUE(before.value().complete);
  const auto last = spill.keep("");
  EXPECT_FALSE(last.has_value());
  const auto again = spill.ended_file(0);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again.value().path, kept);
  EXPECT_EQ(read_back(kept).frames.size(), 3u);
  EXPECT_FALSE(fs::exists(nowhere));
  fs::remove_all(dir);
}

TEST(LosslessGrabWriter, GoesOnIntoFurtherFilesThatPlayAloneAndJoinIntoOne) {
  const fs::path dir = velmora::testing::make_temp_dir();
  struct Part {
    std::uint64_t from_ms;
    std::vector<std::uint64_t> times;  // from the part's first frame
  } parts[] = {{500, {0, 33, 67}}, {600, {0, 40}}, {1000, {0, 33, 66, 99, 300}}};
  std::vector<CapturePart> files;
  std::vector<base::RgbaFrame> sent;
  std::vector<std::uint64_t> expected;
  std::uint32_t index = 0;
  LosslessGrabWriter spill;
  for (const Part& part : parts) {
    const std::string path = (dir / ("part-" + std::to_string(files.size()) + ".mkv")).string();
    if (files.empty())
      ASSERT_TRUE(spill.open(path, {40, 24}, 30).has_value());
    else
      ASSERT_TRUE(spill.next_file(path));
    for (const std::uint64_t t : part.times) {
      base::RgbaFrame frame = noisy_frame(40, 24, index++);
      sent.push_back(frame);
      expected.push_back(part.from_ms - parts[0].from_ms + t);
      // The grab times go on; each file counts from its own first frame.
      ASSERT_TRUE(spill.submit_waiting(frame, 10000 + part.from_ms + t));
    }
    files.push_back({path, part.from_ms});
  }
  const auto last = spill.keep("");
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_TRUE(last.value().complete);
  std::size_t first = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (f + 1 < files.size()) {
      const auto ended = spill.ended_file(f);
      ASSERT_TRUE(ended.has_value()) << ended.error();
      EXPECT_EQ(ended.value().path, files[f].path);
      EXPECT_TRUE(ended.value().complete);
    }
    const ReadBack alone = read_back(files[f].path);
    EXPECT_EQ(alone.error, "") << f;
    ASSERT_EQ(alone.frames.size(), parts[f].times.size()) << f;
    for (std::size_t i = 0; i < alone.frames.size(); ++i)
      EXPECT_TRUE(alone.frames[i].pixels == sent[first + i].pixels) << "file " << f << " frame " << i;
    auto timed = VideoFileSource::open(files[f].path);
    ASSERT_TRUE(timed.has_value());
    base::RgbaFrame got;
    for (const std::uint64_t t : parts[f].times) EXPECT_EQ(timed.value()->read_next(got).timestamp_ms(), t) << f;
    first += alone.frames.size();
  }
  const std::string joined = (dir / "joined.mkv").string();
  const auto bytes = join_captures(files, joined);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes.value(), fs::file_size(joined));
  auto source = VideoFileSource::open(joined);
  ASSERT_TRUE(source.has_value()) << source.error();
  base::RgbaFrame got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto read = source.value()->read_next(got);
    ASSERT_TRUE(read.has_frame()) << i << ": " << read.error();
    EXPECT_EQ(read.timestamp_ms(), expected[i]) << i;
    EXPECT_TRUE(got.pixels == sent[i].pixels) << "frame " << i << " differs";
  }
  EXPECT_TRUE(source.value()->read_next(got).at_end());
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f.path)) << "the parts stay";

  // Another size: its packets would not decode with the others'.
  const std::string other = (dir / "other.mkv").string();
  LosslessGrabWriter writer;
  ASSERT_TRUE(writer.open(other, {48, 24}, 30).has_value());
  base::RgbaFrame frame = noisy_frame(48, 24, 0);
  ASSERT_TRUE(writer.submit(frame, 0));
  ASSERT_TRUE(writer.finish().has_value());
  const std::string refused = (dir / "refused.mkv").string();
  const auto mixed = join_captures({files[0], {other, 2000}}, refused);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().rfind("Failed to join capture files into " + refused + ": " + other, 0), 0u) << mixed.error();
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_EQ(entries(dir), files.size() + 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::media
