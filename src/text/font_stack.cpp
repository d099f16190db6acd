#include "text/font_stack.hpp"

#include <algorithm>
#include <climits>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

namespace velmora::text {
namespace {

// A stack longer than this adds nothing a caption could need and costs fontconfig's sort.
constexpr std::size_t kMaxFonts = 48;

struct Codepoint {
  std::uint32_t value;
  std::uint32_t offset;  // in bytes
  std::uint32_t length;
};

// UTF-8 into code points; a byte that starts no valid sequence is U+FFFD on its own.
std::vector<Codepoint> decode(std::string_view s) {
  std::vector<Codepoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xfffd;
    std::size_t n = 1;
    std::size_t need = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 99;
    if (need == 0) {
      cp = b;
    } else if (need < 4 && i + need < s.size()) {
      std::uint32_t v = b & (0x3f >> need);
      bool ok = true;
      for (std::size_t k = 1; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        v = (v << 6) | (c & 0x3f);
      }
      static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[need] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
        cp = v;
        n = need + 1;
      }
    }
    out.push_back({cp, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n)});
    i += n;
  }
  return out;
}

bool is_mark(std::uint32_t cp) {
  const auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), cp);
  return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK || cp == 0x200d ||
         (cp >= 0xfe00 && cp <= 0xfe0f);
}

}  // namespace

struct FontStack::Impl {
  struct Font {
    std::string file;
    int index = 0;
    FcCharSet* charset = nullptr;
    FT_Face face = nullptr;
    hb_font_t* hb = nullptr;
    std::uint32_t size = 0;
    bool broken = false;  // FreeType could not open it or give it a size
  };
  FT_Library library = nullptr;
  std::vector<Font> fonts;
  hb_buffer_t* buffer = nullptr;

  ~Impl() {
    for (Font& f : fonts) {
      if (f.hb) hb_font_destroy(f.hb);
      if (f.face) FT_Done_Face(f.face);
      if (f.charset) FcCharSetDestroy(f.charset);
    }
    if (buffer) hb_buffer_destroy(buffer);
    if (library) FT_Done_FreeType(library);
  }

  // The font at `pixel_size`, opened the first time it is needed.
  Font* sized(std::size_t i, std::uint32_t pixel_size) {
    Font& f = fonts[i];
    if (f.broken) return nullptr;
    if (!f.face) {
      if (FT_New_Face(library, f.file.c_str(), f.index, &f.face) != 0) {
        f.face = nullptr;
        f.broken = true;
        return nullptr;
      }
    }
    if (f.size != pixel_size) {
      if (FT_Set_Pixel_Sizes(f.face, 0, pixel_size) != 0) {
        f.broken = true;
        return nullptr;
      }
      f.size = pixel_size;
      if (f.hb)
        hb_ft_font_changed(f.hb);
      else
        f.hb = hb_ft_font_create_referenced(f.face);
    }
    return &f;
  }

  bool covers(std::size_t i, std::uint32_t cp) const {
    return !fonts[i].broken && fonts[i].charset && FcCharSetHasChar(fonts[i].charset, cp);
  }

  std::size_t font_for(std::uint32_t cp) const {
    for (std::size_t i = 0; i < fonts.size(); ++i)
      if (covers(i, cp)) return i;
    return 0;  // the primary's missing-glyph box
  }
};

FontStack::FontStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontStack::~FontStack() = default;

