#include "media/picture_file.hpp"

#if defined(_WIN32)
// No libpng or libjpeg for MinGW: the system's decoders (WIC) read the pictures.
#include "platform/still_codec.hpp"
#else
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#endif

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "media/picture_limits.hpp"

namespace velmora::media {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr const char* kCutShort = "the file is cut short: it ends before the picture does";
constexpr const char* kNotPng = "it is not a PNG file";

std::string system_reason(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool starts_with_png_signature(std::FILE* f) {
  unsigned char head[8];
  return std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, kPngSignature, 8) == 0;
}

// An animated PNG announces itself with an acTL chunk before its first IDAT.
bool is_animated_png(std::FILE* f) {
  if (!starts_with_png_signature(f)) return false;
  for (int chunk = 0; chunk < 1000; ++chunk) {
    unsigned char header[8];
    if (std::fread(header, 1, sizeof header, f) != sizeof header) return false;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    const char* type = reinterpret_cast<const char*>(header + 4);
    if (std::memcmp(type, "acTL", 4) == 0) return true;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return false;
    if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
  }
  return false;
}

// ---- JPEG ----

#if defined(_WIN32)
base::Outcome<base::RgbaFrame> read_jpeg(const std::string& path) {
  platform::PngDecoder decoder(path, platform::StillFormat::Jpeg);
  if (!decoder.opened()) return base::unexpected(decoder.message());
  const std::uint32_t w = decoder.width(), h = decoder.height();
  if (auto oversized = oversized_picture(w, h)) return base::unexpected("the picture " + *oversized);
  base::RgbaFrame frame;
  try {
    frame = base::RgbaFrame(w, h);
  } catch (const std::bad_alloc&) {
    return base::unexpected("there is not enough memory for a " + std::to_string(w) + "x" +
                            std::to_string(h) + " picture");
  }
  if (!decoder.read_rgba(frame.pixels.data())) return base::unexpected(decoder.message());
  return frame;
}
#else
struct JpegError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "cannot decode the JPEG picture";
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings stay quiet, except the one for a file that ends early: libjpeg would fill the rest
// of the picture with grey and call it done.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "%s", kCutShort);
    std::longjmp(e->jump, 1);
  }
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegError error;
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Only trivially destructible locals in the two functions below: libjpeg reports errors by
// longjmp.
bool jpeg_read_size(JpegReader& r, std::FILE* f) {
  r.cinfo.err = jpeg_std_error(&r.error.base);
  r.error.base.error_exit = jpeg_fail;
  r.error.base.emit_message = jpeg_message;
  if (setjmp(r.error.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  jpeg_stdio_src(&r.cinfo, f);
  jpeg_read_header(&r.cinfo, TRUE);
  return true;
}

bool jpeg_read_pixels(JpegReader& r, base::RgbaFrame& frame) {
  if (setjmp(r.error.jump)) return false;
  r.cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&r.cinfo);
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = frame.pixels.data() + static_cast<std::size_t>(r.cinfo.output_scanline) * frame.width * 4;
    jpeg_read_scanlines(&r.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

base::Outcome<base::RgbaFrame> read_jpeg(std::FILE* f) {
  JpegReader reader;
  if (!jpeg_read_size(reader, f)) return base::unexpected(std::string(reader.error.message));
  const std::uint32_t w = reader.cinfo.image_width, h = reader.cinfo.image_height;
  if (auto oversized = oversized_picture(w, h)) return base::unexpected("the picture " + *oversized);
  base::RgbaFrame frame;
  try {
    frame = base::RgbaFrame(w, h);
  } catch (const std::bad_alloc&) {
    return base::unexpected("there is not enough memory for a " + std::to_string(w) + "x" +
                            std::to_string(h) + " picture");
  }
  if (!jpeg_read_pixels(reader, frame)) return base::unexpected(std::string(reader.error.message));
  return frame;
}
#endif

}  // namespace

// ---- PNG ----

#if defined(_WIN32)
struct PngFile::State {
  std::unique_ptr<platform::PngDecoder> decoder;
  bool ok = false;
  std::string message;
};

PngFile::PngFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  {
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
      s.message = system_reason(errno);
      return;
    }
    if (!starts_with_png_signature(file.get())) {
      s.message = kNotPng;
      return;
    }
  }
  s.decoder = std::make_unique<platform::PngDecoder>(path);
  s.ok = s.decoder->opened();
  if (!s.ok) s.message = s.decoder->message();
}

PngFile::~PngFile() = default;

