#include "media/audio_track.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "media/ffmpeg_api.hpp"

namespace velmora::media {
namespace {

constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kSkipChunk = 4096;

std::uint64_t ms_to_samples(double ms) {
  return static_cast<std::uint64_t>(std::llround(ms * (kAudioRate / 1000.0)));
}

// A file's first audio track, decoded frame by frame and converted to interleaved stereo float
// at kAudioRate by libswresample.
class DecodedTrack final : public PcmSource {
 public:
  explicit DecodedTrack(const FfmpegApi* ff) : ff_(ff) {}
  ~DecodedTrack() override {
    if (sw_) sw_->swr_free(&resampler_);
    ff_->av_frame_free(&frame_);
    ff_->av_packet_free(&packet_);
    ff_->avcodec_free_context(&decoder_);
    if (format_) ff_->avformat_close_input(&format_);
  }
  DecodedTrack(const DecodedTrack&) = delete;
  DecodedTrack& operator=(const DecodedTrack&) = delete;

  // False with `error` set on failure; `present` false when the file has no audio track.
  bool open(const std::string& path, bool& present, std::string& error) {
    present = false;
    // "file:" keeps a name with a colon in it from reading as a protocol.
    int err = ff_->avformat_open_input(&format_, ("file:" + path).c_str(), nullptr, nullptr);
    if (err < 0) return failed(error, ffmpeg_input_error_text(err));
    err = ff_->avformat_find_stream_info(format_, nullptr);
    if (err < 0) return failed(error, ffmpeg_input_error_text(err));
    const AVStream* video = nullptr;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* s = format_->streams[i];
      const AVMediaType type = s->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO && !audio_) {
        audio_ = s;
      } else if (type == AVMEDIA_TYPE_VIDEO && !video && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        video = s;
      }
      s->discard = AVDISCARD_ALL;
    }
    if (!audio_) return true;
    present = true;
    // Only a file with sound needs the resampler's library.
    sw_ = swresample();
    if (!sw_) return true;
    audio_->discard = AVDISCARD_DEFAULT;
    // Where the render's time 0 lies in the file: its first video frame.
    if (video && video->start_time != AV_NOPTS_VALUE)
      origin_seconds_ = static_cast<double>(video->start_time) * av_q2d(video->time_base);
    else if (audio_->start_time != AV_NOPTS_VALUE)
      origin_seconds_ = static_cast<double>(audio_->start_time) * av_q2d(audio_->time_base);

    const AVCodec* codec = ff_->avcodec_find_decoder(audio_->codecpar->codec_id);
    if (!codec)
      return failed(error, std::string("its audio codec ") + ff_->avcodec_get_name(audio_->codecpar->codec_id) +
                               " cannot be decoded by this FFmpeg build");
    decoder_ = ff_->avcodec_alloc_context3(codec);
    packet_ = ff_->av_packet_alloc();
    frame_ = ff_->av_frame_alloc();
    if (!decoder_ || !packet_ || !frame_) return failed(error, ffmpeg_error_text(AVERROR(ENOMEM)));
    err = ff_->avcodec_parameters_to_context(decoder_, audio_->codecpar);
    if (err < 0) return failed(error, ffmpeg_error_text(err));
    decoder_->pkt_timebase = audio_->time_base;
    decoder_->thread_count = 1;
    err = ff_->avcodec_open2(decoder_, codec, nullptr);
    if (err < 0) return failed(error, "cannot start its audio decoder: " + ffmpeg_error_text(err));
    return true;
  }

  bool can_convert() const { return sw_ != nullptr; }