base::Outcome<std::unique_ptr<FontStack>> FontStack::open(const std::string& pattern) {
  auto impl = std::make_unique<Impl>();
  if (!FcInit()) return base::unexpected(std::string("fontconfig could not load its configuration"));
  if (FT_Init_FreeType(&impl->library) != 0) {
    impl->library = nullptr;
    return base::unexpected(std::string("FreeType could not be initialised"));
  }
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (!pat) return base::unexpected("Invalid font pattern \"" + pattern + "\"");
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(nullptr, pat, FcTrue, nullptr, &result);
  FcPatternDestroy(pat);
  if (set) {
    for (int i = 0; i < set->nfont && impl->fonts.size() < kMaxFonts; ++i) {
      FcPattern* p = set->fonts[i];
      FcChar8* file = nullptr;
      FcBool scalable = FcFalse;
      if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
      // Bitmap-only faces (colour emoji strikes) have no outline to scale to the caption.
      if (FcPatternGetBool(p, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
      Impl::Font font;
      font.file = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(p, FC_INDEX, 0, &font.index);
      FcCharSet* charset = nullptr;
      if (FcPatternGetCharSet(p, FC_CHARSET, 0, &charset) == FcResultMatch && charset)
        font.charset = FcCharSetCopy(charset);
      impl->fonts.push_back(std::move(font));
    }
    FcFontSetDestroy(set);
  }
  if (impl->fonts.empty() || !impl->sized(0, 16))
    return base::unexpected("No usable font for \"" + pattern +
                            "\": install a scalable font (Debian: fonts-dejavu-core)");
  impl->buffer = hb_buffer_create();
  return std::unique_ptr<FontStack>(new FontStack(std::move(impl)));
}

std::vector<std::string> FontStack::font_files() const {
  std::vector<std::string> files;
  for (const auto& f : impl_->fonts) files.push_back(f.file);
  return files;
}

TextMask FontStack::render(std::string_view utf8, std::uint32_t pixel_size) {
  Impl& im = *impl_;
  pixel_size = std::max<std::uint32_t>(pixel_size, 1);
  const std::vector<Codepoint> cps = decode(utf8);

  // Each character's font: the first that has it; a mark or a space stays with what it follows.
  std::vector<std::size_t> font_of(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t cp = cps[i].value;
    const bool follows = i > 0 && (is_mark(cp) || cp == ' ') && im.covers(font_of[i - 1], cp);
    font_of[i] = follows ? font_of[i - 1] : im.font_for(cp);
  }

  struct Bitmap {
    PlacedGlyph glyph;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Bitmap> bitmaps;
  std::int64_t pen = 0;  // 26.6
  Impl::Font* primary = im.sized(0, pixel_size);
  int ascender =
      primary ? static_cast<int>((primary->face->size->metrics.ascender + 63) >> 6) : int(pixel_size);
  int descender = primary ? static_cast<int>((-primary->face->size->metrics.descender + 63) >> 6) : 0;

  for (std::size_t start = 0; start < cps.size();) {
    std::size_t end = start;
    while (end < cps.size() && font_of[end] == font_of[start]) ++end;
    std::size_t font_index = font_of[start];
    Impl::Font* font = im.sized(font_index, pixel_size);
    if (!font) {
      font_index = 0;
      font = primary;
    }
    if (!font) break;
    hb_buffer_clear_contents(im.buffer);
    const std::uint32_t from = cps[start].offset;
    const std::uint32_t to = end < cps.size() ? cps[end].offset : static_cast<std::uint32_t>(utf8.size());
    hb_buffer_add_utf8(im.buffer, utf8.data(), static_cast<int>(utf8.size()), from,
                       static_cast<int>(to - from));
    hb_buffer_guess_segment_properties(im.buffer);
    hb_shape(font->hb, im.buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(im.buffer, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(im.buffer, &count);
    ascender = std::max(ascender, static_cast<int>((font->face->size->metrics.ascender + 63) >> 6));
    descender = std::max(descender, static_cast<int>((-font->face->size->metrics.descender + 63) >> 6));
    for (unsigned g = 0; g < count; ++g) {
      Bitmap b;
      b.glyph.font = font_index;
      b.glyph.glyph_id = info[g].codepoint;
      b.glyph.cluster = info[g].cluster;
      const std::int64_t origin_x = pen + pos[g].x_offset;
      const std::int64_t origin_y = pos[g].y_offset;
      pen += pos[g].x_advance;
      if (FT_Load_Glyph(font->face, info[g].codepoint, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0 ||
          FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        bitmaps.push_back(std::move(b));
        continue;
      }
      const FT_Bitmap& bm = font->face->glyph->bitmap;
      b.glyph.x = static_cast<int>((origin_x + 32) >> 6) + font->face->glyph->bitmap_left;
      b.glyph.y =
          -static_cast<int>((origin_y + 32) >> 6) - font->face->glyph->bitmap_top;  // from the baseline
      b.glyph.width = static_cast<int>(bm.width);
      b.glyph.height = static_cast<int>(bm.rows);
      b.pixels.resize(static_cast<std::size_t>(bm.width) * bm.rows);
      for (unsigned row = 0; row < bm.rows; ++row) {
        const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
        for (unsigned col = 0; col < bm.width; ++col) {
          std::uint8_t v = 0;
          if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
            v = (src[col >> 3] >> (7 - (col & 7))) & 1 ? 255 : 0;
          else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
            v = static_cast<std::uint8_t>(
                bm.num_grays == 256 ? src[col] : src[col] * 255 / std::max(1, bm.num_grays - 1));
          b.pixels[static_cast<std::size_t>(row) * bm.width + col] = v;
          b.glyph.ink += v;
        }
      }
      bitmaps.push_back(std::move(b));
    }
    start = end;
  }

  // The box: the advance and the line's height, grown to any ink that reaches past them.
  int left = 0, right = static_cast<int>((pen + 63) >> 6), top = -ascender, bottom = descender;
  for (const Bitmap& b : bitmaps) {
    if (b.glyph.width == 0 || b.glyph.height == 0) continue;
    left = std::min(left, b.glyph.x);
    right = std::max(right, b.glyph.x + b.glyph.width);
    top = std::min(top, b.glyph.y);
    bottom = std::max(bottom, b.glyph.y + b.glyph.height);
  }
  TextMask mask;
  mask.width = static_cast<std::uint32_t>(std::max(0, right - left));
  mask.height = static_cast<std::uint32_t>(std::max(0, bottom - top));
  mask.baseline = -top;
  mask.coverage.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);
  for (Bitmap& b : bitmaps) {
    b.glyph.x -= left;
    b.glyph.y -= top;
    for (int row = 0; row < b.glyph.height; ++row)
      for (int col = 0; col < b.glyph.width; ++col) {
        std::uint8_t& dst =
            mask.coverage[static_cast<std::size_t>(b.glyph.y + row) * mask.width + b.glyph.x + col];
        dst = std::max(dst, b.pixels[static_cast<std::size_t>(row) * b.glyph.width + col]);
      }
    mask.glyphs.push_back(b.glyph);
  }
  return mask;
}

}  // namespace velmora::text
