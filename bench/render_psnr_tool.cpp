// Helper for bench/render_peers.sh: compares decoded animations against the framed PNG frames of a render.
//
// render_psnr_tool psnr-png FRAMES_DIR RAW.rgba
//   Mean PSNR (RGB, alpha ignored) of the raw RGBA frames in RAW.rgba against the PNG files of FRAMES_DIR
//   taken in name order, frame by frame. The raw frames have the PNGs' size. Prints
//   "MEAN_DB MIN_DB REF_FRAMES RAW_FRAMES"; a frame identical to its reference counts as 99 dB.
//   Exit status 3 when the two frame counts differ (the figures cover the common frames), 1 on an
//   unreadable input.
// render_psnr_tool size FRAMES_DIR
//   Prints "WIDTH HEIGHT FRAMES" of the PNG folder.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

bool read_png(const std::string& path, Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), png.message);
    return false;
  }
  png.format = PNG_FORMAT_RGBA;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), png.message);
    png_image_free(&png);
    return false;
  }
  return true;
}

std::vector<std::string> png_files(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".png") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

double frame_psnr(const unsigned char* a, const unsigned char* b, std::size_t pixels) {
  std::uint64_t se = 0;
  for (std::size_t i = 0; i < pixels; ++i, a += 4, b += 4)
    for (int c = 0; c < 3; ++c) {
      const int d = static_cast<int>(a[c]) - b[c];
      se += static_cast<std::uint64_t>(d * d);
    }
  if (se == 0) return 99.0;
  const double mse = static_cast<double>(se) / (static_cast<double>(pixels) * 3.0);
  return std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
}

int psnr_png(const std::string& dir, const std::string& raw_path) {
  const auto files = png_files(dir);
  if (files.empty()) {
    std::fprintf(stderr, "no PNG files in %s\n", dir.c_str());
    return 1;
  }
  Image ref;
  if (!read_png(files.front(), ref)) return 1;
  const std::size_t frame_bytes = ref.rgba.size();
  std::ifstream raw(raw_path, std::ios::binary | std::ios::ate);
  if (!raw) {
    std::fprintf(stderr, "cannot open %s\n", raw_path.c_str());
    return 1;
  }
  const auto raw_size = static_cast<std::size_t>(raw.tellg());
  raw.seekg(0);
  if (raw_size % frame_bytes != 0) {
    std::fprintf(stderr, "%s holds %zu bytes, not whole %ux%u RGBA frames\n", raw_path.c_str(), raw_size,
                 ref.width, ref.height);
    return 1;
  }
  const std::size_t raw_frames = raw_size / frame_bytes;
  const std::size_t common = std::min(raw_frames, files.size());
  std::vector<unsigned char> decoded(frame_bytes);
  double total = 0, worst = 99.0;
  for (std::size_t i = 0; i < common; ++i) {
    if (i > 0) {
      if (!read_png(files[i], ref)) return 1;
      if (ref.rgba.size() != frame_bytes) {
        std::fprintf(stderr, "%s differs in size from the first frame\n", files[i].c_str());
        return 1;
      }
    }
    raw.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(frame_bytes));
    if (!raw) return 1;
    const double p = frame_psnr(ref.rgba.data(), decoded.data(), frame_bytes / 4);
    total += p;
    worst = std::min(worst, p);
  }
  std::printf("%.2f %.2f %zu %zu\n", total / static_cast<double>(common), worst, files.size(), raw_frames);
  return raw_frames == files.size() ? 0 : 3;
}

int size(const std::string& dir) {
  const auto files = png_files(dir);
  Image first;
  if (files.empty() || !read_png(files.front(), first)) return 1;
  std::printf("%u %u %zu\n", first.width, first.height, files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "psnr-png") == 0) return psnr_png(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "size") == 0) return size(argv[2]);
  std::fprintf(stderr, "usage: render_psnr_tool psnr-png FRAMES_DIR RAW.rgba | size FRAMES_DIR\n");
  return 2;
}