  base::Outcome<std::size_t> read(std::size_t count, std::vector<float>& out) override {
    std::size_t given = 0;
    while (given < count) {
      if (pending_at_ == pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
        auto more = fill();
        if (!more.has_value()) return base::unexpected(more.error());
        if (!more.value()) break;
        continue;
      }
      const std::size_t take = std::min(count - given, (pending_.size() - pending_at_) / kAudioChannels);
      out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_),
                 pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_ + take * kAudioChannels));
      pending_at_ += take * kAudioChannels;
      given += take;
    }
    return given;
  }

 private:
  static bool failed(std::string& error, std::string reason) {
    error = std::move(reason);
    return false;
  }

  // Refills `pending_` with the next converted samples; false at the end of the sound.
  base::Outcome<bool> fill() {
    for (;;) {
      if (decoder_done_) {
        // The resampler's own tail.
        if (!resampler_ || flushed_) return false;
        flushed_ = true;
        auto converted = convert(nullptr, 0);
        if (!converted.has_value()) return base::unexpected(converted.error());
        if (!pending_.empty()) return true;
        return false;
      }
      int err = ff_->avcodec_receive_frame(decoder_, frame_);
      if (err >= 0) {
        auto placed = place(*frame_);
        ff_->av_frame_unref(frame_);
        if (!placed.has_value()) return base::unexpected(placed.error());
        if (!pending_.empty()) return true;
        continue;
      }
      if (err == AVERROR_EOF) {
        decoder_done_ = true;
        continue;
      }
      if (err != AVERROR(EAGAIN)) return base::unexpected(ffmpeg_input_error_text(err));
      if (input_done_) {
        decoder_done_ = true;
        continue;
      }
      err = ff_->av_read_frame(format_, packet_);
      if (err == AVERROR_EOF) {
        input_done_ = true;
        err = ff_->avcodec_send_packet(decoder_, nullptr);
        if (err < 0 && err != AVERROR_EOF) return base::unexpected(ffmpeg_input_error_text(err));
        continue;
      }
      if (err < 0) return base::unexpected(ffmpeg_input_error_text(err));
      if (packet_->stream_index == audio_->index) {
        err = ff_->avcodec_send_packet(decoder_, packet_);
        // A damaged packet loses its own samples, as a player would; the next ones go on.
        if (err < 0 && err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) {
          ff_->av_packet_unref(packet_);
          return base::unexpected(ffmpeg_input_error_text(err));
        }
      }
      ff_->av_packet_unref(packet_);
    }
  }

  // Converts a decoded frame; the first one also fixes where the track starts against the
  // render's time 0.
  base::Status place(const AVFrame& frame) {
    if (frame.nb_samples <= 0 || frame.sample_rate <= 0) return {};
    if (!resampler_ || frame.format != in_format_ || frame.sample_rate != in_rate_ ||
        frame.ch_layout.nb_channels != in_channels_) {
      if (auto s = start_resampler(frame); !s.has_value()) return s;
    }
    if (!started_) {
      started_ = true;
      std::int64_t pts = frame.best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) pts = frame.pts;
      double start = origin_seconds_;
      if (pts != AV_NOPTS_VALUE) start = static_cast<double>(pts) * av_q2d(audio_->time_base);
      else if (audio_->start_time != AV_NOPTS_VALUE)
        start = static_cast<double>(audio_->start_time) * av_q2d(audio_->time_base);
      const auto offset = static_cast<std::int64_t>(std::llround((start - origin_seconds_) * kAudioRate));
      if (offset > 0) pending_.assign(static_cast<std::size_t>(offset) * kAudioChannels, 0.0f);
      else drop_ = static_cast<std::uint64_t>(-offset);
    }
    return convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  }

  base::Status start_resampler(const AVFrame& frame) {
    sw_->swr_free(&resampler_);
    AVChannelLayout out_layout{};
    ff_->av_channel_layout_default(&out_layout, kAudioChannels);
    AVChannelLayout in_layout{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels <= 0)
      ff_->av_channel_layout_default(&in_layout, std::max(1, frame.ch_layout.nb_channels));
    else
      in_layout = frame.ch_layout;  // only read by the call below
    const int err = sw_->swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_FLT, kAudioRate, &in_layout,
                                             static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    if (err < 0 || !resampler_) return base::unexpected("cannot convert its sound: " + ffmpeg_error_text(err < 0 ? err : AVERROR(ENOMEM)));
    const int init = sw_->swr_init(resampler_);
    if (init < 0) return base::unexpected("cannot convert its sound: " + ffmpeg_error_text(init));
    in_format_ = frame.format;
    in_rate_ = frame.sample_rate;
    in_channels_ = frame.ch_layout.nb_channels;
    flushed_ = false;
    return {};
  }

  base::Status convert(const std::uint8_t** data, int samples) {
    // Room for the converted frame and what the resampler held back.
    const int room = static_cast<int>(static_cast<std::int64_t>(samples) * kAudioRate / std::max(1, in_rate_)) + 4096;
    converted_.resize(static_cast<std::size_t>(room) * kAudioChannels);
    auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
    const int got = sw_->swr_convert(resampler_, &out, room, data, samples);
    if (got < 0) return base::unexpected("cannot convert its sound: " + ffmpeg_error_text(got));
    std::size_t from = 0;
    const auto n = static_cast<std::uint64_t>(got);
    if (drop_ > 0) {
      from = static_cast<std::size_t>(std::min(drop_, n));
      drop_ -= from;
    }
    pending_.insert(pending_.end(), converted_.begin() + static_cast<std::ptrdiff_t>(from * kAudioChannels),
                    converted_.begin() + static_cast<std::ptrdiff_t>(n * kAudioChannels));
    return {};
  }

  const FfmpegApi* ff_;
  const SwresampleApi* sw_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVStream* audio_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int in_format_ = -1;
  int in_rate_ = 0;
  int in_channels_ = 0;
  double origin_seconds_ = 0.0;
  bool started_ = false;
  std::uint64_t drop_ = 0;  // samples before the render's time 0 still to be dropped
  bool input_done_ = false;
  bool decoder_done_ = false;
  bool flushed_ = false;
  std::vector<float> pending_;
  std::size_t pending_at_ = 0;
  std::vector<float> converted_;
};

}  // namespace

