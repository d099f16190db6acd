#pragma once
// Decodes a GIF with giflib so tests can check what the writer produced.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::testing {

struct DecodedGif {
  bool ok = false;
  int width = 0, height = 0;
  std::string version;
  bool loops_forever = false;
  struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    int delay = -1;
    int disposal = -1;  // -1 when the frame has no graphic control block
    int transparent = NO_TRANSPARENT_COLOR;
    int local_colours = 0;  // 0 when the frame has no local palette
    std::vector<std::uint8_t> indices;  // the raster as written, one palette index a pixel
    std::vector<std::uint8_t> rgba;
  };
  std::vector<Frame> frames;
};

// Decodes a whole GIF held in memory; `ok` is false when giflib cannot read it.
inline DecodedGif decode_gif_bytes(const std::vector<std::uint8_t>& bytes) {
  struct Reader {
    const std::vector<std::uint8_t>* data;
    std::size_t pos = 0;
  } reader{&bytes};
  const InputFunc read = [](GifFileType* file, GifByteType* buf, int len) {
    auto* r = static_cast<Reader*>(file->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), r->data->size() - r->pos);
    std::memcpy(buf, r->data->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
  };
  DecodedGif out;
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, read, &err);
  if (!gif) return out;
  if (DGifSlurp(gif) != GIF_OK) {
    DGifCloseFile(gif, &err);
    return out;
  }
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  // The signature from the bytes themselves (giflib's reader does not tell 87a from 89a).
  out.version.assign(bytes.begin() + 3, bytes.begin() + 6);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& img = gif->SavedImages[i];
    DecodedGif::Frame f;
    f.left = img.ImageDesc.Left;
    f.top = img.ImageDesc.Top;
    f.width = img.ImageDesc.Width;
    f.height = img.ImageDesc.Height;
    GraphicsControlBlock gcb;
    if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
      f.delay = gcb.DelayTime;
      f.disposal = gcb.DisposalMode;
      f.transparent = gcb.TransparentColor;
    }
    for (int e = 0; e < img.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = img.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::string(reinterpret_cast<char*>(b.Bytes), 11) == "NETSCAPE2.0" && e + 1 < img.ExtensionBlockCount) {
        const ExtensionBlock& sub = img.ExtensionBlocks[e + 1];
        out.loops_forever = sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
      }
    }
    const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
    // No palette, or an image beyond the screen: not a file a viewer could show.
    if (!map || f.left + f.width > out.width || f.top + f.height > out.height) {
      DGifCloseFile(gif, &err);
      return DecodedGif{};
    }
    f.local_colours = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap->ColorCount : 0;
    f.indices.assign(img.RasterBits, img.RasterBits + static_cast<std::size_t>(f.width) * f.height);
    f.rgba.resize(static_cast<std::size_t>(f.width) * f.height * 4);
    for (std::size_t p = 0; p < static_cast<std::size_t>(f.width) * f.height; ++p) {
      const GifColorType c = map->Colors[img.RasterBits[p]];
      f.rgba[p * 4] = c.Red;
      f.rgba[p * 4 + 1] = c.Green;
      f.rgba[p * 4 + 2] = c.Blue;
      f.rgba[p * 4 + 3] = 255;
    }
    out.frames.push_back(std::move(f));
  }
  out.ok = true;
  DGifCloseFile(gif, &err);
  return out;
}

// What a viewer shows once each frame is drawn: the whole screen as RGBA, every image drawn
// over what was shown (the only disposal the writers use), its transparent pixels skipped.
inline std::vector<std::vector<std::uint8_t>> composed_screens(const DecodedGif& gif) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> screen(static_cast<std::size_t>(gif.width) * gif.height * 4, 0);
  for (const DecodedGif::Frame& f : gif.frames) {
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * f.width + x;
        if (f.indices[at] == f.transparent) continue;
        std::memcpy(&screen[(static_cast<std::size_t>(f.top + y) * gif.width + f.left + x) * 4], &f.rgba[at * 4], 4);
      }
    out.push_back(screen);
  }
  return out;
}

// Decodes the GIF file at `path`.
inline DecodedGif decode_gif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return decode_gif_bytes({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

}  // namespace velmora::testing
