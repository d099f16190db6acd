#pragma once
// The catalogue of gradient canvas themes and the two ways user text selects one.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::theme {

enum class CanvasTheme { EmeraldGold = 0, CyberNeon = 1, TokyoDark = 2, SunsetRose = 3, ObsidianMinimal = 4 };

struct Rgb {
  float r, g, b;  // 0..255, single precision: the compositor interpolates in floats
};

struct ThemeInfo {
  CanvasTheme theme;
  std::string_view name;
  Rgb start;
  Rgb end;
  std::string_view start_hex;
  std::string_view end_hex;
  std::string_view console_description;
  std::string_view mcp_description;
  std::string_view dashboard_label;
};

struct AspectRatioPreset {
  std::string_view long_label;
  std::string_view short_value;
};

inline constexpr std::array<ThemeInfo, 5> kThemes{{
    {CanvasTheme::EmeraldGold, "EmeraldGold", {16.0f, 185.0f, 129.0f}, {229.0f, 169.0f, 60.0f},
     "#10b981", "#e5a93c", "Velmora Signature", "Velmora Luxury Gold & Emerald",
     "Emerald & Velmora Gold"},
    {CanvasTheme::CyberNeon, "CyberNeon", {14.0f, 165.0f, 233.0f}, {124.0f, 58.0f, 237.0f},
     "#0ea5e9", "#7c3aed", "Sky Blue to Electric Violet", "Cyberpunk Neon Blue & Electric Violet",
     "Cyberpunk Sky & Violet"},
    {CanvasTheme::TokyoDark, "TokyoDark", {24.0f, 24.0f, 32.0f}, {8.0f, 9.0f, 12.0f}, "#181820",
     "#08090c", "Luxury High-Contrast", "Minimalist High-Contrast Night", "Tokyo Midnight Dark"},
    {CanvasTheme::SunsetRose, "SunsetRose", {225.0f, 29.0f, 72.0f}, {76.0f, 5.0f, 25.0f},
     "#e11d48", "#4c0519", "Crimson Sunset", "Velvet Crimson Sunset", "Velvet Crimson Sunset"},
    {CanvasTheme::ObsidianMinimal, "ObsidianMinimal", {18.0f, 18.0f, 23.0f}, {10.0f, 10.0f, 14.0f},
     "#121217", "#0a0a0e", "Enterprise Clean", "Deep Enterprise Obsidian", "Obsidian Minimalist"},
}};

inline constexpr std::array<AspectRatioPreset, 3> kAspectRatios{{
    {"16:9 (Landscape)", "16:9"},
    {"1:1 (Square)", "1:1"},
    {"9:16 (Shorts / TikTok)", "9:16"},
}};

inline constexpr unsigned kDefaultPadding = 48;
inline constexpr unsigned kDefaultCornerRadius = 16;

const ThemeInfo& theme_info(CanvasTheme theme);
std::string_view theme_name(CanvasTheme theme);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view utf8);

// Case-insensitive: unrecognised text (and EmeraldGold's own name) gives EmeraldGold.
CanvasTheme theme_from_cli_text(std::string_view text);

// Case-insensitive like theme_from_cli_text, but nothing for text that names no theme, for
// the commands that warn before falling back.
std::optional<CanvasTheme> theme_named(std::string_view text);

// "EmeraldGold, CyberNeon, TokyoDark, SunsetRose, ObsidianMinimal".
std::string theme_names();

// Exact, case-sensitive name; anything else (or nothing) gives the caller's fallback.
CanvasTheme theme_from_exact_name(std::optional<std::string_view> name, CanvasTheme fallback);

}  // namespace velmora::theme