TimelineAudio::TimelineAudio(std::unique_ptr<PcmSource> source, const source::Timeline& timeline)
    : source_(std::move(source)) {
  const auto& pieces = timeline.pieces();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const source::TimelinePiece& p = pieces[i];
    Span span;
    span.output_start = ms_to_samples(p.output_start);
    if (i + 1 < pieces.size())
      span.output_end = ms_to_samples(pieces[i + 1].output_start);
    else if (p.source_end == source::TimelinePiece::kOpenEnd)
      span.output_end = kOpen;
    else
      span.output_end = ms_to_samples(p.output_start + static_cast<double>(p.source_end - p.source_start) / p.factor);
    span.source_start = static_cast<std::uint64_t>(p.source_start) * (kAudioRate / 1000);
    span.sounding = p.factor == 1.0;
    if (span.output_end > span.output_start) spans_.push_back(span);
  }
}

base::Outcome<bool> TimelineAudio::skip_to(std::uint64_t position) {
  // Rounding may put a piece's first sample one before where the last one ended: it then
  // simply goes on.
  while (source_position_ < position) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(position - source_position_, kSkipChunk));
    scratch_.clear();
    auto got = source_->read(n, scratch_);
    if (!got.has_value()) return base::unexpected(got.error());
    source_position_ += got.value();
    if (got.value() < n) return false;
  }
  return true;
}

base::Status TimelineAudio::read(std::size_t count, std::vector<float>& out) {
  while (count > 0) {
    while (span_ < spans_.size() && spans_[span_].output_end <= output_) ++span_;
    const Span* span = span_ < spans_.size() ? &spans_[span_] : nullptr;
    const bool sounding = span && !source_done_ && span->sounding && output_ >= span->output_start;
    if (!sounding) {
      std::uint64_t until = kOpen;
      if (span) until = output_ < span->output_start ? span->output_start : span->output_end;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, until - output_));
      out.insert(out.end(), n * kAudioChannels, 0.0f);
      output_ += n;
      count -= n;
      continue;
    }
    auto more = skip_to(span->source_start + (output_ - span->output_start));
    if (!more.has_value()) return base::unexpected(more.error());
    if (!more.value()) {
      source_done_ = true;
      continue;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, span->output_end - output_));
    auto got = source_->read(take, out);
    if (!got.has_value()) return base::unexpected(got.error());
    source_position_ += got.value();
    output_ += got.value();
    count -= got.value();
    if (got.value() < take) source_done_ = true;
  }
  return {};
}

namespace {

// The file's first audio track, not yet checked for the resampler; empty when it has none.
base::Outcome<std::unique_ptr<DecodedTrack>> open_track(const std::string& path) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) return base::unexpected(ffmpeg_load_error());
  auto track = std::make_unique<DecodedTrack>(ff);
  bool present = false;
  std::string error;
  if (!track->open(path, present, error)) return base::unexpected(error);
  if (!present) return std::unique_ptr<DecodedTrack>();
  return track;
}

}  // namespace

base::Outcome<std::unique_ptr<PcmSource>> open_audio_track(const std::string& path) {
  auto track = open_track(path);
  if (!track.has_value()) return base::unexpected(track.error());
  if (!track.value()) return std::unique_ptr<PcmSource>();
  if (!track.value()->can_convert()) return base::unexpected(swresample_load_error());
  return std::unique_ptr<PcmSource>(std::move(track.value()));
}

}  // namespace velmora::media

namespace velmora::media {

base::Outcome<RenderSound> open_render_sound(const std::string& path, const source::Timeline& timeline) {
  std::error_code ec;
  // A folder of frames has no sound.
  if (std::filesystem::is_fifo(path, ec) || std::filesystem::is_directory(path, ec)) return RenderSound{};
  auto track = open_track(path);
  if (!track.has_value()) return base::unexpected("Failed to read the sound of " + path + ": " + track.error());
  if (!track.value()) return RenderSound{};
  if (!track.value()->can_convert()) return RenderSound{nullptr, swresample_load_error()};
  return RenderSound{std::make_unique<TimelineAudio>(std::move(track.value()), timeline), std::nullopt};
}

}  // namespace velmora::media
