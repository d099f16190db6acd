#pragma once
// Decodes a GIF with giflib so tests can check what the writer produced.
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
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
    int transparent = NO_TRANSPARENT_COLOR;
    int local_colours = 0;  // 0 when the frame has no local palette
    std::vector<std::uint8_t> rgba;
  };
  std::vector<Frame> frames;
};

inline DecodedGif decode_gif(const std::string& path) {
  DecodedGif out;
  int err = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
  if (!gif) return out;
  if (DGifSlurp(gif) != GIF_OK) {
    DGifCloseFile(gif, &err);
    return out;
  }
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  // Read the signature from the file itself (giflib's reader does not tell 87a from 89a).
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char sig[6] = {};
    if (std::fread(sig, 1, 6, f) == 6) out.version.assign(sig + 3, 3);
    std::fclose(f);
  }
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
    f.local_colours = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap->ColorCount : 0;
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

}  // namespace velmora::testing
