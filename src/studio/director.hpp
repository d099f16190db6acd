#pragma once
// What each output frame shows, decided once per frame, in frame order, before it is drawn: the
// camera, the click halo, the ripples, the pointer and the key caption. Everything stateful of a
// render lives here (the camera path planned again as clicks arrive, the pointer's spring, the
// caption's layout cache, the waits on the feeds of a render made while it is recorded); the plan
// it gives is plain data, which the compositor draws on any thread (compose_planned in
// frame_pipeline.hpp).
//
// Two rule sets: the synthetic commands' (the camera of motion::camera_at, the halo at the
// camera's focus with a radius by frame index) and users' recordings' (the camera path, the ring
// on the click mapped into the canvas or a ripple per click, a cursor track, key captions).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "source/synthetic_recording.hpp"
#include "composer/compositor.hpp"
#include "motion/camera.hpp"
#include "overlay/cursor_overlay.hpp"
#include "studio/key_captions.hpp"
#include "studio/video_render.hpp"

namespace velmora::studio {

// Halo radius for frame index i.
using HaloRule = std::function<float(std::size_t)>;

// Frames above this zoom carry a click halo.
inline constexpr float kHaloZoomThreshold = 1.2f;

// One frame's plan, drawn in this order over the framed recording: the halo, the ripples, the
// pointer, the key caption.
struct FramePlan {
  motion::CameraState camera;
  std::optional<composer::ClickHalo> halo;
  std::vector<composer::ClickRipple> ripples;
  std::optional<overlay::CursorMark> cursor;
  std::shared_ptr<const KeyCaptionShown> keys;
};

class FrameDirector {
 public:
  virtual ~FrameDirector() = default;
  // The plan of frame `index`, shown at output time `time_ms`. Called once per frame, in frame
  // order, on one thread; it may wait for what a feed has not told yet. Error: what the frame
  // needs cannot be made (the fonts of key captions that arrive).
  virtual base::Outcome<FramePlan> plan(std::size_t index, std::uint64_t time_ms) = 0;
};

// The synthetic commands' rules, for a recording of the synthetic desktop. Holds the recording
// by reference. Its plan depends on nothing but the frame, so plan_at may be asked from any
// thread in any order.
class SyntheticDirector final : public FrameDirector {
 public:
  SyntheticDirector(const source::SyntheticRecording& recording, HaloRule halo);
  FramePlan plan_at(std::size_t index, std::uint64_t time_ms) const;
  base::Outcome<FramePlan> plan(std::size_t index, std::uint64_t time_ms) override {
    return plan_at(index, time_ms);
  }

 private:
  const source::SyntheticRecording* recording_;
  motion::ZoomConfig zoom_;
  HaloRule halo_;
};

// What a user's render is directed by, all in output time, clicks placed in the input's pixels
// and in time order.
struct VideoDirection {
  source::FrameSize size;          // the input's
  motion::CameraPathConfig camera;  // its frame size is taken from `size`
  std::vector<source::ClickPoint> clicks;
  std::vector<float> click_zooms;  // one per click, or empty: every click at camera.zoom
  RenderClickStyle click_style = RenderClickStyle::Ripple;
  std::optional<overlay::CursorOverlay> cursor;
  overlay::CursorLook cursor_look;  // how far the pointer looks ahead, for a cursor feed
  double frame_ms = 1000.0 / 30.0;  // the output's frame interval
  std::unique_ptr<KeyCaptions> keys;
};

// What arrives while a render runs (render_frames): each may be left out, and then what the
// direction holds is all there is.
struct DirectorFeeds {
  // One member per feed; each is waited on in plan(), in this order.
  const ClickFeed* clicks = nullptr;
  const CursorFeed* cursor = nullptr;  // used with direction.cursor only
  const KeyFeed* keys = nullptr;
};

// Users' rules. With feeds, each frame waits until the clicks settle the camera at its time
// (motion::camera_settled), with a cursor until the track and the clicks are known as far past
// it as the pointer looks ahead (overlay::CursorPath::look_ahead), and until the key presses are
// known up to its time (a caption at t is made of the presses up to t alone): so every plan is
// the one the whole lists give, and the feeds are asked no further than that.
class VideoDirector final : public FrameDirector {
 public:
  // `compositor` maps the input's points into the canvas; it must outlive the director.
  VideoDirector(const composer::Compositor& compositor, VideoDirection direction, DirectorFeeds feeds = {});
  base::Outcome<FramePlan> plan(std::size_t index, std::uint64_t time_ms) override;
  // The clicks known so far (all of them once the feeds are complete).
  const std::vector<source::ClickPoint>& clicks() const { return clicks_; }
  // The camera of every output time, when it is known ahead of the frames (no click feed):
  // what plan() takes the camera from.
  const motion::CameraPath* fixed_camera() const { return feeds_.clicks ? nullptr : &camera_path_; }

 private:
  void wait_for_camera(std::uint64_t t);
  void wait_for_cursor(std::uint64_t t);
  base::Status wait_for_keys(std::uint64_t t);
  // The feed's clicks replace those held; the camera is planned again.
  void take_clicks();

  const composer::Compositor& compositor_;
  source::FrameSize size_;
  motion::CameraPathConfig config_;
  std::vector<source::ClickPoint> clicks_;
  motion::CameraPath camera_path_;
  RenderClickStyle click_style_;
  std::optional<overlay::CursorOverlay> cursor_;
  overlay::CursorPath::LookAhead cursor_ahead_;
  std::unique_ptr<KeyCaptions> keys_;
  DirectorFeeds feeds_;
  ArrivingClicks arriving_;
  ArrivingCursor arriving_cursor_;
  ArrivingKeys arriving_keys_;
  std::size_t keys_held_ = 0;
  // Nothing is known before a feed is first asked, not even the moment 0.
  bool clicks_asked_ = false;
  bool cursor_asked_ = false;
  bool keys_asked_ = false;
};

}  // namespace velmora::studio
