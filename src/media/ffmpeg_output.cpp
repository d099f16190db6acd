#include "media/ffmpeg_output.hpp"

namespace velmora::media {

AVIOContext* make_io(const FfmpegApi* ff, void* opaque, IoReadFn read, IoWriteFn write, IoSeekFn seek) {
  auto* buffer = static_cast<std::uint8_t*>(ff->av_malloc(kOutputIoBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* io =
      ff->avio_alloc_context(buffer, kOutputIoBufferSize, write ? 1 : 0, opaque, read, write, seek);
  if (!io) ff->av_free(buffer);
  return io;
}

void free_io(const FfmpegApi* ff, AVIOContext*& io) {
  if (!io) return;
  ff->av_freep(&io->buffer);
  ff->avio_context_free(&io);
}

std::optional<std::string> OutputMuxer::open(const FfmpegApi* ff, const char* format, void* opaque,
                                             IoWriteFn write, IoSeekFn seek) {
  release();
  ff_ = ff;
  const int err = ff->avformat_alloc_output_context2(&context_, nullptr, format, nullptr);
  if (err < 0 || !context_) return ffmpeg_error_text(err < 0 ? err : AVERROR(ENOMEM));
  io_ = make_io(ff, opaque, nullptr, write, seek);
  if (!io_) return ffmpeg_error_text(AVERROR(ENOMEM));
  context_->pb = io_;
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  return std::nullopt;
}

int OutputMuxer::write_header(AVDictionary** options) {
  const int err = ff_->avformat_write_header(context_, options);
  ff_->av_dict_free(options);
  return err;
}

int OutputMuxer::write_packet(AVPacket* packet) { return ff_->av_interleaved_write_frame(context_, packet); }

int OutputMuxer::write_trailer() { return ff_->av_write_trailer(context_); }

int OutputMuxer::flush() {
  ff_->avio_flush(io_);
  return io_->error < 0 ? io_->error : 0;
}

void OutputMuxer::release() {
  if (!ff_) return;
  if (context_) {
    ff_->avformat_free_context(context_);  // a custom I/O context stays ours
    context_ = nullptr;
  }
  free_io(ff_, io_);
}

std::optional<std::string> open_encoder(const FfmpegApi* ff, AVCodecContext* encoder, const AVCodec* codec,
                                        AVDictionary** options) {
  const int err = ff->avcodec_open2(encoder, codec, options);
  const bool options_left = ff->av_dict_count(*options) > 0;
  ff->av_dict_free(options);
  if (err < 0) return std::string("cannot start the ") + codec->name + " encoder: " + ffmpeg_error_text(err);
  if (options_left) return std::string("the ") + codec->name + " encoder does not take our settings";
  return std::nullopt;
}

}  // namespace velmora::media
