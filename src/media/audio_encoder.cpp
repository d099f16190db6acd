#include "media/audio_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "media/ffmpeg_output.hpp"

namespace velmora::media {

base::Status AudioTrackEncoder::open(const FfmpegApi* ff, AVFormatContext* muxer, bool opus) {
  ff_ = ff;
  muxer_ = muxer;
  // FFmpeg's own AAC encoder (libfdk is not in Debian's build) and libopus (FFmpeg's own Opus
  // encoder is still marked experimental).
  const char* name = opus ? "libopus" : "aac";
  const AVCodec* codec = ff->avcodec_find_encoder_by_name(name);
  if (!codec) return base::unexpected(std::string("this FFmpeg build has no ") + name + " encoder");
  encoder_ = ff->avcodec_alloc_context3(codec);
  frame_ = ff->av_frame_alloc();
  packet_ = ff->av_packet_alloc();
  if (!encoder_ || !frame_ || !packet_) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  AVCodecContext& enc = *encoder_;
  enc.sample_rate = kAudioRate;
  enc.sample_fmt = opus ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
  ff->av_channel_layout_default(&enc.ch_layout, kAudioChannels);
  // Screen recordings carry speech and system sounds: these rates keep both clean.
  enc.bit_rate = opus ? 96000 : 160000;
  enc.time_base = AVRational{1, kAudioRate};
  enc.thread_count = 1;
  if (muxer->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int err = ff->avcodec_open2(encoder_, codec, nullptr);
  if (err < 0) return base::unexpected(std::string("cannot start the ") + name + " encoder: " + ffmpeg_error_text(err));
  frame_size_ = enc.frame_size > 0 ? static_cast<std::size_t>(enc.frame_size) : 1024;
  small_last_frame_ = (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  stream_ = ff->avformat_new_stream(muxer, nullptr);
  if (!stream_) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  stream_->time_base = enc.time_base;
  err = ff->avcodec_parameters_from_context(stream_->codecpar, encoder_);
  if (err < 0) return base::unexpected(ffmpeg_error_text(err));
  return {};
}

base::Status AudioTrackEncoder::drain(const AVFrame* frame) {
  int err = ff_->avcodec_send_frame(encoder_, frame);
  if (err < 0) return base::unexpected(ffmpeg_error_text(err));
  err = drain_packets(ff_, encoder_, packet_, [this](AVPacket* ready) {
    ff_->av_packet_rescale_ts(ready, encoder_->time_base, stream_->time_base);
    ready->stream_index = stream_->index;
    const int written = ff_->av_interleaved_write_frame(muxer_, ready);
    if (written < 0) return written;
    return muxer_->pb && muxer_->pb->error < 0 ? muxer_->pb->error : 0;
  });
  if (err < 0) return base::unexpected(ffmpeg_error_text(err));
  return {};
}

// One encoder frame of `count` samples (the frame size, or less for the last one).
base::Status AudioTrackEncoder::encode_samples(std::size_t count) {
  samples_.clear();
  if (auto s = feed_->read(count, samples_); !s.has_value()) return s;
  ff_->av_frame_unref(frame_);
  frame_->format = encoder_->sample_fmt;
  frame_->sample_rate = kAudioRate;
  frame_->nb_samples = static_cast<int>(count);
  int err = ff_->av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
  if (err < 0) return base::unexpected(ffmpeg_error_text(err));
  err = ff_->av_frame_get_buffer(frame_, 0);
  if (err < 0) return base::unexpected(ffmpeg_error_text(err));
  if (encoder_->sample_fmt == AV_SAMPLE_FMT_FLT) {
    std::memcpy(frame_->data[0], samples_.data(), count * kAudioChannels * sizeof(float));
  } else {
    for (int c = 0; c < kAudioChannels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
      for (std::size_t i = 0; i < count; ++i) plane[i] = samples_[i * kAudioChannels + static_cast<std::size_t>(c)];
    }
  }
  frame_->pts = static_cast<std::int64_t>(written_);
  written_ += count;
  return drain(frame_);
}

base::Status AudioTrackEncoder::write_until(std::uint64_t end) {
  while (written_ + frame_size_ <= end) {
    // A sound still being recorded is taken as far as it is written, so that the pictures do
    // not wait for it, up to kMaxSoundLag behind them (the muxer holds their packets until the
    // sound's come, and interleaves both as it would have).
    if (end - written_ <= kMaxSoundLag && feed_->ready() < frame_size_) break;
    if (auto s = encode_samples(frame_size_); !s.has_value()) return s;
  }
  return {};
}

base::Status AudioTrackEncoder::finish(std::uint64_t end) {
  while (written_ + frame_size_ <= end)
    if (auto s = encode_samples(frame_size_); !s.has_value()) return s;
  if (written_ < end) {
    // An encoder that takes only whole frames gets the last one filled with the feed's
    // silence past the end: at most one frame (some 20 ms) longer than the video.
    const std::size_t rest = static_cast<std::size_t>(end - written_);
    if (auto s = encode_samples(small_last_frame_ ? rest : frame_size_); !s.has_value()) return s;
  }
  return drain(nullptr);
}

void AudioTrackEncoder::release() {
  if (!ff_) return;
  ff_->av_packet_free(&packet_);
  ff_->av_frame_free(&frame_);
  ff_->avcodec_free_context(&encoder_);
  stream_ = nullptr;  // the muxer's
}

}  // namespace velmora::media
