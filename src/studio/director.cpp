#include "studio/director.hpp"

#include <utility>

namespace velmora::studio {
namespace {

// The click the ring marks at `t`: the latest within the synthetic camera's window of it.
const source::ClickPoint* active_click(std::uint64_t t, const std::vector<source::ClickPoint>& clicks) {
  const motion::ZoomConfig zoom;
  const std::uint64_t window = 2 * zoom.zoom_in_ms + zoom.hold_ms;
  for (auto it = clicks.rbegin(); it != clicks.rend(); ++it)
    if (it->timestamp_ms <= t && t - it->timestamp_ms <= window) return &*it;
  return nullptr;
}

motion::CameraPathConfig sized(motion::CameraPathConfig config, source::FrameSize size) {
  config.frame_width = static_cast<float>(size.width);
  config.frame_height = static_cast<float>(size.height);
  return config;
}

}  // namespace

SyntheticDirector::SyntheticDirector(const source::SyntheticRecording& recording, HaloRule halo)
    : recording_(&recording), halo_(std::move(halo)) {
  zoom_.frame_width = static_cast<float>(recording.width);
  zoom_.frame_height = static_cast<float>(recording.height);
}

FramePlan SyntheticDirector::plan_at(std::size_t index, std::uint64_t time_ms) const {
  FramePlan plan;
  plan.camera = motion::camera_at(zoom_, time_ms, recording_->clicks);
  // The halo sits on the camera's focus, sized by the frame's index.
  if (plan.camera.zoom > kHaloZoomThreshold)
    plan.halo = composer::ClickHalo{plan.camera.focus_x, plan.camera.focus_y, halo_(index)};
  return plan;
}

VideoDirector::VideoDirector(const composer::Compositor& compositor, VideoDirection direction,
                             DirectorFeeds feeds)
    : compositor_(compositor),
      size_(direction.size),
      config_(sized(direction.camera, direction.size)),
      clicks_(std::move(direction.clicks)),
      camera_path_(config_, clicks_, direction.click_zooms),
      click_style_(direction.click_style),
      cursor_(std::move(direction.cursor)),
      cursor_ahead_(overlay::CursorPath::look_ahead(direction.cursor_look, direction.frame_ms)),
      keys_(std::move(direction.keys)),
      feeds_(feeds) {
  // Without a click feed the clicks held are all there are.
  arriving_.complete = feeds_.clicks == nullptr;
}

void VideoDirector::take_clicks() {
  clicks_.clear();
  for (const auto& click : arriving_.clicks)
    if (const auto at = place_click(click, size_)) clicks_.push_back(*at);
  // Clicks that arrive carry no zoom of their own.
  camera_path_ = motion::CameraPath(config_, clicks_);
  if (cursor_) cursor_->path().set_clicks(clicks_);
}

void VideoDirector::wait_for_camera(std::uint64_t t) {
  // Mostly the clicks up to a move ahead settle it; a click near the end of a hold can turn the
  // zoom-out into a pan, which two moves ahead decide.
  for (std::uint64_t ahead : {config_.move_ms, 2 * config_.move_ms}) {
    if (arriving_.complete || motion::camera_settled(config_, arriving_.clicks, {}, arriving_.known_ms, t))
      break;
    const std::size_t known = arriving_.clicks.size();
    arriving_ = (*feeds_.clicks)(t + ahead + 1);
    if (arriving_.clicks.size() != known) take_clicks();
  }
}

void VideoDirector::wait_for_cursor(std::uint64_t t) {
  while (!arriving_.complete && (!clicks_asked_ || arriving_.known_ms < t + cursor_ahead_.clicks_ms)) {
    const std::size_t known = arriving_.clicks.size();
    arriving_ = (*feeds_.clicks)(t + cursor_ahead_.clicks_ms);
    clicks_asked_ = true;
    if (arriving_.clicks.size() != known) take_clicks();
  }
  while (!arriving_cursor_.complete &&
         (!cursor_asked_ || arriving_cursor_.known_ms < t + cursor_ahead_.track_ms)) {
    const source::CursorTrack& held = cursor_->path().track();
    arriving_cursor_ = (*feeds_.cursor)(t + cursor_ahead_.track_ms, held.shapes.size(), held.samples.size());
    cursor_asked_ = true;
    cursor_->path().extend(std::move(arriving_cursor_.more.shapes), arriving_cursor_.more.samples);
  }
}

base::Status VideoDirector::wait_for_keys(std::uint64_t t) {
  std::vector<source::KeyPress> more;
  while (!arriving_keys_.complete && (!keys_asked_ || arriving_keys_.known_ms < t)) {
    arriving_keys_ = (*feeds_.keys)(t, keys_held_ + more.size());
    keys_asked_ = true;
    for (auto& p : arriving_keys_.more) more.push_back(std::move(p));
  }
  if (more.empty()) return {};
  keys_held_ += more.size();
  if (keys_) {
    keys_->extend(more);
    return {};
  }
  // The first presses: the caption (and its fonts) is made now.
  const composer::CanvasConfig& canvas = compositor_.config();
  auto made = make_key_captions(more, canvas.width, canvas.height);
  if (!made.has_value()) return base::unexpected(made.error());
  keys_ = std::move(made.value());
  return {};
}

base::Outcome<FramePlan> VideoDirector::plan(std::size_t, std::uint64_t t) {
  if (feeds_.clicks) wait_for_camera(t);
  if (feeds_.cursor && cursor_) wait_for_cursor(t);
  if (feeds_.keys)
    if (auto s = wait_for_keys(t); !s.has_value()) return base::error_of(s);
  FramePlan plan;
  plan.camera = camera_path_.at(t);
  const auto to_canvas = [&](const source::ClickPoint& click) {
    return compositor_.to_canvas(size_.width, size_.height, plan.camera, click.x, click.y);
  };
  // The ring sits on the click itself, mapped into the canvas like the recording's pixels.
  if (click_style_ == RenderClickStyle::Ring && plan.camera.zoom > kHaloZoomThreshold)
    if (const source::ClickPoint* click = active_click(t, clicks_)) {
      const composer::CanvasPoint at = to_canvas(*click);
      plan.halo = composer::ClickHalo{at.x, at.y, kRenderHaloRadius};
    }
  if (click_style_ == RenderClickStyle::Ripple) {
    const composer::CanvasConfig& canvas = compositor_.config();
    for (const source::ClickPoint& click : clicks_) {
      if (click.timestamp_ms > t) break;
      if (auto ripple =
              composer::ripple_at(t - click.timestamp_ms, to_canvas(click), canvas.width, canvas.height))
        plan.ripples.push_back(*ripple);
    }
  }
  if (cursor_) plan.cursor = cursor_->mark_at(compositor_, size_, plan.camera, t);
  if (keys_) plan.keys = keys_->shown_at(t);
  return plan;
}

}  // namespace velmora::studio
