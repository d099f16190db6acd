// The keys caption on a canvas: it appears with the first press, grows, stays, fades and is
// gone; a new group replaces it; text too wide for the canvas keeps its end.
#ifdef VELMORA_HAVE_KEYS
#include "overlay/keys_caption.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::overlay {
namespace {

using source::KeyPress;

constexpr std::uint32_t kW = 640, kH = 360;

base::RgbaFrame grey() {
  base::RgbaFrame f(kW, kH);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = f.pixels[i + 1] = f.pixels[i + 2] = 128;
    f.pixels[i + 3] = 255;
  }
  return f;
}

struct Counts {
  std::size_t changed = 0, dark = 0, bright = 0;
};
Counts count(const base::RgbaFrame& f) {
  Counts c;
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    const int v = f.pixels[i];
    if (v != 128) ++c.changed;
    if (v < 50) ++c.dark;
    if (v > 230) ++c.bright;
  }
  return c;
}

class KeysCaptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = text::FontStack::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    fonts_ = std::move(opened.value());
  }
  Counts at(KeysCaptionDrawer& d, std::uint64_t t) {
    base::RgbaFrame f = grey();
    d.draw(f, t);
    return count(f);
  }
  std::unique_ptr<text::FontStack> fonts_;
};

TEST_F(KeysCaptionTest, AppearsGrowsFadesAndIsGone) {
  const std::vector<KeyPress> presses{{1000, "l", 0, "l"}, {1100, "s", 0, "s"}, {1400, "Enter", 0, ""}};
  KeysCaptionDrawer d(source::group_key_presses(presses), *fonts_, kW, kH);
  EXPECT_EQ(at(d, 999).changed, 0u);
  const Counts first = at(d, 1000);
  EXPECT_GT(first.dark, 500u) << "no box";
  EXPECT_GT(first.bright, 20u) << "no text";
  const auto box_first = d.at(1000);
  const auto box_last = d.at(1400);
  ASSERT_TRUE(box_first && box_last);
  EXPECT_EQ(box_first->text, "l");
  EXPECT_EQ(box_last->text, "ls Enter");
  EXPECT_GT(box_last->width, box_first->width);
  // At the bottom of the canvas, in the middle, inside it.
  EXPECT_EQ(box_last->x + box_last->width / 2, static_cast<int>(kW) / 2);
  EXPECT_GT(box_last->y, static_cast<int>(kH) * 3 / 4);
  EXPECT_LT(box_last->y + box_last->height, static_cast<int>(kH));
  // The whole caption, and everything drawn is inside its box.
  base::RgbaFrame f = grey();
  d.draw(f, 1400);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      const bool inside =
          static_cast<int>(x) >= box_last->x && static_cast<int>(x) < box_last->x + box_last->width &&
          static_cast<int>(y) >= box_last->y && static_cast<int>(y) < box_last->y + box_last->height;
      if (!inside) {
        ASSERT_EQ(f.at(x, y)[0], 128) << x << "," << y;
      }
    }
  const Counts full = count(f);
  // Held, then fading: half way the box is no longer dark, the text no longer white.
  const Counts held = at(d, 1400 + kKeysHoldMs - 1);
  EXPECT_EQ(held.dark, full.dark);
  EXPECT_EQ(held.bright, full.bright);
  const Counts fading = at(d, 1400 + kKeysHoldMs + kKeysFadeMs / 2);
  EXPECT_GT(fading.changed, 0u);
  EXPECT_EQ(fading.dark, 0u);
  EXPECT_LT(fading.bright, full.bright / 4);
  EXPECT_EQ(at(d, 1400 + kKeysHoldMs + kKeysFadeMs).changed, 0u);
  EXPECT_FALSE(d.at(1400 + kKeysHoldMs + kKeysFadeMs));
}

TEST_F(KeysCaptionTest, ANewGroupReplacesTheCaptionAtOnce) {
  // A pause longer than the gap but shorter than the caption's stay.
  const std::uint64_t next = source::kKeyCaptionGapMs + 100;
  ASSERT_LT(next, kKeysHoldMs);
  const std::vector<KeyPress> presses{{0, "a", 0, "a"}, {next, "C", source::kModCtrl, ""}};
  KeysCaptionDrawer d(source::group_key_presses(presses), *fonts_, kW, kH);
  ASSERT_TRUE(d.at(next - 1) && d.at(next));
  EXPECT_EQ(d.at(next - 1)->text, "a");
  EXPECT_FLOAT_EQ(d.at(next - 1)->opacity, 1.0f);
  EXPECT_EQ(d.at(next)->text, "Ctrl+C");
  EXPECT_FLOAT_EQ(d.at(next)->opacity, 1.0f);
}

TEST_F(KeysCaptionTest, TooLongATextKeepsItsLatestPart) {
  std::vector<KeyPress> presses;
  const std::string typed = "the quick brown fox jumps over the lazy dog and keeps on typing until the end";
  for (std::size_t i = 0; i < typed.size(); ++i)
    presses.push_back({i * 50, typed.substr(i, 1), 0, typed.substr(i, 1)});
  KeysCaptionDrawer d(source::group_key_presses(presses), *fonts_, kW, kH);
  const auto box = d.at(presses.back().t_ms);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text.rfind("\u2026", 0), 0u) << box->text;
  EXPECT_NE(box->text.find("until the end"), std::string::npos) << box->text;
  EXPECT_LT(box->text.size(), typed.size());
  EXPECT_GE(box->x, 0);
  EXPECT_LE(box->x + box->width, static_cast<int>(kW));
}

}  // namespace
}  // namespace velmora::overlay
#endif
