// Converting only what the camera shows of each picture (convert_shown_parts): the composed frames
// equal those of whole pictures, also when a picture is repeated over output frames the camera
// moves across; a picture shown whole comes shrunk to the window in its conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composer/compositor.hpp"
#include "composer/scaler.hpp"
#include "media/video_file_source.hpp"
#include "motion/camera.hpp"
#include "source/retimed_source.hpp"
#include "source/timeline.hpp"
#include "studio/frame_pipeline.hpp"
#include "media/media_inputs.hpp"
#include "support/process.hpp"

namespace velmora::studio {
namespace {

constexpr std::uint32_t kFps = 30;

struct Case {
  const char* name;
  std::uint32_t canvas_w, canvas_h;
  composer::Framing framing;
  float zoom;
  source::TimelineEdits edits;
};

source::TimeRange range(std::uint64_t from, std::uint64_t to) {
  return {source::TimePoint{from}, source::TimePoint{to}, "range"};
}

source::Timeline timeline_of(const source::TimelineEdits& edits) {
  auto t = source::Timeline::resolve(edits, 3000);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t.has_value() ? t.value() : source::Timeline{};
}

std::unique_ptr<source::RetimedSource> open_retimed(const std::string& path, const source::Timeline& timeline,
                                                    media::VideoFileSource** video) {
  auto opened = media::VideoFileSource::open(path);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened.has_value()) return nullptr;
  *video = opened.value().get();
  return std::make_unique<source::RetimedSource>(std::move(opened.value()), kFps, timeline);
}

// The same recording read through `wired` (cut or shrunk pictures) and `whole`, frame by frame:
// how many composed frames differ, and whether any picture read was cut or shrunk at all. A
// picture that came shrunk must be one the camera shows whole; its frame is compared with the
// frame of `shrunk`, which converts every picture shrunk to the window, when there is one.
struct Compared {
  std::size_t frames = 0;
  std::size_t differing = 0;
  bool some_picture_cut = false;
  std::size_t shrunk_frames = 0;
};

Compared compare(source::FrameSource& wired, source::FrameSource& whole, const composer::Compositor& compositor,
                 const motion::CameraPath& camera, source::FrameSource* shrunk = nullptr) {
  Compared out;
  base::RgbaFrame a, b, c, canvas_a, canvas_b;
  const source::FrameSize full = whole.frame_size();
  for (;;) {
    const source::FrameRead ra = wired.read_next(a);
    const source::FrameRead rb = whole.read_next(b);
    if (shrunk) {
      EXPECT_EQ(shrunk->read_next(c).has_frame(), rb.has_frame());
    }
    EXPECT_EQ(ra.has_frame(), rb.has_frame());
    EXPECT_FALSE(ra.failed() || rb.failed());
    if (!ra.has_frame() || !rb.has_frame()) break;
    EXPECT_EQ(ra.timestamp_ms(), rb.timestamp_ms());
    const motion::CameraState at = camera.at(ra.timestamp_ms());
    compositor.compose_into(canvas_a, a, full.width, full.height, at, std::nullopt);
    const bool came_shrunk = a.width != full.width || a.height != full.height;
    if (came_shrunk) {
      ++out.shrunk_frames;
      const composer::CropWindow view = compositor.view(full.width, full.height, at);
      EXPECT_TRUE(view.x == 0 && view.y == 0 && view.width == full.width && view.height == full.height)
          << "a picture shown zoomed came shrunk at " << ra.timestamp_ms() << " ms";
      EXPECT_TRUE(shrunk != nullptr);
      if (shrunk) compositor.compose_into(canvas_b, c, full.width, full.height, at, std::nullopt);
    } else {
      compositor.compose_into(canvas_b, b, at, std::nullopt);
      if (a.pixels != b.pixels) out.some_picture_cut = true;
    }
    ++out.frames;
    if (canvas_a.pixels != canvas_b.pixels) ++out.differing;
  }
  return out;
}

TEST(ShownParts, FramesEqualThoseOfWholePicturesAcrossZoomFitAspectAndEdits) {
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/clip.mp4";
  // Five pictures a second under a 30 fps output: each is shown six times (more when slowed)
  // while the camera moves; noise that changes every frame makes a stale pixel show.
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i testsrc2=s=640x360:r=5:d=3 -vf noise=alls=60:allf=t+u "
                                  "-c:v libx264 -pix_fmt yuv420p " + path));
  const std::vector<source::ClickPoint> clicks = {{250, 90, 70}, {1100, 560, 300}, {1800, 330, 200}};

  source::TimelineEdits slowed;
  slowed.speeds.push_back({range(0, 1500), 0.5});
  slowed.cuts.push_back(range(2200, 2500));
  source::TimelineEdits fast;
  fast.trim = range(200, 2900);
  fast.speeds.push_back({range(1000, 2000), 2.0});
  const Case cases[] = {
      {"wide, fitted, zoom 2", 480, 270, composer::Framing::FitAspect, 2.0f, {}},
      {"portrait, filled, zoom 1.85", 270, 480, composer::Framing::CoverPadding, 1.85f, {}},
      {"square, fitted, slowed and cut", 360, 360, composer::Framing::FitAspect, 2.5f, slowed},
      {"wide, filled, trimmed and sped up", 480, 270, composer::Framing::CoverPadding, 3.0f, fast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    composer::CanvasConfig config;
    config.width = c.canvas_w;
    config.height = c.canvas_h;
    config.padding = 24;
    config.corner_radius = 10;
    config.framing = c.framing;
    config.filter = composer::ScaleFilter::Smooth;
    config.finish = composer::WindowFinish::Soft;
    const composer::Compositor compositor(config);
    motion::CameraPathConfig camera_config;
    camera_config.frame_width = 640;
    camera_config.frame_height = 360;
    camera_config.zoom = c.zoom;
    camera_config.hold_ms = 300;
    camera_config.follow = c.framing == composer::Framing::CoverPadding;
    const motion::CameraPath camera(camera_config, clicks);
    const source::Timeline timeline = timeline_of(c.edits);

    media::VideoFileSource* video = nullptr;
    media::VideoFileSource* unused = nullptr;
    media::VideoFileSource* shrinking = nullptr;
    auto wired = open_retimed(path, timeline, &video);
    auto whole = open_retimed(path, timeline, &unused);
    auto shrunk = open_retimed(path, timeline, &shrinking);
    ASSERT_TRUE(wired && whole && shrunk);
    const composer::FrameRect window = compositor.frame_rect(640, 360);
    shrinking->set_picture_size(source::FrameSize{window.width, window.height});
    convert_shown_parts(*wired, *video, compositor, camera);
    const Compared got = compare(*wired, *whole, compositor, camera, shrunk.get());
    EXPECT_GT(got.frames, 40u);
    EXPECT_EQ(got.differing, 0u);
    EXPECT_TRUE(got.some_picture_cut) << "the zoomed camera should have cut some picture";
    // Fitted, the camera shows the whole picture before the first zoom and after the last: those
    // pictures come shrunk to the window. Filled to another shape, none is ever shown whole.
    if (c.framing == composer::Framing::FitAspect) {
      EXPECT_GT(got.shrunk_frames, 5u);
    } else {
      EXPECT_EQ(got.shrunk_frames, 0u);
    }

    // The fixture shows the fault it guards against: a part made for the first output frame
    // that shows a picture alone leaves stale pixels in the view of later ones.
    auto first_only = open_retimed(path, timeline, &video);
    auto reference = open_retimed(path, timeline, &unused);
    ASSERT_TRUE(first_only && reference);
    const composer::FrameRect rect = compositor.frame_rect(640, 360);
    first_only->set_before_take([&, video](std::span<const std::uint64_t> out_ms) {
      const composer::FrameRect f = composer::smooth_footprint(
          640, 360, compositor.view(640, 360, camera.at(out_ms.front())), rect.width, rect.height);
      video->set_needed_region(media::VideoFileSource::Region{f.x, f.y, f.width, f.height});
    });
    EXPECT_GT(compare(*first_only, *reference, compositor, camera).differing, 0u);
  }
}

