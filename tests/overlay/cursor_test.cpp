// The cursor track: its files, its retiming with the timeline, the smoothed path (landing on
// clicks, keeping up with the pointer, hiding when idle) and the drawing of its shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "source/cursor_track.hpp"
#include "source/timeline.hpp"
#include "overlay/cursor_files.hpp"
#include "overlay/cursor_overlay.hpp"
#include "overlay/cursor_path.hpp"
#include "support/temp_dir.hpp"

namespace velmora::overlay {
namespace {

using source::ClickPoint;
using source::CursorSample;
using source::CursorShape;
using source::CursorTrack;

CursorShape solid_shape(std::uint32_t w, std::uint32_t h, std::uint32_t hot_x, std::uint32_t hot_y,
                        std::uint8_t alpha = 255) {
  CursorShape shape;
  shape.image = base::RgbaFrame(w, h);
  for (std::size_t i = 0; i < shape.image.pixels.size(); i += 4) {
    shape.image.pixels[i] = 250;
    shape.image.pixels[i + 1] = static_cast<std::uint8_t>(i / 4 % 200);
    shape.image.pixels[i + 2] = 10;
    shape.image.pixels[i + 3] = alpha;
  }
  shape.hot_x = hot_x;
  shape.hot_y = hot_y;
  return shape;
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(CursorTrackFiles, KeepShapesHotspotsAndSamples) {
  testing::TempDir dir;
  CursorTrack track;
  track.shapes.push_back(solid_shape(5, 7, 1, 2, 128));
  track.shapes.push_back(solid_shape(16, 16, 8, 15));
  track.samples = {{0, 10, 20, 0}, {16, 10.5f, -3, 0}, {40, 700, 300, 1}};
  ASSERT_TRUE(write_cursor_track(dir.file("cursor.json"), track).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.file("cursor-0.png")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("cursor-1.png")));

  const auto read = read_cursor_track(dir.file("cursor.json"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read.value().shapes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read.value().shapes[i].hot_x, track.shapes[i].hot_x);
    EXPECT_EQ(read.value().shapes[i].hot_y, track.shapes[i].hot_y);
    EXPECT_EQ(read.value().shapes[i].image.width, track.shapes[i].image.width);
    EXPECT_EQ(read.value().shapes[i].image.pixels, track.shapes[i].image.pixels) << "shape " << i;
  }
  ASSERT_EQ(read.value().samples.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.value().samples[i].t_ms, track.samples[i].t_ms);
    EXPECT_EQ(read.value().samples[i].x, track.samples[i].x);
    EXPECT_EQ(read.value().samples[i].y, track.samples[i].y);
    EXPECT_EQ(read.value().samples[i].shape, track.samples[i].shape);
  }
}

TEST(CursorTrackFiles, SayWhatIsWrong) {
  testing::TempDir dir;
  CursorTrack one;
  one.shapes.push_back(solid_shape(4, 4, 0, 0));
  one.samples = {{0, 1, 1, 0}};
  ASSERT_TRUE(write_cursor_track(dir.file("good.json"), one).has_value());
  const std::string shape = R"({"image":"good-0.png","hot_x":0,"hot_y":0})";
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"not json", "{", "at line"},
      {"an array", "[]", "expected an object"},
      {"no samples", "{\"shapes\":[]}", "`samples` must be an array"},
      {"other format", R"({"format":"x","shapes":[],"samples":[]})", "`format`"},
      {"back in time",
       "{\"shapes\":[" + shape + "],\"samples\":[{\"t_ms\":5,\"x\":0,\"y\":0,\"shape\":0},{\"t_ms\":4,\"x\":0,\"y\":0,\"shape\":0}]}",
       "sample 2: `t_ms` goes back in time"},
      {"no such shape", "{\"shapes\":[" + shape + "],\"samples\":[{\"t_ms\":5,\"x\":0,\"y\":0,\"shape\":1}]}",
       "sample 1: `shape` must be the index of one of the 1 shapes"},
      {"negative time", "{\"shapes\":[],\"samples\":[{\"t_ms\":-1,\"x\":0,\"y\":0,\"shape\":0}]}", "`t_ms`"},
      {"image outside the folder", R"({"shapes":[{"image":"../good-0.png","hot_x":0,"hot_y":0}],"samples":[]})",
       "must name a file beside the track"},
      {"missing image", R"({"shapes":[{"image":"gone.png","hot_x":0,"hot_y":0}],"samples":[]})", "gone.png"},
      {"hotspot outside", R"({"shapes":[{"image":"good-0.png","hot_x":4,"hot_y":0}],"samples":[]})",
       "the hotspot (4,0) lies outside its 4x4 picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("bad.json"), c.text);
    const auto read = read_cursor_track(dir.file("bad.json"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().rfind("Invalid cursor track " + dir.file("bad.json") + ": ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
  }
  const auto missing = read_cursor_track(dir.file("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(CursorTrackRetime, FollowsCutsAndSpeedsAndHoldsThePositionAcrossACut) {
  source::TimelineEdits edits;
  edits.cuts.push_back(source::parse_range_text("1..2").value());
  edits.speeds.push_back(source::parse_speed_text("3..=2").value());
  const auto timeline = source::Timeline::resolve(edits, 5000).value();
  CursorTrack track;
  track.shapes.push_back(solid_shape(2, 2, 0, 0));
  track.samples = {{0, 1, 1, 0}, {500, 2, 2, 0}, {1200, 3, 3, 0}, {1800, 4, 4, 0}, {2500, 5, 5, 0}, {4000, 6, 6, 0}};
  const CursorTrack out = source::retime_cursor_track(track, timeline);
  // 0..1 s as is; the cut 1..2 s goes; 2..3 s follows at 1 s; from 3 s at twice the speed.
  const std::vector<std::tuple<std::uint64_t, float>> expected = {
      {0, 1}, {500, 2}, {1000, 4}, {1500, 5}, {2000, 5}, {2500, 6}};
  ASSERT_EQ(out.samples.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.samples[i].t_ms, std::get<0>(expected[i])) << i;
    EXPECT_EQ(out.samples[i].x, std::get<1>(expected[i])) << i;
  }
}

// A pointer that glides right at 0.5 px/ms for 400 ms, stops, clicks, and glides back.
CursorTrack glide() {
  CursorTrack track;
  track.shapes.push_back(solid_shape(3, 3, 1, 1));
  for (std::uint64_t t = 0; t <= 400; t += 8) track.samples.push_back({100 + t, 0.5f * static_cast<float>(t), 50, 0});
  for (std::uint64_t t = 8; t <= 400; t += 8)
    track.samples.push_back({900 + t, 200 - 0.5f * static_cast<float>(t), 50, 0});
  return track;
}

TEST(CursorPath, SmoothLandsExactlyOnEveryClickAroundItsFrame) {
  const CursorTrack track = glide();
  // One click where the pointer stopped, one in mid-glide (a click while moving).
  const std::vector<ClickPoint> clicks = {{700, 200, 50}, {1100, 100, 50}};
  const double frame_ms = 1000.0 / 30.0;
  const CursorPath path(track, clicks, CursorLook{}, frame_ms);
  for (const ClickPoint& c : clicks) {
    for (const std::int64_t d : {-33, -16, 0, 16, 33}) {
      const auto pose = path.at(static_cast<std::uint64_t>(static_cast<std::int64_t>(c.timestamp_ms) + d));
      ASSERT_TRUE(pose);
      EXPECT_FLOAT_EQ(pose->x, c.x) << "click at " << c.timestamp_ms << " ms, " << d << " ms off";
      EXPECT_FLOAT_EQ(pose->y, c.y);
    }
  }
}

TEST(CursorPath, SmoothKeepsUpWithThePointerAndSettlesOnItOnceItStops) {
  const CursorTrack track = glide();
  const CursorPath smooth(track, {}, CursorLook{}, 1000.0 / 30.0);
  CursorLook raw_look;
  raw_look.mode = CursorMode::Raw;
  const CursorPath raw(track, {}, raw_look, 1000.0 / 30.0);
  double worst = 0;
  for (std::uint64_t t = 100; t <= 1400; t += 5) {
    const auto s = smooth.at(t), r = raw.at(t);
    ASSERT_TRUE(s && r);
    worst = std::max(worst, std::abs(static_cast<double>(s->x - r->x)));
  }
  // Never more than three frames' travel (3 * 33 ms * 0.5 px/ms) away from the real pointer.
  EXPECT_LT(worst, 50.0);
  // In mid-glide, the look-ahead has made up the spring's lag: within a few pixels.
  EXPECT_NEAR(smooth.at(300)->x, raw.at(300)->x, 4.0);
  // Smoothing does smooth: it is not the raw step path.
  EXPECT_GT(worst, 0.5);
  // Stopped at 500 ms: on the pointer 100 ms later, and before the first sample nothing.
  EXPECT_FLOAT_EQ(smooth.at(600)->x, 200.0f);
  EXPECT_FLOAT_EQ(raw.at(503)->x, 200.0f);
  EXPECT_FALSE(smooth.at(99));
  CursorLook none;
  none.mode = CursorMode::None;
  EXPECT_FALSE(CursorPath(track, {}, none, 33).at(300));
}

TEST(CursorPath, HidesAfterTheIdleTimeAndComesBackWhenMoved) {
  CursorLook look;
  look.mode = CursorMode::Raw;
  look.hide_idle_ms = 1000;
  CursorTrack track;
  track.shapes.push_back(solid_shape(3, 3, 1, 1));
  track.samples = {{0, 10, 10, 0}, {3000, 20, 10, 0}};
  const std::vector<ClickPoint> clicks = {{5000, 20, 10}};
  const CursorPath path(track, clicks, look, 33);
  EXPECT_FLOAT_EQ(path.at(900)->opacity, 1.0f);
  const auto fading = path.at(1100);
  ASSERT_TRUE(fading);
  EXPECT_GT(fading->opacity, 0.0f);
  EXPECT_LT(fading->opacity, 1.0f);
  EXPECT_FALSE(path.at(1300));  // faded out (1000 ms + the 200 ms fade)
  EXPECT_FALSE(path.at(2999));
  EXPECT_FLOAT_EQ(path.at(3000)->opacity, 1.0f);  // moved
  EXPECT_FALSE(path.at(4500));
  EXPECT_FLOAT_EQ(path.at(5000)->opacity, 1.0f);  // a click counts as activity
  EXPECT_FLOAT_EQ(path.at(5900)->opacity, 1.0f);
}

// A path that grows as its track and clicks arrive (a render drawing while it records) gives,
// at every time whose look-ahead is known, exactly the pose of the path of the whole track:
// tracks with glides, jumps, idle stretches longer than the spring's run-out and shape changes,
// clicks on and off the track, each look.
TEST(CursorPath, GrownAsTheTrackArrivesItMatchesTheWholeTrack) {
  std::uint32_t seed = 777;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const double frame_ms = 1000.0 / 30.0;
  for (int round = 0; round < 60; ++round) {
    CursorLook look;
    look.mode = round % 4 == 3 ? CursorMode::Raw : CursorMode::Smooth;
    if (round % 3 == 1) look.hide_idle_ms = 300 + next(900);
    CursorTrack track;
    track.shapes = {solid_shape(3, 3, 1, 1), solid_shape(5, 4, 0, 0)};
    std::vector<ClickPoint> clicks;
    std::uint64_t t = next(200);
    float x = static_cast<float>(next(640)), y = static_cast<float>(next(360));
    std::uint32_t shape = 0;
    for (std::uint32_t i = 0, n = 20 + next(200); i < n; ++i) {
      const std::uint64_t gaps[] = {1, 8, 16, 40, 150, 1100, 2500};
      t += gaps[next(7)];
      if (next(3) == 0) {
        x = static_cast<float>(next(640));  // a jump
        y = static_cast<float>(next(360));
      } else {
        x += static_cast<float>(next(21)) - 10.0f;
        y += static_cast<float>(next(21)) - 10.0f;
      }
      if (next(15) == 0) shape = 1 - shape;
      track.samples.push_back({t, x, y, shape});
      if (next(6) == 0) clicks.push_back({t + next(300), x, y});
    }
    std::sort(clicks.begin(), clicks.end(),
              [](const ClickPoint& a, const ClickPoint& b) { return a.timestamp_ms < b.timestamp_ms; });
    const CursorPath whole(track, clicks, look, frame_ms);
    const CursorPath::LookAhead ahead = CursorPath::look_ahead(look, frame_ms);
    const std::uint64_t end = t + 3000;

    // The track and the clicks come apart, each known up to its own time.
    CursorPath live({}, {}, look, frame_ms);
    std::size_t samples_in = 0;
    std::size_t clicks_in = 0;
    std::uint64_t frame = 0;
    std::uint64_t track_known = 0, clicks_known = 0;
    while (track_known <= end || clicks_known <= end) {
      (next(2) ? track_known : clicks_known) += 1 + next(60);
      std::vector<CursorSample> more;
      while (samples_in < track.samples.size() && track.samples[samples_in].t_ms <= track_known)
        more.push_back(track.samples[samples_in++]);
      live.extend(samples_in == more.size() && !more.empty() ? track.shapes : std::vector<CursorShape>{}, more);
      while (clicks_in < clicks.size() && clicks[clicks_in].timestamp_ms <= clicks_known) ++clicks_in;
      live.set_clicks(std::span<const ClickPoint>(clicks.data(), clicks_in));
      // The frames the render may draw now, in time order.
      for (; frame + ahead.track_ms <= track_known && frame + ahead.clicks_ms <= clicks_known; frame += 33) {
        const auto a = live.at(frame), b = whole.at(frame);
        ASSERT_EQ(a.has_value(), b.has_value()) << "round " << round << " t " << frame;
        if (!a) continue;
        ASSERT_TRUE(a->x == b->x && a->y == b->y && a->shape == b->shape && a->opacity == b->opacity)
            << "round " << round << " t " << frame << ": " << a->x << "," << a->y << " vs " << b->x << "," << b->y;
      }
    }
    EXPECT_GT(frame, t) << "round " << round;
  }
}

// The canvas pixels the drawn shape changed, and their bounding box.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
Box changed(const base::RgbaFrame& canvas) {
  Box b;
  for (std::uint32_t y = 0; y < canvas.height; ++y)
    for (std::uint32_t x = 0; x < canvas.width; ++x)
      if (canvas.at(x, y)[0] != 0) {
        b.left = std::min<int>(b.left, x), b.top = std::min<int>(b.top, y);
        b.right = std::max<int>(b.right, x), b.bottom = std::max<int>(b.bottom, y);
      }
  return b;
}

base::RgbaFrame black(std::uint32_t w, std::uint32_t h) {
  base::RgbaFrame f(w, h);
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) f.pixels[i] = 255;
  return f;
}

TEST(CursorShapeDrawing, PutsTheHotspotOnThePointAndScales) {
  const CursorShape shape = solid_shape(4, 6, 1, 2);
  const composer::FrameRect all{0, 0, 100, 100};
  struct Case {
    float scale;
    int left, top, right, bottom;
  } cases[] = {
      // The hotspot pixel's centre at (50.5, 40.5): the shape from (49, 38) to (52, 43).
      {1.0f, 49, 38, 52, 43},
      {2.0f, 47, 35, 54, 46},
      {0.5f, 50, 39, 51, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    base::RgbaFrame canvas = black(100, 100);
    draw_cursor_shape(canvas, shape, 50.5f, 40.5f, c.scale, 1.0f, all);
    const Box b = changed(canvas);
    EXPECT_EQ(b.left, c.left);
    EXPECT_EQ(b.top, c.top);
    EXPECT_EQ(b.right, c.right);
    EXPECT_EQ(b.bottom, c.bottom);
  }
  // At scale 1 on whole pixels the shape is copied as it is.
  base::RgbaFrame canvas = black(100, 100);
  draw_cursor_shape(canvas, shape, 50.5f, 40.5f, 1.0f, 1.0f, all);
  EXPECT_EQ(canvas.at(49, 38)[1], shape.image.at(0, 0)[1]);
  EXPECT_EQ(canvas.at(52, 43)[1], shape.image.at(3, 5)[1]);
  // Clipped to the recording's window; half opacity blends.
  base::RgbaFrame clipped = black(100, 100);
  draw_cursor_shape(clipped, shape, 50.5f, 40.5f, 1.0f, 0.5f, composer::FrameRect{0, 0, 51, 100});
  const Box b = changed(clipped);
  EXPECT_EQ(b.right, 50);
  EXPECT_EQ(clipped.at(50, 40)[0], 125);
}

}  // namespace
}  // namespace velmora::overlay
