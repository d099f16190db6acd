#include "studio/image_writer.hpp"

#include <jpeglib.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/output_file.hpp"
#include "studio/gif_writer.hpp"

namespace velmora::studio {
namespace {

enum class Format { Png, Jpeg, Gif, Bmp };

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The format for the path, or the reason why none can be chosen.
Outcome<Format> format_for(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() <= 1)
    return Outcome<Format>::failure(
        "the path has no file extension to choose an image format from (use .png, .jpg, .jpeg, "
        ".gif or .bmp)");
  const std::string e = ascii_lower(ext.substr(1));
  if (e == "png") return Outcome<Format>::success(Format::Png);
  if (e == "jpg" || e == "jpeg") return Outcome<Format>::success(Format::Jpeg);
  if (e == "gif") return Outcome<Format>::success(Format::Gif);
  if (e == "bmp") return Outcome<Format>::success(Format::Bmp);
  return Outcome<Format>::failure("the image format for the extension \"" + ext.substr(1) +
                                  "\" is not supported (use .png, .jpg, .jpeg, .gif or .bmp)");
}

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

// Only trivially destructible locals live here, because libpng reports errors by longjmp.
bool write_png(std::FILE* f, const capture::RgbaFrame& frame, std::vector<png_bytep>& rows,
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
  png_init_io(png, f);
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

bool write_jpeg(std::FILE* f, const capture::RgbaFrame& frame, std::vector<std::uint8_t>& rgb,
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

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 32-bit BGRA bitmap with a BITMAPV4 header so the alpha channel is kept.
bool write_bmp(std::FILE* f, const capture::RgbaFrame& frame) {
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
Status encode_png(std::FILE* f, const capture::RgbaFrame& frame) {
  std::vector<png_bytep> rows(frame.height);
  for (std::uint32_t y = 0; y < frame.height; ++y) rows[y] = const_cast<png_bytep>(frame.at(0, y));
  PngErrorState st;
  if (!write_png(f, frame, rows, st)) return Status::failure(st.message);
  return ok_status();
}

Status encode_jpeg(std::FILE* f, const capture::RgbaFrame& frame) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(frame.width) * frame.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(frame.width) * frame.height; i < n; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = frame.pixels[i * 4 + c];
  JpegErrorState st;
  if (!write_jpeg(f, frame, rgb, st)) return Status::failure(st.message);
  return ok_status();
}

Status encode_bmp(std::FILE* f, const capture::RgbaFrame& frame) {
  if (!write_bmp(f, frame)) return Status::failure(std::generic_category().message(errno));
  return ok_status();
}

// A still GIF: one frame without a delay.
Status encode_gif(std::FILE* f, const capture::RgbaFrame& frame) {
  GifWriter writer;
  Status s = writer.attach(f);
  if (s.ok()) s = writer.add_frame(frame, 0);
  if (s.ok()) s = writer.finish();
  return s;
}

Status encode(Format format, std::FILE* f, const capture::RgbaFrame& frame) {
  switch (format) {
    case Format::Png: return encode_png(f, frame);
    case Format::Jpeg: return encode_jpeg(f, frame);
    case Format::Gif: return encode_gif(f, frame);
    case Format::Bmp: return encode_bmp(f, frame);
  }
  return Status::failure("unknown image format");
}

}  // namespace

Outcome<std::uint64_t> save_image(const capture::RgbaFrame& frame, const std::string& path,
                                  const platform::OutputOptions& options) {
  auto fail = [&](const std::string& reason) {
    return Outcome<std::uint64_t>::failure("Failed to save image " + path + ": " + reason);
  };
  if (auto reason = platform::unusable_path_reason(path)) return fail(*reason);
  const auto format = format_for(path);
  if (!format.ok()) return fail(format.error());

  // Written aside and put in place only when complete: a failure leaves the old file as it was.
  platform::OutputFile out;
  if (!out.open(path, options)) return fail(out.error());
  std::FILE* f = out.stream();
  std::setvbuf(f, nullptr, _IOFBF, 8192);

  if (const Status written = encode(format.value(), f, frame); !written.ok()) return fail(written.error());
  if (!out.commit()) return fail(out.error());
  return Outcome<std::uint64_t>::success(out.committed_size());
}

}  // namespace velmora::studio
