#pragma once
// The keys track in the studio's two use cases: listening to the keyboard while recording, and
// drawing the caption over the rendered canvas. Both need the key caption build (fonts and, for
// listening, X11 with xkbcommon); without it they say so.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/key_track.hpp"

namespace velmora::studio {

// A key listener on `display`, started with presses timed from `start`. The error says why
// keys cannot be recorded (no XInput 2, no keyboard extension, not built with key captions).
base::Outcome<std::unique_ptr<source::KeySource>> start_key_source(
    const std::string& display, source::MonotonicClock::time_point start);

// The presses made `origin_ms` or later after the listener's start, from that instant on
// (earlier ones at 0).
std::vector<source::KeyPress> shift_key_presses(std::vector<source::KeyPress> presses,
                                                 std::uint64_t origin_ms);

// The caption as one frame shows it, laid out: drawn later, on any thread, without the fonts.
class KeyCaptionShown {
 public:
  virtual ~KeyCaptionShown() = default;
  virtual void draw(base::RgbaFrame& canvas) const = 0;
};

// Draws the caption of time-ordered presses (in output time) over canvases of one size.
class KeyCaptions {
 public:
  virtual ~KeyCaptions() = default;
  // The caption shown at `t_ms`, nothing when none is. The last layout is kept for the next
  // frames, so ask in time order on one thread.
  virtual std::shared_ptr<const KeyCaptionShown> shown_at(std::uint64_t t_ms) = 0;
  void draw(base::RgbaFrame& canvas, std::uint64_t t_ms) {
    if (const auto caption = shown_at(t_ms)) caption->draw(canvas);
  }
  // Presses later than those given so far (a recording still arriving), in time order; only
  // the last caption can take them in, so the ones before stay as they are.
  virtual void extend(const std::vector<source::KeyPress>& more) = 0;
};

// Nothing to draw for no presses. Error: no font could be found, or no key captions in this
// build.
base::Outcome<std::unique_ptr<KeyCaptions>> make_key_captions(const std::vector<source::KeyPress>& presses,
                                                              std::uint32_t canvas_width,
                                                              std::uint32_t canvas_height);

}  // namespace velmora::studio
