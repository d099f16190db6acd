// The font stack draws real text: accented letters and key symbols from the installed font,
// combining marks placed over their letter, kerning applied, bad bytes as a replacement mark.
#ifdef VELMORA_HAVE_KEYS
#include "text/font_stack.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::text {
namespace {

class FontStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = FontStack::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    fonts_ = std::move(opened.value());
  }
  std::unique_ptr<FontStack> fonts_;
};

std::uint64_t ink(const TextMask& m) {
  std::uint64_t sum = 0;
  for (auto v : m.coverage) sum += v;
  return sum;
}

TEST_F(FontStackTest, AccentsAndKeySymbolsShapeIntoRealGlyphs) {
  // "café ⌫": six characters, six glyphs, none of them the missing-glyph box.
  const std::string text = "caf\u00e9 \u232b";
  const TextMask m = fonts_->render(text, 32);
  ASSERT_EQ(m.glyphs.size(), 6u);
  const std::uint32_t clusters[] = {0, 1, 2, 3, 5, 6};  // byte offsets: é takes two bytes
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(m.glyphs[i].glyph_id, 0u) << "glyph " << i << " is the missing-glyph box";
    EXPECT_EQ(m.glyphs[i].cluster, clusters[i]);
    if (i == 4) {
      EXPECT_EQ(m.glyphs[i].ink, 0u) << "the space";
    } else {
      EXPECT_GT(m.glyphs[i].ink, 255u * 20) << "glyph " << i << " has next to no ink";
    }
    if (i > 0) {
      EXPECT_GT(m.glyphs[i].x, m.glyphs[i - 1].x) << "glyph " << i << " is not right of the one before";
    }
  }
  // é is a taller e: the accent adds ink above the x-height.
  const TextMask e = fonts_->render("e", 32);
  const TextMask e_acute = fonts_->render("\u00e9", 32);
  EXPECT_GT(e_acute.glyphs[0].ink, e.glyphs[0].ink);
  EXPECT_LT(e_acute.glyphs[0].y, e.glyphs[0].y);
  // The mask holds the glyphs' ink and nothing else.
  std::uint64_t glyph_ink = 0;
  for (const auto& g : m.glyphs) glyph_ink += g.ink;
  EXPECT_GE(glyph_ink, ink(m));
  EXPECT_GT(ink(m), glyph_ink / 2);
  EXPECT_EQ(m.coverage.size(), std::size_t{m.width} * m.height);
  EXPECT_GT(m.baseline, 0);
  EXPECT_LT(static_cast<std::uint32_t>(m.baseline), m.height);
}

TEST_F(FontStackTest, ACombiningMarkSitsOverItsLetter) {
  // e + U+0301: HarfBuzz gives the accent glyph (or the precomposed é) over the e, not after it.
  const TextMask m = fonts_->render("e\u0301", 32);
  const TextMask plain = fonts_->render("e", 32);
  ASSERT_GE(m.glyphs.size(), 1u);
  for (const auto& g : m.glyphs) EXPECT_NE(g.glyph_id, 0u);
  EXPECT_LE(m.width, plain.width + 2) << "the accent took room of its own";
  EXPECT_GT(ink(m), ink(plain));
}

TEST_F(FontStackTest, KerningPullsPairsTogether) {
  // DejaVu Sans kerns "AV": shaped as a pair it is narrower than its letters apart.
  const auto width = [&](const char* s) { return fonts_->render(s, 48).width; };
  EXPECT_LT(width("AV"), width("A") + width("V") - 2);
}

TEST_F(FontStackTest, InvalidBytesDrawAReplacementMark) {
  const TextMask m = fonts_->render(
      "a\xff"
      "b",
      32);
  ASSERT_EQ(m.glyphs.size(), 3u);
  EXPECT_GT(m.glyphs[1].ink, 0u);
  EXPECT_EQ(fonts_->render("", 32).glyphs.size(), 0u);
  EXPECT_FALSE(fonts_->font_files().empty());
}

}  // namespace
}  // namespace velmora::text
#endif
