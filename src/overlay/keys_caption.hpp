#pragma once
// The keys a recording's user pressed, shown as a rounded caption at the bottom of the canvas:
// it appears with the first press of a group, grows with each press, stays a moment after the
// last one and fades out; the next group replaces it at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "source/key_track.hpp"
#include "text/font_stack.hpp"

namespace velmora::overlay {

inline constexpr std::uint64_t kKeysHoldMs = 1200;  // fully shown after a group's last press
inline constexpr std::uint64_t kKeysFadeMs = 300;   // then fading to nothing

// Where the caption is at some moment and how opaque.
struct KeysCaptionBox {
  int x = 0, y = 0;
  int width = 0, height = 0;
  float opacity = 0.0f;  // 0..1
  std::string text;      // as drawn (its start cut to "…" when too wide for the canvas)
};

// The caption as one frame shows it, with its text laid out: drawn later, on any thread.
struct KeysCaptionShown {
  KeysCaptionBox box;
  std::shared_ptr<const text::TextMask> mask;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  float radius = 0.0f;  // of the box's corners
  int pad_x = 0, pad_y = 0;
};

class KeysCaptionDrawer {
 public:
  // `fonts` must outlive the drawer.
  KeysCaptionDrawer(std::vector<source::KeyCaption> captions, text::FontStack& fonts,
                    std::uint32_t canvas_width, std::uint32_t canvas_height);

  // For presses that came since: `from_last` takes the place of the last caption (grouped
  // again from its presses and the new ones, which only it can take in) and follows the rest.
  void regroup_last(std::vector<source::KeyCaption> from_last);

  // The caption shown at `t_ms`; nothing when none is.
  std::optional<KeysCaptionBox> at(std::uint64_t t_ms);
  // The same with the text laid out; the last layout is kept, so ask in time order.
  std::optional<KeysCaptionShown> shown(std::uint64_t t_ms);
  // Blends the caption shown at `t_ms` into `canvas` (of the size given above).
  void draw(base::RgbaFrame& canvas, std::uint64_t t_ms);
  // Blends a caption worked out before into `canvas`; nothing on a canvas of another size.
  static void draw(base::RgbaFrame& canvas, const KeysCaptionShown& shown);

  std::uint32_t pixel_size() const { return pixel_size_; }

 private:
  const std::shared_ptr<const text::TextMask>& mask_for(const std::string& text);

  std::vector<source::KeyCaption> captions_;
  text::FontStack& fonts_;
  std::uint32_t canvas_width_;
  std::uint32_t canvas_height_;
  std::uint32_t pixel_size_;
  int pad_x_, pad_y_, margin_bottom_;
  std::uint32_t max_text_width_;
  // The last text laid out, since a caption stays the same for many frames.
  std::string cached_source_;
  std::string cached_text_;
  // Shared with the frames that show it, which may still be drawn after the next layout.
  std::shared_ptr<const text::TextMask> cached_mask_;
};

}  // namespace velmora::overlay