bool PngFile::opened() const { return state_->ok; }
const std::string& PngFile::message() const { return state_->message; }
std::uint32_t PngFile::width() const { return state_->decoder ? state_->decoder->width() : 0; }
std::uint32_t PngFile::height() const { return state_->decoder ? state_->decoder->height() : 0; }

std::optional<std::string> PngFile::read_rgba(base::RgbaFrame& frame) {
  State& s = *state_;
  if (!s.ok) return ": " + s.message;
  if (auto oversized = oversized_picture(width(), height())) return " " + *oversized;
  try {
    frame.pixels.resize(static_cast<std::size_t>(width()) * height() * 4);
  } catch (const std::bad_alloc&) {
    return ": there is not enough memory for its " + std::to_string(width()) + "x" + std::to_string(height()) +
           " pixels";
  }
  frame.width = width();
  frame.height = height();
  if (!s.decoder->read_rgba(frame.pixels.data())) {
    s.ok = false;
    s.message = s.decoder->message();
    return ": " + s.message;
  }
  return std::nullopt;
}
#else
struct PngFile::State {
  File file;
  png_image image{};
  bool ok = false;
  std::string message;

  ~State() { png_image_free(&image); }

  // libpng's own reader says only "Read Error" for a short read: the stream tells whether
  // the file ended or the system failed.
  void failed(int saved_errno) {
    ok = false;
    if (file && std::ferror(file.get()))
      message = system_reason(saved_errno != 0 ? saved_errno : EIO);
    else if (file && std::feof(file.get()))
      message = kCutShort;
    else
      message = image.message[0] ? image.message : "cannot read the PNG file";
  }
};

PngFile::PngFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.image.version = PNG_IMAGE_VERSION;
  s.file.reset(std::fopen(path.c_str(), "rb"));
  if (!s.file) {
    s.message = system_reason(errno);
    return;
  }
  // Checked here: a file shorter than the signature would read as "cut short".
  if (!starts_with_png_signature(s.file.get())) {
    s.message = kNotPng;
    return;
  }
  std::rewind(s.file.get());
  errno = 0;
  if (png_image_begin_read_from_stdio(&s.image, s.file.get()) == 0) {
    s.failed(errno);
    return;
  }
  s.ok = true;
}

PngFile::~PngFile() = default;

bool PngFile::opened() const { return state_->ok; }
const std::string& PngFile::message() const { return state_->message; }
std::uint32_t PngFile::width() const { return state_->image.width; }
std::uint32_t PngFile::height() const { return state_->image.height; }

std::optional<std::string> PngFile::read_rgba(base::RgbaFrame& frame) {
  State& s = *state_;
  if (!s.ok) return ": " + s.message;
  if (auto oversized = oversized_picture(s.image.width, s.image.height)) return " " + *oversized;
  s.image.format = PNG_FORMAT_RGBA;
  try {
    frame.pixels.resize(PNG_IMAGE_SIZE(s.image));
  } catch (const std::bad_alloc&) {
    return ": there is not enough memory for its " + std::to_string(s.image.width) + "x" +
           std::to_string(s.image.height) + " pixels";
  }
  frame.width = s.image.width;
  frame.height = s.image.height;
  errno = 0;
  if (png_image_finish_read(&s.image, nullptr, frame.pixels.data(), 0, nullptr) == 0) {
    s.failed(errno);
    return ": " + s.message;
  }
  return std::nullopt;
}
#endif

bool is_still_picture(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return false;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && status.type() != std::filesystem::file_type::regular) return false;
  if (ext != ".png") return true;
  const File f(std::fopen(path.c_str(), "rb"));
  return !f || !is_animated_png(f.get());
}

base::Outcome<base::RgbaFrame> read_picture(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::unexpected(system_reason(errno));
  unsigned char head[3] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f.get());
  if (got == 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
#if defined(_WIN32)
    f.reset();
    return read_jpeg(path);
#else
    std::rewind(f.get());
    return read_jpeg(f.get());
#endif
  }
  f.reset();
  PngFile png(path);
  if (!png.opened())
    return base::unexpected(png.message() == kNotPng ? std::string("it is not a PNG or JPEG picture")
                                                     : png.message());
  base::RgbaFrame frame;
  if (auto problem = png.read_rgba(frame)) {
    // The reader's text follows a file name: " is 30000x30000, ..." or ": reason".
    if (problem->rfind(": ", 0) == 0) return base::unexpected(problem->substr(2));
    return base::unexpected("the picture" + *problem);
  }
  return frame;
}

source::FrameRead StillPictureSource::read_next(base::RgbaFrame& frame) {
  if (read_) return source::FrameRead::end();
  read_ = true;
  frame = picture_;
  return source::FrameRead::frame(0);
}

}  // namespace velmora::media
