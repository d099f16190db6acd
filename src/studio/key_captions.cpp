#include "studio/key_captions.hpp"

#ifdef VELMORA_HAVE_KEYS
#include "overlay/keys_caption.hpp"
#include "text/font_stack.hpp"
#if defined(VELMORA_HAVE_X11)
#include "platform/x11/key_source.hpp"
#endif
#endif

namespace velmora::studio {

base::Outcome<std::unique_ptr<source::KeySource>> start_key_source(
    const std::string& display, source::MonotonicClock::time_point start) {
#if defined(VELMORA_HAVE_KEYS) && defined(VELMORA_HAVE_X11)
  auto source = platform::x11::X11KeySource::open(display);
  if (!source.has_value()) return base::unexpected(source.error());
  if (auto started = source.value()->start(start); !started.has_value())
    return base::unexpected(started.error());
  return std::unique_ptr<source::KeySource>(std::move(source.value()));
#else
  (void)display;
  (void)start;
  return base::unexpected(std::string("This build of velmora cannot record keys"));
#endif
}

std::vector<source::KeyPress> shift_key_presses(std::vector<source::KeyPress> presses,
                                                 std::uint64_t origin_ms) {
  for (auto& p : presses) p.t_ms = p.t_ms > origin_ms ? p.t_ms - origin_ms : 0;
  return presses;
}

#ifdef VELMORA_HAVE_KEYS
namespace {

class DrawnKeyCaptions : public KeyCaptions {
  class Shown final : public KeyCaptionShown {
   public:
    explicit Shown(overlay::KeysCaptionShown caption) : caption_(std::move(caption)) {}
    void draw(base::RgbaFrame& canvas) const override { overlay::KeysCaptionDrawer::draw(canvas, caption_); }

   private:
    overlay::KeysCaptionShown caption_;
  };

 public:
  DrawnKeyCaptions(std::unique_ptr<text::FontStack> fonts, const std::vector<source::KeyPress>& presses,
                   std::uint32_t width, std::uint32_t height)
      : fonts_(std::move(fonts)), drawer_(group(presses), *fonts_, width, height) {}
  std::shared_ptr<const KeyCaptionShown> shown_at(std::uint64_t t_ms) override {
    auto caption = drawer_.shown(t_ms);
    if (!caption) return nullptr;
    return std::make_shared<const Shown>(std::move(*caption));
  }
  void extend(const std::vector<source::KeyPress>& more) override {
    if (more.empty()) return;
    std::vector<source::KeyPress> presses = last_;
    presses.insert(presses.end(), more.begin(), more.end());
    drawer_.regroup_last(group(presses));
  }

 private:
  // Groups presses that start a caption, keeping those of the last one in last_.
  std::vector<source::KeyCaption> group(const std::vector<source::KeyPress>& presses) {
    std::vector<source::KeyCaption> captions = source::group_key_presses(presses);
    // A caption has a step for each of its presses.
    const std::size_t in_last = captions.empty() ? 0 : captions.back().steps.size();
    last_.assign(presses.end() - static_cast<std::ptrdiff_t>(in_last), presses.end());
    return captions;
  }

  std::unique_ptr<text::FontStack> fonts_;
  std::vector<source::KeyPress> last_;  // the presses of the last caption
  overlay::KeysCaptionDrawer drawer_;
};

}  // namespace
#endif

base::Outcome<std::unique_ptr<KeyCaptions>> make_key_captions(const std::vector<source::KeyPress>& presses,
                                                              std::uint32_t canvas_width,
                                                              std::uint32_t canvas_height) {
  if (presses.empty()) return std::unique_ptr<KeyCaptions>();
#ifdef VELMORA_HAVE_KEYS
  auto fonts = text::FontStack::open();
  if (!fonts.has_value()) return base::unexpected("Cannot draw the keys: " + fonts.error());
  return std::unique_ptr<KeyCaptions>(
      std::make_unique<DrawnKeyCaptions>(std::move(fonts.value()), presses, canvas_width, canvas_height));
#else
  (void)canvas_width;
  (void)canvas_height;
  return base::unexpected(std::string("This build of velmora cannot draw key captions"));
#endif
}

}  // namespace velmora::studio
