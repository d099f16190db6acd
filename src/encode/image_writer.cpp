#include "encode/image_writer.hpp"

#if defined(_WIN32)
// No libpng or libjpeg for MinGW: the system's codecs (WIC) write PNG and JPEG.
#include "platform/still_codec.hpp"
#else
#include <jpeglib.h>
#include <png.h>
#endif

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "encode/gif_writer.hpp"
#include "platform/output_file.hpp"

namespace velmora::encode {
namespace {

enum class Format { Png, Jpeg, Gif, Bmp };

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The format for the path, or the reason why none can be chosen.
base::Outcome<Format> format_for(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() <= 1)
    return base::unexpected(
        "the path has no file extension to choose an image format from (use .png, .jpg, .jpeg, "
        ".gif or .bmp)");
  const std::string e = ascii_lower(ext.substr(1));
  if (e == "png") return Format::Png;
  if (e == "jpg" || e == "jpeg") return Format::Jpeg;
  if (e == "gif") return Format::Gif;
  if (e == "bmp") return Format::Bmp;
  return base::unexpected("the image format for the extension \"" + ext.substr(1) +
                          "\" is not supported (use .png, .jpg, .jpeg, .gif or .bmp)");
}

#if !defined(_WIN32)
struct PngErrorState {
  std::jmp_buf jump;
  char message[256] = "PNG encoding failed";
};

void png_error_handler(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  std::longjmp(st->jump, 1);
}
void png_warning_handler(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error" when the stream refuses bytes; the system's
// reason ("No space left on device") is what the user can act on.
void png_write_to_stream(png_structp png, png_bytep data, png_size_t length) {
  auto* f = static_cast<std::FILE*>(png_get_io_ptr(png));
  errno = 0;
  if (std::fwrite(data, 1, length, f) != length)
    png_error(png, errno != 0 ? std::strerror(errno) : "Write Error");
}
void png_flush_stream(png_structp png) { std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))); }

// Only trivially destructible locals live here, because libpng reports errors by longjmp.
bool write_png(std::FILE* f, const base::RgbaFrame& frame, std::vector<png_bytep>& rows,
               PngErrorState& st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, png_error_handler,
                                            png_warning_handler);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(st.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, f, png_write_to_stream, png_flush_stream);
  png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegErrorState {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "JPEG encoding failed";
};

void jpeg_error_handler(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegErrorState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, st->message);
  std::longjmp(st->jump, 1);
}

bool write_jpeg(std::FILE* f, const base::RgbaFrame& frame, std::vector<std::uint8_t>& rgb,
                JpegErrorState& st) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&st.base);
  st.base.error_exit = jpeg_error_handler;
  if (setjmp(st.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = frame.width;
  cinfo.image_height = frame.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * frame.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}
#endif

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 32-bit BGRA bitmap with a BITMAPV4 header so the alpha channel is kept.
bool write_bmp(std::FILE* f, const base::RgbaFrame& frame) {
  const std::uint32_t header = 14 + 108;
  const std::uint32_t data = frame.width * frame.height * 4;
  std::vector<std::uint8_t> h;
  h.push_back('B');
  h.push_back('M');
  put_le(h, header + data, 4);
  put_le(h, 0, 4);
  put_le(h, header, 4);
  put_le(h, 108, 4);
  put_le(h, frame.width, 4);
  put_le(h, static_cast<std::uint32_t>(-static_cast<std::int32_t>(frame.height)), 4);  // top-down
  put_le(h, 1, 2);
  put_le(h, 32, 2);
  put_le(h, 3, 4);  // BI_BITFIELDS
  put_le(h, data, 4);
  put_le(h, 2835, 4);
  put_le(h, 2835, 4);
  put_le(h, 0, 4);
  put_le(h, 0, 4);
  put_le(h, 0x00FF0000, 4);
  put_le(h, 0x0000FF00, 4);
  put_le(h, 0x000000FF, 4);
  put_le(h, 0xFF000000, 4);
  put_le(h, 0x73524742, 4);  // 'sRGB'
  h.resize(header, 0);
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return false;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(frame.width) * 4);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* s = frame.at(0, y);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      row[x * 4 + 0] = s[x * 4 + 2];
      row[x * 4 + 1] = s[x * 4 + 1];
      row[x * 4 + 2] = s[x * 4 + 0];
      row[x * 4 + 3] = s[x * 4 + 3];
    }
    if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) return false;
  }
  return true;
}

// One encoder per format: each writes the whole picture to the stream, or says why it could not.
#if defined(_WIN32)
base::Status encode_png(std::FILE* f, const base::RgbaFrame& frame) {
  return platform::write_still(platform::StillFormat::Png, frame, f);
}

base::Status encode_jpeg(std::FILE* f, const base::RgbaFrame& frame) {
  return platform::write_still(platform::StillFormat::Jpeg, frame, f);
}
#else
base::Status encode_png(std::FILE* f, const base::RgbaFrame& frame) {
  std::vector<png_bytep> rows(frame.height);
  for (std::uint32_t y = 0; y < frame.height; ++y) rows[y] = const_cast<png_bytep>(frame.at(0, y));
  PngErrorState st;
  if (!write_png(f, frame, rows, st)) return base::unexpected(st.message);
  return {};
}

base::Status encode_jpeg(std::FILE* f, const base::RgbaFrame& frame) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(frame.width) * frame.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(frame.width) * frame.height; i < n; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = frame.pixels[i * 4 + c];
  JpegErrorState st;
  if (!write_jpeg(f, frame, rgb, st)) return base::unexpected(st.message);
  return {};
}
#endif

base::Status encode_bmp(std::FILE* f, const base::RgbaFrame& frame) {
  if (!write_bmp(f, frame)) return base::unexpected(std::generic_category().message(errno));
  return {};
}

// A still GIF: one frame without a delay.
base::Status encode_gif(std::FILE* f, const base::RgbaFrame& frame) {
  GifWriter writer;
  base::Status s = writer.attach(f);
  if (s.has_value()) s = writer.add_frame(frame, 0);
  if (s.has_value()) s = writer.finish();
  return s;
}

base::Status encode(Format format, std::FILE* f, const base::RgbaFrame& frame) {
  switch (format) {
    case Format::Png: return encode_png(f, frame);
    case Format::Jpeg: return encode_jpeg(f, frame);
    case Format::Gif: return encode_gif(f, frame);
    case Format::Bmp: return encode_bmp(f, frame);
  }
  return base::unexpected("unknown image format");
}

}  // namespace

base::Outcome<std::uint64_t> save_image(const base::RgbaFrame& frame, const std::string& path,
                                        const platform::OutputOptions& options) {
  auto fail = [&](const std::string& reason) {
    return base::unexpected("Failed to save image " + path + ": " + reason);
  };
  if (auto reason = platform::unusable_path_reason(path)) return fail(*reason);
  const auto format = format_for(path);
  if (!format.has_value()) return fail(format.error());

  // Written aside and put in place only when complete: a failure leaves the old file as it was.
  platform::OutputFile out;
  if (!out.open(path, options)) return fail(out.error());
  std::FILE* f = out.stream();
  std::setvbuf(f, nullptr, _IOFBF, 8192);

  if (const base::Status written = encode(format.value(), f, frame); !written.has_value()) return fail(written.error());
  if (!out.commit()) return fail(out.error());
  return out.committed_size();
}

}  // namespace velmora::encode
