#include "motion/camera.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::motion {
namespace {

using source::ClickPoint;

TEST(EaseBezier, EndsAndMiddle) {
  EXPECT_EQ(ease_bezier(0.0f), 0.0f);
  EXPECT_EQ(ease_bezier(0.5f), 0.5f);
  EXPECT_EQ(ease_bezier(1.0f), 1.0f);
  EXPECT_NEAR(ease_bezier(0.25f), 3 * 0.0625f - 2 * 0.015625f, 1e-7f);
}

TEST(CameraAt, EdgesOfOneClicksWindow) {
  const ZoomConfig cfg;
  const std::vector<ClickPoint> clicks{{1000, 840.0f, 480.0f}};
  struct Case {
    std::uint64_t t;
    float zoom, fx, fy;
  } cases[] = {
      {0, 1.0f, 640.0f, 360.0f},      // before the click
      {999, 1.0f, 640.0f, 360.0f},
      {1000, 1.0f, 640.0f, 360.0f},   // e = 0: unzoomed
      {1225, 1.425f, 715.0f, 405.0f}, // e = 225: half strength
      {1450, 1.85f, 790.0f, 450.0f},  // e = 450: full zoom
      {2649, 1.85f, 790.0f, 450.0f},  // e = 1649: still holding
      {3100, 1.0f, 640.0f, 360.0f},   // e = 2100: eased out
      {3101, 1.0f, 640.0f, 360.0f},   // e = 2101: window over
  };
  for (const auto& c : cases) {
    const CameraState cam = camera_at(cfg, c.t, clicks);
    EXPECT_FLOAT_EQ(cam.zoom, c.zoom) << c.t;
    EXPECT_FLOAT_EQ(cam.focus_x, c.fx) << c.t;
    EXPECT_FLOAT_EQ(cam.focus_y, c.fy) << c.t;
  }
  EXPECT_EQ(camera_at(cfg, 1000, clicks).zoom, 1.0f);
  EXPECT_EQ(camera_at(cfg, 1450, clicks).zoom, 1.85f);
  EXPECT_EQ(camera_at(cfg, 3100, clicks).zoom, 1.0f);
  EXPECT_EQ(camera_at(cfg, 5, {}).zoom, 1.0f);
}

TEST(CameraAt, LatestClickTakesOverWithoutBlending) {
  const ZoomConfig cfg;
  const std::vector<ClickPoint> clicks{{0, 500.0f, 320.0f}, {50, 840.0f, 480.0f}};
  // At 40 ms the first click is easing in.
  EXPECT_GT(camera_at(cfg, 40, clicks).zoom, 1.0f);
  // At 50 ms the second one starts from scratch.
  const CameraState at50 = camera_at(cfg, 50, clicks);
  EXPECT_EQ(at50.zoom, 1.0f);
  EXPECT_EQ(at50.focus_x, 640.0f);
  const CameraState late = camera_at(cfg, 533, clicks);
  EXPECT_EQ(late.zoom, 1.85f);
  EXPECT_FLOAT_EQ(late.focus_x, 790.0f);
  EXPECT_FLOAT_EQ(late.focus_y, 450.0f);
  // Once the second window ends the first one (also over) does not come back.
  EXPECT_EQ(camera_at(cfg, 2200, clicks).zoom, 1.0f);
}

TEST(CameraAt, CentreClickOnlyZooms) {
  const ZoomConfig cfg;
  const std::vector<ClickPoint> clicks{{0, 640.0f, 360.0f}};
  const CameraState cam = camera_at(cfg, 600, clicks);
  EXPECT_EQ(cam.focus_x, 640.0f);
  EXPECT_EQ(cam.focus_y, 360.0f);
  EXPECT_EQ(cam.zoom, 1.85f);
}

// Samples every millisecond of [from, to] and returns the largest change of zoom and of focus
// between neighbouring samples, and the largest change of those changes (a velocity jump).
struct Motion {
  float zoom_speed = 0, focus_speed = 0, zoom_jerk = 0, focus_jerk = 0;
};
Motion sample_motion(const CameraPath& path, std::uint64_t from, std::uint64_t to) {
  Motion m;
  CameraState prev = path.at(from + 1);
  float prev_dz = prev.zoom - path.at(from).zoom, prev_dx = prev.focus_x - path.at(from).focus_x,
        prev_dy = prev.focus_y - path.at(from).focus_y;
  for (std::uint64_t t = from + 2; t <= to; ++t) {
    const CameraState now = path.at(t);
    const float dz = now.zoom - prev.zoom, dx = now.focus_x - prev.focus_x, dy = now.focus_y - prev.focus_y;
    m.zoom_speed = std::max(m.zoom_speed, std::abs(dz));
    m.focus_speed = std::max(m.focus_speed, std::hypot(dx, dy));
    m.zoom_jerk = std::max(m.zoom_jerk, std::abs(dz - prev_dz));
    m.focus_jerk = std::max(m.focus_jerk, std::hypot(dx - prev_dx, dy - prev_dy));
    prev = now;
    prev_dz = dz, prev_dx = dx, prev_dy = dy;
  }
  return m;
}

TEST(CameraPath, CloseClicksPanAtTheSameZoomAndTheZoomArrivesOnTime) {
  const CameraPathConfig cfg;  // 1280x720, x1.85, 1.2 s hold, 450 ms moves
  const std::vector<ClickPoint> clicks{{1000, 300.0f, 200.0f}, {1600, 900.0f, 500.0f}};
  const CameraPath path(cfg, clicks);
  // Already moving before the first click, there when it happens.
  EXPECT_EQ(path.at(500).zoom, 1.0f);
  EXPECT_GT(path.at(800).zoom, 1.0f);
  const CameraState first = path.at(1000);
  EXPECT_FLOAT_EQ(first.zoom, 1.85f);
  EXPECT_FLOAT_EQ(first.focus_x, 300.0f);
  EXPECT_FLOAT_EQ(first.focus_y, 200.0f);
  for (std::uint64_t t = 1000; t <= 1600 + cfg.hold_ms; t += 10) EXPECT_FLOAT_EQ(path.at(t).zoom, 1.85f) << t;
  const CameraState second = path.at(1600);
  EXPECT_FLOAT_EQ(second.focus_x, 900.0f);
  EXPECT_FLOAT_EQ(second.focus_y, 500.0f);
  // Out only after the hold since the last click.
  EXPECT_LT(path.at(1600 + cfg.hold_ms + 100).zoom, 1.85f);
  const CameraState out = path.at(1600 + cfg.hold_ms + cfg.move_ms);
  EXPECT_EQ(out.zoom, 1.0f);
  EXPECT_EQ(out.focus_x, 640.0f);
  EXPECT_EQ(path.at(100000).zoom, 1.0f);
}

TEST(CameraPath, MovesWithoutVelocityJumps) {
  const CameraPathConfig cfg;
  // Far apart, 600 ms apart, 50 ms apart, and one at the very start.
  const std::vector<ClickPoint> clicks{
      {0, 100.0f, 100.0f}, {5000, 300.0f, 200.0f}, {5600, 900.0f, 500.0f}, {5650, 1000.0f, 600.0f},
      {9000, 640.0f, 100.0f}};
  const CameraPath path(cfg, clicks);
  const Motion m = sample_motion(path, 0, 12000);
  // The fastest moves here are the squeezed ones, 200 ms long: the zoom in to the click at 0
  // (x1.85 and ~600 px) and the pan between the clicks 50 ms apart. On a smoothstep the peak
  // speed is 1.5 times the average and the speed changes by at most 6 / T^2 of the distance a
  // step; a jump in position or speed would be far above these.
  const float T = 200.0f;
  const float far = std::hypot(640.0f - 100.0f, 360.0f - 100.0f);
  EXPECT_LE(m.zoom_speed, 1.5f * 0.85f / T * 1.05f);
  EXPECT_LE(m.zoom_jerk, 6.0f * 0.85f / (T * T) * 1.1f);
  EXPECT_LE(m.focus_speed, 1.5f * far / T * 1.05f);
  EXPECT_LE(m.focus_jerk, 6.0f * far / (T * T) * 1.1f);
  // The far-apart clicks each got their own zoom in and out.
  EXPECT_EQ(path.at(3000).zoom, 1.0f);
  EXPECT_EQ(path.at(8000).zoom, 1.0f);
  EXPECT_FLOAT_EQ(path.at(9000).zoom, 1.85f);
}

TEST(CameraPath, ClicksMayCarryTheirOwnZoomOrNone) {
  CameraPathConfig cfg;
  const std::vector<ClickPoint> clicks{{1000, 300.0f, 200.0f}, {5000, 900.0f, 500.0f}, {9000, 600.0f, 300.0f}};
  const std::vector<float> zooms{2.5f, 1.0f, 1.85f};
  const CameraPath path(cfg, clicks, zooms);
  EXPECT_FLOAT_EQ(path.at(1000).zoom, 2.5f);
  // The click without zoom leaves the camera in the full view.
  for (std::uint64_t t = 4000; t <= 7000; t += 50) EXPECT_EQ(path.at(t).zoom, 1.0f) << t;
  EXPECT_FLOAT_EQ(path.at(9000).zoom, 1.85f);
  // A zoom of 1 for the whole render: the camera never moves.
  cfg.zoom = 1.0f;
  const CameraPath still(cfg, clicks);
  ASSERT_EQ(still.keys().size(), 1u);
  EXPECT_EQ(still.at(1000).zoom, 1.0f);
  // A longer hold keeps the camera in for a click 2.5 s later; the default one zooms out between.
  cfg.zoom = 1.85f;
  const std::vector<ClickPoint> spaced{{1000, 300.0f, 200.0f}, {3500, 900.0f, 500.0f}};
  EXPECT_EQ(CameraPath(cfg, spaced).at(2800).zoom, 1.0f);
  cfg.hold_ms = 2500;
  const CameraPath held(cfg, spaced);
  for (std::uint64_t t = 1000; t <= 3500; t += 10) EXPECT_FLOAT_EQ(held.at(t).zoom, 1.85f) << t;
}

}  // namespace
}  // namespace velmora::motion

