#include "studio/gif_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "studio/quantizer.hpp"

namespace velmora::studio {
namespace {

// The wording giflib gives a failed write, kept so the messages stay what they were.
constexpr const char* kWriteFailed = "Failed to write to given file";

Status fail_encode(const std::string& reason) { return Status::failure("Failed to encode GIF frame: " + reason); }

void put_word(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Header, logical screen (colour resolution 8 bits, no global table) and the NETSCAPE2.0 block
// whose loop count 0 repeats the animation for ever.
std::vector<std::uint8_t> file_start(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
  put_word(out, width);
  put_word(out, height);
  out.push_back(0x77);  // no global colour table, 8-bit colour resolution
  out.push_back(0);     // background colour
  out.push_back(0);     // no aspect ratio
  static const std::uint8_t app[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A',
                                     'P',  'E',  '2', '.', '0', 3,   1,   0,   0, 0};
  out.insert(out.end(), std::begin(app), std::end(app));
  return out;
}

}  // namespace

Status encode_gif_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms, FrameEncodeScratch& scratch,
                        EncodedFrame& out) {
  if (frame.width > 65535 || frame.height > 65535)
    return fail_encode("image dimensions exceed the GIF limit of 65535 pixels");
  if (frame.width == 0 || frame.height == 0) return fail_encode("image has no pixels");
  const IndexedImage image = quantize(frame);

  out.width = frame.width;
  out.height = frame.height;
  auto& b = out.bytes;
  b.clear();
  // Graphic control extension: no disposal, no user input, no transparent colour.
  const std::uint32_t delay = delay_ms / 10;
  for (const std::uint8_t byte : {0x21, 0xF9, 4, 0}) b.push_back(byte);
  put_word(b, delay);
  b.push_back(0xFF);
  b.push_back(0);

  int bits = 1;
  while ((std::size_t{1} << bits) < image.palette.size()) ++bits;
  b.push_back(0x2C);
  put_word(b, 0);
  put_word(b, 0);
  put_word(b, frame.width);
  put_word(b, frame.height);
  b.push_back(static_cast<std::uint8_t>(0x80 | (bits - 1)));  // local colour table, not interlaced
  const std::size_t table = std::size_t{1} << bits;
  for (std::size_t i = 0; i < table; ++i) {
    const std::array<std::uint8_t, 3> black{0, 0, 0};
    const auto& c = i < image.palette.size() ? image.palette[i] : black;
    for (const std::uint8_t channel : c) b.push_back(channel);
  }
  scratch.lzw.append_image_data(image.indices, encode::lzw_min_code_size_for(table), b);
  return ok_status();
}

GifWriter::GifWriter() = default;

GifWriter::~GifWriter() = default;

Status GifWriter::open(const std::string& path, const platform::OutputOptions& options) {
  output_ = std::make_unique<platform::OutputFile>();
  if (!output_->open(path, options)) {
    const std::string reason = output_->error();
    output_.reset();
    return Status::failure("Failed to create output file " + path + ": " + reason);
  }
  file_ = output_->stream();
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  open_ = true;
  return ok_status();
}

Status GifWriter::attach(std::FILE* file) {
  output_.reset();
  file_ = file;
  open_ = true;
  return ok_status();
}

Status GifWriter::write(const std::vector<std::uint8_t>& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return fail_encode(kWriteFailed);
  return ok_status();
}

Status GifWriter::add_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms) {
  if (!open_) return fail_encode("the GIF file is not open");
  if (auto s = encode_gif_frame(frame, delay_ms, scratch_, encoded_); !s.ok()) return s;
  return append_frame(encoded_);
}

Status GifWriter::append_frame(const EncodedFrame& frame) {
  if (!open_) return fail_encode("the GIF file is not open");
  if (!screen_written_) {
    if (auto s = write(file_start(frame.width, frame.height)); !s.ok()) return s;
    screen_written_ = true;
  }
  return write(frame.bytes);
}

Status GifWriter::finish() {
  if (!open_) return fail_encode("the GIF file is not open");
  open_ = false;
  if (std::fputc(0x3B, file_) == EOF) {
    if (output_) output_->abort();
    return fail_encode(kWriteFailed);
  }
  if (output_) {
    if (!output_->commit()) return fail_encode(output_->error());
    written_size_ = output_->committed_size();
    return ok_status();
  }
  if (std::fflush(file_) != 0) return fail_encode(std::generic_category().message(errno));
  return ok_status();
}

}  // namespace velmora::studio
