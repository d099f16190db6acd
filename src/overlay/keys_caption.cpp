#include "overlay/keys_caption.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::overlay {
namespace {

// The caption at t is made of the presses up to t alone, which a render of a recording still
// being made relies on: a later press joins a caption only within the gap after its last press,
// while it is still fully shown, and so changes neither its text nor its opacity before then.
static_assert(source::kKeyCaptionGapMs <= kKeysHoldMs);

constexpr float kBoxOpacity = 0.82f;
constexpr std::uint8_t kBox[3] = {18, 20, 26};
constexpr std::uint8_t kInk[3] = {255, 255, 255};

// Byte offsets where code points start, so that a cut never splits a character.
std::vector<std::size_t> starts(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) out.push_back(i);
  return out;
}

std::uint8_t mix(std::uint8_t under, std::uint8_t over, float a) {
  return static_cast<std::uint8_t>(
      std::lround(static_cast<float>(under) * (1.0f - a) + static_cast<float>(over) * a));
}

}  // namespace

KeysCaptionDrawer::KeysCaptionDrawer(std::vector<source::KeyCaption> captions, text::FontStack& fonts,
                                     std::uint32_t canvas_width, std::uint32_t canvas_height)
    : captions_(std::move(captions)),
      fonts_(fonts),
      canvas_width_(canvas_width),
      canvas_height_(canvas_height) {
  // Sized by the canvas's shorter side: 32 px on 720p, the same on a 9:16 canvas.
  const std::uint32_t side = std::min(canvas_width, canvas_height);
  pixel_size_ = std::max<std::uint32_t>(10, side * 4 / 90);
  pad_x_ = static_cast<int>(pixel_size_ * 3 / 4);
  pad_y_ = static_cast<int>(pixel_size_ * 3 / 8);
  margin_bottom_ = static_cast<int>(side / 20);
  const int room = static_cast<int>(canvas_width) - 2 * static_cast<int>(side / 12) - 2 * pad_x_;
  max_text_width_ = static_cast<std::uint32_t>(std::max(room, static_cast<int>(pixel_size_)));
}

const std::shared_ptr<const text::TextMask>& KeysCaptionDrawer::mask_for(const std::string& text) {
  if (text == cached_source_ && cached_mask_ && !cached_mask_->coverage.empty()) return cached_mask_;
  cached_source_ = text;
  cached_text_ = text;
  text::TextMask mask = fonts_.render(text, pixel_size_);
  if (mask.width > max_text_width_) {
    // Keep the latest typing: the longest end of the text that fits after an ellipsis.
    const std::vector<std::size_t> at = starts(text);
    std::size_t lo = 1, hi = at.size();  // dropping at[lo - 1] .. ; hi always fits (empty tail)
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      const std::string tail = "\u2026" + text.substr(at[mid]);
      if (fonts_.render(tail, pixel_size_).width <= max_text_width_)
        hi = mid;
      else
        lo = mid + 1;
    }
    cached_text_ = "\u2026" + (lo < at.size() ? text.substr(at[lo]) : std::string());
    mask = fonts_.render(cached_text_, pixel_size_);
  }
  cached_mask_ = std::make_shared<const text::TextMask>(std::move(mask));
  return cached_mask_;
}

void KeysCaptionDrawer::regroup_last(std::vector<source::KeyCaption> from_last) {
  if (!captions_.empty()) captions_.pop_back();
  for (source::KeyCaption& c : from_last) captions_.push_back(std::move(c));
}