namespace velmora::motion {
namespace {

// A camera planned while the clicks arrive gives the offline camera's picture at every moment
// it calls settled, and settles within the bounded look-ahead: however the clicks fall (runs that
// pan, runs that zoom out, a click just after a hold, clicks without zoom, a following view).
TEST(CameraSettled, PlannedFromTheKnownClicksItMatchesTheWholePath) {
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 120; ++round) {
    CameraPathConfig config;
    config.frame_width = 640;
    config.frame_height = 360;
    config.follow = round % 3 == 0;
    std::vector<source::ClickPoint> clicks;
    std::vector<float> zooms;
    std::uint64_t t = 0;
    const std::uint32_t count = 1 + next(6);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Gaps around the hold's end plus one or two moves are where the plan changes its mind.
      const std::uint64_t gaps[] = {0, 100, 449, 450, 900, 1200, 1650, 2099, 2100, 2101, 2550, 4000};
      t += gaps[next(12)] + next(40);
      clicks.push_back({t, static_cast<float>(next(640)), static_cast<float>(next(360))});
      zooms.push_back(next(5) == 0 ? 1.0f : 1.85f);
    }
    const CameraPath whole(config, clicks, zooms);
    const std::uint64_t end = t + config.hold_ms + 3 * config.move_ms;
    for (std::uint64_t known = 0; known <= end; known += 37) {
      std::size_t n = 0;
      while (n < clicks.size() && clicks[n].timestamp_ms <= known) ++n;
      const std::span<const source::ClickPoint> prefix(clicks.data(), n);
      const std::span<const float> prefix_zooms(zooms.data(), n);
      const CameraPath planned(config, prefix, prefix_zooms);
      for (std::uint64_t at = known > 1500 ? known - 1500 : 0; at <= known; at += 7) {
        const bool settled = camera_settled(config, prefix, prefix_zooms, known, at);
        // Never waits longer than two moves.
        if (at + 2 * config.move_ms < known) {
          EXPECT_TRUE(settled) << "round " << round << " t " << at;
        }
        if (!settled) continue;
        const CameraState a = planned.at(at), b = whole.at(at);
        ASSERT_TRUE(a.focus_x == b.focus_x && a.focus_y == b.focus_y && a.zoom == b.zoom)
            << "round " << round << ": known through " << known << ", camera at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::motion
