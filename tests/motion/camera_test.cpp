#include "motion/camera.hpp"

#include <gtest/gtest.h>

namespace velmora::motion {
namespace {

using capture::ClickPoint;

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

}  // namespace
}  // namespace velmora::motion
