// Every FFmpeg codec the program opens takes the same few threads, whatever the machine: the
// capture encoder, the render encoders and the decoder, each with its picture conversion.
#ifdef __linux__
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "media/ffmpeg_api.hpp"
#include "media/lossless_grab_writer.hpp"
#include "media/media_test_support.hpp"
#include "media/sliced_scaler.hpp"
#include "media/video_file_source.hpp"
#include "media/video_writer.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

std::size_t threads_now() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(CodecThreads, EveryCodecTakesAtMostTheCommonCap) {
  if (!ffmpeg()) GTEST_SKIP() << ffmpeg_load_error();
  const fs::path dir = velmora::testing::make_temp_dir();
  const std::string capture = (dir / "capture.mkv").string();
  {
    LosslessGrabWriter writer;
    ASSERT_TRUE(writer.open(capture, {64, 48}, 30).has_value());
    for (std::uint32_t i = 0; i < 3; ++i) {
      base::RgbaFrame frame = testing::moving_squares(64, 48, i);
      ASSERT_TRUE(writer.submit(frame, i * 33));
    }
    ASSERT_TRUE(writer.finish().has_value());
  }
  // The codec's threads, one of the writer's own (the capture writer's encoder thread), and
  // the picture conversion's slice threads beside the render codecs (swscale's workers; the
  // caller's thread takes a slice too).
  const std::size_t allowed = kMaxCodecThreads + 1 + static_cast<std::size_t>(conversion_thread_count());
  // A decoder feeding a video encoder keeps to its smaller share.
  const std::size_t allowed_beside = static_cast<std::size_t>(decoder_thread_count_beside_encoder()) + 1 +
                                     static_cast<std::size_t>(conversion_thread_count());
  ASSERT_LE(decoder_thread_count_beside_encoder(), 2);
  const auto open_decoder = [&](bool beside_encoder) -> std::shared_ptr<void> {
    VideoOpenOptions options;
    options.beside_encoder = beside_encoder;
    auto source = VideoFileSource::open(capture, options);
    EXPECT_TRUE(source.has_value()) << source.error();
    if (!source.has_value()) return nullptr;
    std::shared_ptr<VideoFileSource> held = std::move(source.value());
    base::RgbaFrame frame;
    EXPECT_TRUE(held->read_next(frame).has_frame());  // frame threads start with the first packet
    return held;
  };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> open;  // holds the codec open while it lives
    std::size_t most;
  } cases[] = {
      {"capture encoder",
       [&]() -> std::shared_ptr<void> {
         auto writer = std::make_shared<LosslessGrabWriter>();
         EXPECT_TRUE(writer->open((dir / "again.mkv").string(), {1280, 720}, 60).has_value());
         return writer;
       },
       allowed},
      {"H.264 encoder",
       [&]() -> std::shared_ptr<void> {
         auto writer = std::make_shared<VideoWriter>(VideoFormat::Mp4);
         EXPECT_TRUE(writer->open((dir / "out.mp4").string(), {1280, 720, 30}).has_value());
         return writer;
       },
       allowed},
      {"H.264 encoder on the writer's own thread",
       [&]() -> std::shared_ptr<void> {
         auto writer = std::make_shared<VideoWriter>(VideoFormat::Mp4);
         writer->encode_on_own_thread();
         EXPECT_TRUE(writer->open((dir / "own.mp4").string(), {1280, 720, 30}).has_value());
         EXPECT_TRUE(writer->add_frame(testing::moving_squares(1280, 720, 0)).has_value());
         return writer;
       },
       allowed},
      {"VP9 encoder",
       [&]() -> std::shared_ptr<void> {
         auto writer = std::make_shared<VideoWriter>(VideoFormat::WebM);
         EXPECT_TRUE(writer->open((dir / "out.webm").string(), {1280, 720, 30}).has_value());
         return writer;
       },
       allowed},
      {"decoder", [&] { return open_decoder(false); }, allowed},
      {"decoder beside a video encoder", [&] { return open_decoder(true); }, allowed_beside},
  };
  std::map<std::string, std::size_t> started;
  for (const auto& c : cases) {
    const std::size_t before = threads_now();
    const auto held = c.open();
    ASSERT_TRUE(held) << c.name;
    const std::size_t after = threads_now();
    EXPECT_LE(after - before, c.most) << c.name << ": " << after - before << " threads";
    started[c.name] = after - before;
  }
  // Where the shares differ (more than two processors), the one beside an encoder starts fewer.
  if (decoder_thread_count() > decoder_thread_count_beside_encoder()) {
    EXPECT_LT(started["decoder beside a video encoder"], started["decoder"]);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::media
#endif  // __linux__
