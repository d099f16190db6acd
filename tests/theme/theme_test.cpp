#include "theme/theme.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::theme {
namespace {

TEST(ThemeCatalogue, IndexOrderAndNames) {
  const char* names[] = {"EmeraldGold", "CyberNeon", "TokyoDark", "SunsetRose", "ObsidianMinimal"};
  ASSERT_EQ(kThemes.size(), 5u);
  for (std::size_t i = 0; i < kThemes.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kThemes[i].theme), i);
    EXPECT_EQ(kThemes[i].name, names[i]);
    EXPECT_EQ(theme_name(kThemes[i].theme), names[i]);
  }
}

TEST(ThemeCatalogue, HexTextsNameTheColourConstants) {
  auto channel = [](std::string_view hex, int i) {
    return static_cast<float>(std::strtol(std::string(hex.substr(1 + 2 * i, 2)).c_str(), nullptr, 16));
  };
  for (const auto& t : kThemes) {
    ASSERT_EQ(t.start_hex.size(), 7u);
    ASSERT_EQ(t.end_hex.size(), 7u);
    EXPECT_EQ(channel(t.start_hex, 0), t.start.r) << t.name;
    EXPECT_EQ(channel(t.start_hex, 1), t.start.g) << t.name;
    EXPECT_EQ(channel(t.start_hex, 2), t.start.b) << t.name;
    EXPECT_EQ(channel(t.end_hex, 0), t.end.r) << t.name;
    EXPECT_EQ(channel(t.end_hex, 1), t.end.g) << t.name;
    EXPECT_EQ(channel(t.end_hex, 2), t.end.b) << t.name;
  }
}

TEST(ThemeFromCliText, CaseInsensitiveWithEmeraldGoldFallback) {
  struct Case {
    const char* text;
    CanvasTheme expected;
  } cases[] = {
      {"CyberNeon", CanvasTheme::CyberNeon},
      {"CYBERNEON", CanvasTheme::CyberNeon},
      {"cyberneon", CanvasTheme::CyberNeon},
      {"cYbErNeOn", CanvasTheme::CyberNeon},
      {"tokyodark", CanvasTheme::TokyoDark},
      {"SUNSETROSE", CanvasTheme::SunsetRose},
      {"ObsidianMinimal", CanvasTheme::ObsidianMinimal},
      {"EmeraldGold", CanvasTheme::EmeraldGold},
      {"cyber-neon", CanvasTheme::EmeraldGold},
      {"cyber neon", CanvasTheme::EmeraldGold},
      {" CyberNeon", CanvasTheme::EmeraldGold},
      {"", CanvasTheme::EmeraldGold},
      {"nosuchtheme", CanvasTheme::EmeraldGold},
      // U+212A KELVIN SIGN lower-cases to ASCII "k".
      {"TOKYODAR\u212A", CanvasTheme::TokyoDark},
      // U+0130 lower-cases to "i" plus a combining dot, so it matches nothing.
      {"OBS\u0130DIANMINIMAL", CanvasTheme::EmeraldGold},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_from_cli_text(c.text), c.expected) << c.text;
  // The same matching without the fallback: only the texts that name a theme give one.
  for (const auto& c : cases) {
    const auto named = theme_named(c.text);
    const bool names_one = c.expected != CanvasTheme::EmeraldGold || std::string_view(c.text) == "EmeraldGold";
    EXPECT_EQ(named.has_value(), names_one) << c.text;
    if (named) {
      EXPECT_EQ(*named, c.expected) << c.text;
    }
  }
  EXPECT_EQ(theme_named("emeraldGOLD"), CanvasTheme::EmeraldGold);
  EXPECT_EQ(theme_names(), "EmeraldGold, CyberNeon, TokyoDark, SunsetRose, ObsidianMinimal");
}

// The lower-casing behind the theme names, with the mappings that differ between simple and
// full Unicode lower-casing: ICU gives them on Linux, the system's mapping plus explicit rules
// on Windows, and both must agree.
TEST(UnicodeLower, FullDefaultMappings) {
  struct Case {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"TokyoDark", "tokyodark"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC", "\u00E0\u00E9\u00EE\u00F5\u00FC"},
      {"TOKYODAR\u212A", "tokyodark"},
      // Dotted capital I: "i" and a combining dot above, whatever the language.
      {"\u0130", "i\u0307"},
      {"OBS\u0130DIAN", "obsi\u0307dian"},
      // Capital sigma: final at the end of a word, medial elsewhere and on its own.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u039F\u03A6\u039F\u03A3 \u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2 \u03C3"},
      {"\u0391\u03A3.", "\u03B1\u03C2."},
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      // Outside the Basic Multilingual Plane (Deseret).
      {"\U00010400", "\U00010428"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lowered) << c.text;
}

TEST(ThemeFromExactName, CaseSensitiveWithCallersFallback) {
  EXPECT_EQ(theme_from_exact_name("TokyoDark", CanvasTheme::EmeraldGold), CanvasTheme::TokyoDark);
  EXPECT_EQ(theme_from_exact_name("tokyodark", CanvasTheme::EmeraldGold), CanvasTheme::EmeraldGold);
  EXPECT_EQ(theme_from_exact_name("tokyodark", CanvasTheme::CyberNeon), CanvasTheme::CyberNeon);
  EXPECT_EQ(theme_from_exact_name(std::nullopt, CanvasTheme::CyberNeon), CanvasTheme::CyberNeon);
  EXPECT_EQ(theme_from_exact_name("EmeraldGold", CanvasTheme::CyberNeon), CanvasTheme::EmeraldGold);
  EXPECT_EQ(theme_from_exact_name("", CanvasTheme::SunsetRose), CanvasTheme::SunsetRose);
}

}  // namespace
}  // namespace velmora::theme
