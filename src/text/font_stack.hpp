#pragma once
// Text drawn the way a desktop draws it: fontconfig finds the font and the fonts that cover
// what it lacks, HarfBuzz shapes each run of one font (ligatures, combining marks, kerning),
// FreeType rasterises the glyphs into an anti-aliased coverage mask. The installed default is
// DejaVu Sans (Debian's fonts-dejavu-core), whose glyphs include the key symbols (⌫ ⏎ ⇥ ← →).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace velmora::text {

// One shaped glyph as drawn: its font (an index into FontStack::font_files()), its glyph id
// there (0 is the font's "missing glyph" box), its ink box in the mask and the coverage it
// put down there.
struct PlacedGlyph {
  std::size_t font = 0;
  std::uint32_t glyph_id = 0;
  std::uint32_t cluster = 0;  // byte offset of the character(s) it draws in the text
  int x = 0, y = 0;           // top-left of its bitmap in the mask
  int width = 0, height = 0;  // of its bitmap (0 for a space)
  std::uint64_t ink = 0;      // sum of its bitmap's coverage
};

// Coverage (0..255) of a line of text, tight around its advance horizontally and from the
// font's ascender to its descender vertically; `baseline` is the row of the baseline.
struct TextMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int baseline = 0;
  std::vector<std::uint8_t> coverage;  // width * height
  std::vector<PlacedGlyph> glyphs;     // in visual order
};

class FontStack {
 public:
  // The fonts fontconfig sorts for `pattern` (a fontconfig name such as "DejaVu Sans:bold"),
  // best first, each kept only where it adds characters. Fails when fontconfig finds no
  // scalable font at all.
  static base::Outcome<std::unique_ptr<FontStack>> open(const std::string& pattern = kDefaultPattern);
  ~FontStack();
  FontStack(const FontStack&) = delete;
  FontStack& operator=(const FontStack&) = delete;

  static constexpr const char* kDefaultPattern = "DejaVu Sans:bold";

  // `utf8` (invalid bytes count as U+FFFD) as one line at `pixel_size` pixels per em. Each
  // character is drawn from the first font of the stack that has it. Not thread-safe.
  TextMask render(std::string_view utf8, std::uint32_t pixel_size);

  // The files of the stack's fonts, the first one the primary.
  std::vector<std::string> font_files() const;

 private:
  struct Impl;
  explicit FontStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::text
