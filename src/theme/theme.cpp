#include "theme/theme.hpp"

#if defined(_WIN32)
#include "platform/text_case.hpp"
#else
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#endif

namespace velmora::theme {

const ThemeInfo& theme_info(CanvasTheme theme) { return kThemes[static_cast<std::size_t>(theme)]; }

std::string_view theme_name(CanvasTheme theme) { return theme_info(theme).name; }

#if defined(_WIN32)
// Windows has no ICU to link: the system's mapping with the same results.
std::string unicode_lower(std::string_view utf8) {
  return platform::lowercase_text(utf8).value_or(std::string(utf8));
}
#else
std::string unicode_lower(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(utf8);
}
#endif

CanvasTheme theme_from_cli_text(std::string_view text) {
  return theme_named(text).value_or(CanvasTheme::EmeraldGold);
}

std::optional<CanvasTheme> theme_named(std::string_view text) {
  const std::string lowered = unicode_lower(text);
  for (const auto& info : kThemes)
    if (lowered == unicode_lower(info.name)) return info.theme;
  return std::nullopt;
}

std::string theme_names() {
  std::string names;
  for (const auto& info : kThemes) names += (names.empty() ? "" : ", ") + std::string(info.name);
  return names;
}

CanvasTheme theme_from_exact_name(std::optional<std::string_view> name, CanvasTheme fallback) {
  if (!name) return fallback;
  for (const auto& info : kThemes)
    if (*name == info.name) return info.theme;
  return fallback;
}

}  // namespace velmora::theme
