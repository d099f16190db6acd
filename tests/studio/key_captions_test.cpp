// The caption of a recording rendered while it is made: told the presses known up to each
// frame (or somewhat past it, as a feed answers), it draws what the caption of all of them
// draws, through typing, named keys pressed again, combinations, presses at the same moment and
// pauses on either side of the grouping gap.
#ifdef VELMORA_HAVE_KEYS
#include "studio/key_captions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "overlay/keys_caption.hpp"

namespace velmora::studio {
namespace {

using source::KeyPress;

constexpr std::uint32_t kW = 480, kH = 270;

base::RgbaFrame grey() {
  base::RgbaFrame f(kW, kH);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = f.pixels[i + 1] = f.pixels[i + 2] = 128;
    f.pixels[i + 3] = 255;
  }
  return f;
}

TEST(KeyCaptionsExtended, PressesKnownUpToAFrameDrawWhatAllOfThemDraw) {
  const std::vector<KeyPress> kinds{{0, "a", 0, "a"},
                                    {0, "b", 0, "b"},
                                    {0, "\u232b", 0, ""},
                                    {0, "Enter", 0, ""},
                                    {0, "C", source::kModCtrl, ""},
                                    {0, "P", static_cast<std::uint8_t>(source::kModCtrl | source::kModShift), ""},
                                    {0, "\u2190", source::kModAlt, ""}};
  const std::vector<std::uint64_t> pauses{0, 1, 40, 150, 999, 1000, 1001, 1199, 1200, 1201, 1499, 1500, 1501, 2500};
  const base::RgbaFrame background = grey();
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    std::vector<KeyPress> presses;
    std::uint64_t t = std::uniform_int_distribution<std::uint64_t>(0, 300)(random);
    for (int i = 0; i < 40; ++i) {
      KeyPress p = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
      t += pauses[std::uniform_int_distribution<std::size_t>(0, pauses.size() - 1)(random)];
      p.t_ms = t;
      presses.push_back(p);
    }
    auto whole = make_key_captions(presses, kW, kH);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // Told exactly up to each frame, and at times somewhat past it.
    struct Live {
      std::unique_ptr<KeyCaptions> captions;
      std::size_t known = 0;
    };
    Live lives[2];
    std::size_t shown = 0;
    const std::uint64_t end = presses.back().t_ms + overlay::kKeysHoldMs + overlay::kKeysFadeMs + 100;
    for (std::uint64_t frame = 0; frame <= end; frame += 9) {
      base::RgbaFrame expected = background;
      whole.value()->draw(expected, frame);
      if (expected.pixels != background.pixels) ++shown;
      for (int l = 0; l < 2; ++l) {
        Live& live = lives[l];
        const std::uint64_t until =
            frame + (l == 0 || random() % 4 != 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, 400)(random));
        std::size_t upto = live.known;
        while (upto < presses.size() && presses[upto].t_ms <= until) ++upto;
        if (upto != live.known) {
          const std::vector<KeyPress> more(presses.begin() + static_cast<long>(live.known),
                                           presses.begin() + static_cast<long>(upto));
          live.known = upto;
          if (live.captions) {
            live.captions->extend(more);
          } else {
            auto made = make_key_captions(more, kW, kH);
            ASSERT_TRUE(made.has_value()) << made.error();
            live.captions = std::move(made.value());
          }
        }
        base::RgbaFrame got = background;
        if (live.captions) live.captions->draw(got, frame);
        ASSERT_TRUE(got.pixels == expected.pixels) << "seed " << seed << ", told " << (l == 0 ? "up to" : "past")
                                                   << " the frame, at " << frame << " ms";
      }
    }
    EXPECT_GT(shown, 50u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velmora::studio
#endif
