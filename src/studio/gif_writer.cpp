#include "studio/gif_writer.hpp"

#include <gif_lib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "studio/quantizer.hpp"

namespace velmora::studio {
namespace {

int write_to_file(GifFileType* gif, const GifByteType* data, int len) {
  auto* f = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fwrite(data, 1, static_cast<std::size_t>(len), f));
}

std::string gif_error_text(int code) {
  const char* s = GifErrorString(code);
  return s ? s : "unknown GIF error";
}

}  // namespace

GifWriter::GifWriter() = default;

GifWriter::~GifWriter() {
  if (gif_) {
    int err = 0;
    EGifCloseFile(gif_, &err);
  }
}

Status GifWriter::open(const std::string& path, const platform::OutputOptions& options) {
  output_ = std::make_unique<platform::OutputFile>();
  if (!output_->open(path, options)) {
    const std::string reason = output_->error();
    output_.reset();
    return Status::failure("Failed to create output file " + path + ": " + reason);
  }
  file_ = output_->stream();
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  return begin();
}

Status GifWriter::attach(std::FILE* file) {
  output_.reset();
  file_ = file;
  return begin();
}

Status GifWriter::begin() {
  int err = 0;
  gif_ = EGifOpen(file_, write_to_file, &err);
  if (!gif_) return fail_encode(gif_error_text(err));
  EGifSetGifVersion(gif_, true);
  return ok_status();
}

Status GifWriter::fail_encode(const std::string& reason) {
  return Status::failure("Failed to encode GIF frame: " + reason);
}

Status GifWriter::add_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms) {
  if (!gif_) return fail_encode("the GIF file is not open");
  if (frame.width > 65535 || frame.height > 65535)
    return fail_encode("image dimensions exceed the GIF limit of 65535 pixels");
  if (frame.width == 0 || frame.height == 0) return fail_encode("image has no pixels");

  if (!screen_written_) {
    if (EGifPutScreenDesc(gif_, static_cast<int>(frame.width), static_cast<int>(frame.height), 8, 0,
                          nullptr) == GIF_ERROR)
      return fail_encode(gif_error_text(gif_->Error));
    // NETSCAPE2.0 application block: loop count 0 means repeat for ever.
    static const GifByteType app_id[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType loop[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof app_id, app_id) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof loop, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif_) == GIF_ERROR)
      return fail_encode(gif_error_text(gif_->Error));
    screen_written_ = true;
  }

  const IndexedImage image = quantize(frame);

  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  gcb.UserInputFlag = false;
  gcb.DelayTime = static_cast<int>(delay_ms / 10);
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR)
    return fail_encode(gif_error_text(gif_->Error));

  int map_size = 2;
  while (map_size < static_cast<int>(image.palette.size())) map_size <<= 1;
  std::vector<GifColorType> colours(static_cast<std::size_t>(map_size), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < image.palette.size(); ++i)
    colours[i] = GifColorType{image.palette[i][0], image.palette[i][1], image.palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(map_size, colours.data());
  if (!map) return fail_encode("out of memory for the colour map");
  const int put = EGifPutImageDesc(gif_, 0, 0, static_cast<int>(frame.width),
                                   static_cast<int>(frame.height), false, map);
  GifFreeMapObject(map);
  if (put == GIF_ERROR) return fail_encode(gif_error_text(gif_->Error));

  auto* pixels = const_cast<GifPixelType*>(image.indices.data());
  if (EGifPutLine(gif_, pixels, static_cast<int>(image.indices.size())) == GIF_ERROR)
    return fail_encode(gif_error_text(gif_->Error));
  return ok_status();
}

Status GifWriter::finish() {
  if (!gif_) return fail_encode("the GIF file is not open");
  int err = 0;
  const int closed = EGifCloseFile(gif_, &err);
  gif_ = nullptr;
  if (closed == GIF_ERROR) {
    if (output_) output_->abort();
    return fail_encode(gif_error_text(err));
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
