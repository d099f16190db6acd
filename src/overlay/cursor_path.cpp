#include "overlay/cursor_path.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::overlay {
namespace {

constexpr std::uint64_t kStepMs = 2;

float smoothstep(float p) {
  p = std::clamp(p, 0.0f, 1.0f);
  return p * p * (3.0f - 2.0f * p);
}

}  // namespace

CursorPath::CursorPath(source::CursorTrack track, std::span<const source::ClickPoint> clicks,
                       const CursorLook& look, double frame_ms, const CursorSmoothing& smoothing)
    : clicks_(clicks.begin(), clicks.end()), look_(look), smoothing_(smoothing), frame_ms_(frame_ms) {
  extend(std::move(track.shapes), track.samples);
}

void CursorPath::extend(std::vector<source::CursorShape> shapes, std::span<const source::CursorSample> samples) {
  for (auto& shape : shapes) track_.shapes.push_back(std::move(shape));
  auto& held = track_.samples;
  for (const source::CursorSample& s : samples) {
    const bool moved = held.empty() || s.x != held.back().x || s.y != held.back().y;
    moved_at_.push_back(moved ? s.t_ms : moved_at_.back());
    held.push_back(s);
  }
  if (spring_.empty() && !held.empty()) {
    spring_t_ = held.front().t_ms;
    spring_x_ = held.front().x;
    spring_y_ = held.front().y;
  }
}

CursorPath::LookAhead CursorPath::look_ahead(const CursorLook& look, double frame_ms, const CursorSmoothing& smoothing) {
  if (look.mode != CursorMode::Smooth) return {};
  // The spring's next step chases the track look_ahead_ms ahead; a click pulls from a frame
  // and approach_ms before it.
  return {smoothing.look_ahead_ms + kStepMs,
          static_cast<std::uint64_t>(std::ceil(frame_ms)) + smoothing.approach_ms + 1};
}

std::size_t CursorPath::sample_before(std::uint64_t t) const {
  const auto& samples = track_.samples;
  const auto it = std::upper_bound(samples.begin(), samples.end(), t,
                                   [](std::uint64_t v, const source::CursorSample& s) { return v < s.t_ms; });
  return static_cast<std::size_t>(it - samples.begin()) - 1;
}

CursorPath::Point CursorPath::spring_at(std::uint64_t t) const {
  const auto& samples = track_.samples;
  const std::uint64_t t0 = samples.front().t_ms;
  const std::uint64_t rel = t - t0;
  const std::size_t i = static_cast<std::size_t>(rel / kStepMs);
  // A critically damped spring whose lag at steady speed is 2 / omega; it chases the track
  // look_ahead_ms ahead, so that lag is made up. Integrated exactly over 1 ms steps with the
  // target held, which keeps it stable at any step. It runs on past the last sample, so that
  // the point of any time depends only on the samples up to its look-ahead.
  const double omega = 2000.0 / static_cast<double>(std::max<std::uint64_t>(1, smoothing_.look_ahead_ms));
  const double decay = std::exp(-omega / 1000.0);
  while (spring_.size() <= i + 1) {
    const std::uint64_t at = spring_t_++;
    if ((at - t0) % kStepMs == 0) spring_.push_back({static_cast<float>(spring_x_), static_cast<float>(spring_y_)});
    const std::uint64_t ahead = at + smoothing_.look_ahead_ms;
    while (spring_target_ + 1 < samples.size() && samples[spring_target_ + 1].t_ms <= ahead) ++spring_target_;
    const auto step = [&](double& p, double& v, double goal) {
      // x(h) = goal + (d + (v + omega d) h) e^(-omega h), with d = p - goal, h = 1 ms.
      const double h = 0.001;
      const double d = p - goal;
      const double c = v + omega * d;
      p = goal + (d + c * h) * decay;
      v = (c - omega * (d + c * h)) * decay;
    };
    step(spring_x_, spring_vx_, samples[spring_target_].x);
    step(spring_y_, spring_vy_, samples[spring_target_].y);
  }
  const float f = static_cast<float>(rel % kStepMs) / static_cast<float>(kStepMs);
  return {spring_[i].x + (spring_[i + 1].x - spring_[i].x) * f, spring_[i].y + (spring_[i + 1].y - spring_[i].y) * f};
}

std::optional<CursorPose> CursorPath::at(std::uint64_t t) const {
  if (look_.mode == CursorMode::None || track_.empty() || t < track_.samples.front().t_ms) return std::nullopt;
  const std::size_t i = sample_before(t);
  const source::CursorSample& real = track_.samples[i];
  CursorPose pose{real.x, real.y, std::min<std::uint32_t>(real.shape, static_cast<std::uint32_t>(track_.shapes.size() - 1)),
                  1.0f};

  // The last click at or before t, and the first after it.
  const auto after = std::upper_bound(clicks_.begin(), clicks_.end(), t,
                                      [](std::uint64_t v, const source::ClickPoint& c) { return v < c.timestamp_ms; });
  const source::ClickPoint* last_click = after == clicks_.begin() ? nullptr : &*std::prev(after);
  const source::ClickPoint* next_click = after == clicks_.end() ? nullptr : &*after;

  if (look_.hide_idle_ms) {
    std::uint64_t active = moved_at_[i];
    if (last_click) active = std::max(active, last_click->timestamp_ms);
    const std::uint64_t idle = t - active;
    if (idle > *look_.hide_idle_ms) {
      const float fade = smoothing_.fade_ms == 0 ? 1.0f
                                                  : static_cast<float>(idle - *look_.hide_idle_ms) /
                                                        static_cast<float>(smoothing_.fade_ms);
      pose.opacity = 1.0f - std::min(1.0f, fade);
      if (pose.opacity <= 0.0f) return std::nullopt;
    }
  }
  if (look_.mode == CursorMode::Raw) return pose;

  Point p = spring_at(t);
  // Once the pointer has stood still for a while, the spring hands over to it.
  const float still = static_cast<float>(t - moved_at_[i]) / static_cast<float>(std::max<std::uint64_t>(1, smoothing_.settle_ms));
  const float settle = smoothstep(still);
  p = {p.x + (real.x - p.x) * settle, p.y + (real.y - p.y) * settle};

  // The pull onto the nearest click: full from a frame before it to a frame after.
  float pull = 0.0f;
  const source::ClickPoint* pulled = nullptr;
  const double hold = frame_ms_;
  const double ramp = static_cast<double>(std::max<std::uint64_t>(1, smoothing_.approach_ms));
  const double td = static_cast<double>(t);
  for (const source::ClickPoint* c : {last_click, next_click}) {
    if (!c) continue;
    const double distance = std::abs(td - static_cast<double>(c->timestamp_ms));
    // Leaving a click (a drag, say) lets go faster than arriving, so it never trails far.
    const double span = c == last_click ? ramp / 3.0 : ramp;
    const float w = distance <= hold ? 1.0f : 1.0f - smoothstep(static_cast<float>((distance - hold) / span));
    if (w > pull) {
      pull = w;
      pulled = c;
    }
  }
  if (pulled) p = {p.x + (pulled->x - p.x) * pull, p.y + (pulled->y - p.y) * pull};
  pose.x = p.x;
  pose.y = p.y;
  return pose;
}

}  // namespace velmora::overlay