std::optional<KeysCaptionBox> KeysCaptionDrawer::at(std::uint64_t t) {
  for (std::size_t i = 0; i < captions_.size(); ++i) {
    const source::KeyCaption& c = captions_[i];
    if (t < c.steps.front().t_ms) break;
    std::uint64_t end = c.last_ms() + kKeysHoldMs + kKeysFadeMs;
    if (i + 1 < captions_.size()) end = std::min(end, captions_[i + 1].steps.front().t_ms);
    if (t >= end) continue;
    const source::KeyCaptionStep* step = &c.steps.front();
    for (const auto& s : c.steps)
      if (s.t_ms <= t) step = &s;
    KeysCaptionBox box;
    const text::TextMask& mask = *mask_for(step->text);
    box.text = cached_text_;
    box.width = static_cast<int>(mask.width) + 2 * pad_x_;
    box.height = static_cast<int>(mask.height) + 2 * pad_y_;
    box.x = (static_cast<int>(canvas_width_) - box.width) / 2;
    box.y = static_cast<int>(canvas_height_) - margin_bottom_ - box.height;
    const std::uint64_t fade_from = c.last_ms() + kKeysHoldMs;
    box.opacity =
        t < fade_from ? 1.0f : 1.0f - static_cast<float>(t - fade_from) / static_cast<float>(kKeysFadeMs);
    if (box.opacity <= 0.0f) return std::nullopt;
    return box;
  }
  return std::nullopt;
}

std::optional<KeysCaptionShown> KeysCaptionDrawer::shown(std::uint64_t t) {
  auto box = at(t);
  if (!box) return std::nullopt;
  KeysCaptionShown caption{std::move(*box), cached_mask_, canvas_width_, canvas_height_};
  caption.radius =
      std::min(static_cast<float>(caption.box.height) / 2.0f, static_cast<float>(pixel_size_) * 0.55f);
  caption.pad_x = pad_x_;
  caption.pad_y = pad_y_;
  return caption;
}

void KeysCaptionDrawer::draw(base::RgbaFrame& canvas, std::uint64_t t) {
  if (const auto caption = shown(t)) draw(canvas, *caption);
}

void KeysCaptionDrawer::draw(base::RgbaFrame& canvas, const KeysCaptionShown& shown) {
  if (!shown.mask || canvas.width != shown.canvas_width || canvas.height != shown.canvas_height) return;
  const KeysCaptionBox* box = &shown.box;
  const text::TextMask& mask = *shown.mask;
  const float radius = shown.radius;
  const int x0 = std::max(0, box->x), y0 = std::max(0, box->y);
  const int x1 = std::min(static_cast<int>(canvas.width), box->x + box->width);
  const int y1 = std::min(static_cast<int>(canvas.height), box->y + box->height);
  const float left = static_cast<float>(box->x) + radius,
              right = static_cast<float>(box->x + box->width) - radius;
  const float top = static_cast<float>(box->y) + radius,
              bottom = static_cast<float>(box->y + box->height) - radius;
  const int text_x = box->x + shown.pad_x, text_y = box->y + shown.pad_y;
  for (int y = y0; y < y1; ++y) {
    const float cy = static_cast<float>(y) + 0.5f;
    const float dy = std::max({top - cy, cy - bottom, 0.0f});
    for (int x = x0; x < x1; ++x) {
      const float cx = static_cast<float>(x) + 0.5f;
      const float dx = std::max({left - cx, cx - right, 0.0f});
      // Anti-aliased corners: the pixel's share inside the rounded edge.
      const float inside = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
      if (inside <= 0.0f) continue;
      std::uint8_t* p = canvas.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      const float a = inside * kBoxOpacity * box->opacity;
      for (int k = 0; k < 3; ++k) p[k] = mix(p[k], kBox[k], a);
      const int mx = x - text_x, my = y - text_y;
      if (mx >= 0 && my >= 0 && mx < static_cast<int>(mask.width) && my < static_cast<int>(mask.height)) {
        const std::uint8_t c = mask.coverage[static_cast<std::size_t>(my) * mask.width + mx];
        if (c == 0) continue;
        const float ink = static_cast<float>(c) / 255.0f * box->opacity;
        for (int k = 0; k < 3; ++k) p[k] = mix(p[k], kInk[k], ink);
      }
    }
  }
}

}  // namespace velmora::overlay