// Before a picture is taken, the hook is told every output time that shows it and no other:
// the times handed over, in order, are those of the frames read, each once, with a slowed
// piece repeating pictures and a sped-up one skipping some.
TEST(ShownParts, TheHookIsToldExactlyTheOutputTimesEachPictureIsShownAt) {
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/clip.mp4";
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i testsrc2=s=128x72:r=7:d=3 -c:v libx264 -pix_fmt yuv420p " + path));
  source::TimelineEdits edits;
  edits.speeds.push_back({range(0, 1000), 0.5});
  edits.speeds.push_back({range(1500, 2500), 3.0});
  const source::Timeline timeline = timeline_of(edits);
  media::VideoFileSource* video = nullptr;
  auto retimed = open_retimed(path, timeline, &video);
  ASSERT_TRUE(retimed);
  std::vector<std::vector<std::uint64_t>> told;
  retimed->set_before_take([&](std::span<const std::uint64_t> out_ms) { told.emplace_back(out_ms.begin(), out_ms.end()); });
  // Each run of equal pictures read is one picture taken (the clip's pictures all differ).
  std::vector<std::vector<std::uint64_t>> shown;
  base::RgbaFrame frame, previous;
  for (source::FrameRead r = retimed->read_next(frame); r.has_frame(); r = retimed->read_next(frame)) {
    if (shown.empty() || frame.pixels != previous.pixels) shown.emplace_back();
    shown.back().push_back(r.timestamp_ms());
    previous = frame;
  }
  ASSERT_GT(shown.size(), 10u);
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& s) { return s.size() > 2; }));
  EXPECT_EQ(told, shown);
}

}  // namespace
}  // namespace velmora::studio
