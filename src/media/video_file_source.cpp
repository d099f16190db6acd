#include "media/video_file_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "media/ffmpeg_api.hpp"
#include "media/frame_clock.hpp"
#include "media/picture_limits.hpp"

namespace velmora::media {

using capture::FrameRead;
using capture::FrameSize;
using base::RgbaFrame;

namespace {

// Formats that only differ from their plain twin by claiming full-range levels.
AVPixelFormat plain_format(AVPixelFormat format, bool& full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: full_range = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

// The YUV matrix swscale should use: what the stream says, else the usual guess by size
// (HD and larger BT.709, smaller BT.601).
int yuv_matrix(AVColorSpace space, int height) {
  switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

// "HH:MM:SS.fraction" as Matroska muxers tag each track's length, in milliseconds.
std::optional<std::uint64_t> parse_track_duration(const char* text) {
  unsigned h = 0, m = 0;
  double sec = 0;
  if (!text || std::sscanf(text, "%u:%u:%lf", &h, &m, &sec) != 3 || sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>((h * 3600.0 + m * 60.0 + sec) * 1000.0);
}

// How long a Matroska/WebM video track says it is. These files state no frame count, but a
// track length, so a file that lost its second half can still be told from a short one.
// Other containers are left out: an animated GIF's length includes how long its last frame
// stays, which may be any time.
std::optional<std::uint64_t> stated_track_ms(const FfmpegApi* ff, const AVFormatContext& format,
                                             const AVStream& stream) {
  if (!format.iformat || std::strncmp(format.iformat->name, "matroska", 8) != 0) return std::nullopt;
  if (const AVDictionaryEntry* tag = ff->av_dict_get(stream.metadata, "DURATION", nullptr, 0))
    return parse_track_duration(tag->value);
  if (format.nb_streams == 1 && format.duration > 0)
    return static_cast<std::uint64_t>(format.duration / (AV_TIME_BASE / 1000));
  return std::nullopt;
}

}  // namespace

struct VideoFileSource::State {
  explicit State(const FfmpegApi* api) : ff(api) {}
  const FfmpegApi* ff;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;  // the frame read ahead by peek_next(), else a scratch frame
  AVFrame* held = nullptr;     // peek_next()'s current frame, referenced until taken or replaced
  bool has_ahead = false;
  bool has_held = false;
  std::uint64_t ahead_ms = 0, held_ms = 0;
  SwsContext* scaler = nullptr;
  int stream_index = -1;
  AVRational time_base{0, 1};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> track_ms;  // the track's stated length
  std::uint64_t period_ms = 40;  // one frame at the stream's rate, for frames without a time

  // Scaler set-up last used, to rebuild it only when the frames change.
  int scaler_width = 0, scaler_height = 0, scaler_format = -1, scaler_space = -1, scaler_range = -1;

  bool flushing = false;
  bool packet_pending = false;  // read but not yet taken by the decoder
  bool finished = false;
  std::optional<std::string> error;
  std::uint64_t packets_read = 0;  // of the video stream, including those the decoder drops
  std::optional<FrameClock> clock;  // set up once the stream is known

  ~State() {
    ff->sws_freeContext(scaler);
    ff->av_frame_free(&held);
    ff->av_frame_free(&decoded);
    ff->av_packet_free(&packet);
    ff->avcodec_free_context(&codec);
    ff->avformat_close_input(&format);
  }

  FrameRead fail(std::string message) {
    error = std::move(message);
    return FrameRead::failure(*error);
  }

  // Nothing when done, else why not.
  std::optional<std::string> convert(const AVFrame& f, RgbaFrame& out) {
    static const std::string cannot = "cannot convert the decoded pictures to RGBA";
    bool full_range = f.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = plain_format(static_cast<AVPixelFormat>(f.format), full_range);
    const int space = yuv_matrix(f.colorspace, f.height);
    if (!scaler || f.width != scaler_width || f.height != scaler_height || format != scaler_format ||
        space != scaler_space || static_cast<int>(full_range) != scaler_range) {
      scaler = ff->sws_getCachedContext(scaler, f.width, f.height, format, static_cast<int>(width),
                                        static_cast<int>(height), AV_PIX_FMT_RGBA,
                                        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                        nullptr, nullptr);
      if (!scaler) return cannot;
      // RGB input formats have no matrix; swscale refuses the call for them and that is fine.
      ff->sws_setColorspaceDetails(scaler, ff->sws_getCoefficients(space), full_range ? 1 : 0,
                                   ff->sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      scaler_width = f.width;
      scaler_height = f.height;
      scaler_format = format;
      scaler_space = space;
      scaler_range = full_range ? 1 : 0;
    }
    if (auto oversized = oversized_picture(width, height)) return "the video " + *oversized;
    try {
      out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    } catch (const std::bad_alloc&) {
      return "there is not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) +
             " picture";
    }
    out.width = width;
    out.height = height;
    std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(width) * 4, 0, 0, 0};
    if (ff->sws_scale(scaler, f.data, f.linesize, 0, f.height, dst, dst_stride) <= 0) return cannot;
    const AVPixFmtDescriptor* desc = ff->av_pix_fmt_desc_get(format);
    // Pictures with an alpha channel (GIF transparency, BGRA captures) are made opaque:
    // a screen shows no holes.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL)))
      for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return std::nullopt;
  }
};

VideoFileSource::VideoFileSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoFileSource::~VideoFileSource() = default;

base::Outcome<std::unique_ptr<VideoFileSource>> VideoFileSource::open(const std::string& path) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) return base::unexpected(ffmpeg_load_error());
  auto s = std::make_unique<State>(ff);
  // The end of the file before the streams could be described: it holds no frame (an empty
  // Matroska file has nothing after its header).
  int ret = ff->avformat_open_input(&s->format, path.c_str(), nullptr, nullptr);
  if (ret == AVERROR_EOF) return base::unexpected(kNoFrames);
  if (ret < 0) return base::unexpected(ffmpeg_input_error_text(ret));
  ret = ff->avformat_find_stream_info(s->format, nullptr);
  if (ret == AVERROR_EOF) return base::unexpected(kNoFrames);
  if (ret < 0) return base::unexpected(ffmpeg_input_error_text(ret));

  const AVCodec* decoder = nullptr;
  ret = ff->av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (ret == AVERROR_STREAM_NOT_FOUND) return base::unexpected("no video stream");
  if (ret == AVERROR_DECODER_NOT_FOUND || (ret >= 0 && !decoder)) {
    const AVStream* any = nullptr;
    for (unsigned i = 0; i < s->format->nb_streams; ++i)
      if (s->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) any = s->format->streams[i];
    return base::unexpected(std::string("no decoder for the video codec") +
                            (any ? std::string(" ") + ff->avcodec_get_name(any->codecpar->codec_id) : ""));
  }
  if (ret < 0) return base::unexpected(ffmpeg_input_error_text(ret));
  s->stream_index = ret;
  AVStream* stream = s->format->streams[ret];
  // Only the chosen stream's packets are wanted; the demuxer may skip the rest.
  for (unsigned i = 0; i < s->format->nb_streams; ++i)
    if (static_cast<int>(i) != ret) s->format->streams[i]->discard = AVDISCARD_ALL;

  s->codec = ff->avcodec_alloc_context3(decoder);
  if (!s->codec) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  ret = ff->avcodec_parameters_to_context(s->codec, stream->codecpar);
  if (ret < 0) return base::unexpected(ffmpeg_input_error_text(ret));
  s->codec->pkt_timebase = stream->time_base;
  s->codec->thread_count = codec_thread_count();
  s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  ret = ff->avcodec_open2(s->codec, decoder, nullptr);
  if (ret < 0) return base::unexpected(ffmpeg_input_error_text(ret));

  const int w = s->codec->width > 0 ? s->codec->width : stream->codecpar->width;
  const int h = s->codec->height > 0 ? s->codec->height : stream->codecpar->height;
  if (w <= 0 || h <= 0) return base::unexpected("the video stream has no picture size");
  if (auto oversized = oversized_picture(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return base::unexpected("the video " + *oversized);
  s->width = static_cast<std::uint32_t>(w);
  s->height = static_cast<std::uint32_t>(h);
  s->time_base = stream->time_base;

  const AVRational avg = stream->avg_frame_rate;
  if (avg.num > 0 && avg.den > 0) {
    const double fps = av_q2d(avg);
    s->rate = static_cast<std::uint32_t>(std::max(1.0, std::round(fps)));
  }
  const AVRational nominal = (avg.num > 0 && avg.den > 0) ? avg : stream->r_frame_rate;
  if (nominal.num > 0 && nominal.den > 0)
    s->period_ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(1000.0 / av_q2d(nominal))));
  if (stream->nb_frames > 0) s->count = static_cast<std::uint64_t>(stream->nb_frames);
  s->track_ms = stated_track_ms(ff, *s->format, *stream);
  s->clock.emplace(ff, s->time_base, s->period_ms);

  s->packet = ff->av_packet_alloc();
  s->decoded = ff->av_frame_alloc();
  s->held = ff->av_frame_alloc();
  if (!s->packet || !s->decoded || !s->held) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  return std::unique_ptr<VideoFileSource>(new VideoFileSource(std::move(s)));
}

FrameSize VideoFileSource::frame_size() const { return {state_->width, state_->height}; }
std::optional<std::uint32_t> VideoFileSource::frame_rate() const { return state_->rate; }
std::optional<std::uint64_t> VideoFileSource::frame_count() const { return state_->count; }

FrameRead VideoFileSource::read_next(RgbaFrame& frame) {
  State& s = *state_;
  const FrameRead read = decode_next();
  if (!read.has_frame()) return read;
  std::optional<std::string> problem = s.convert(*s.decoded, frame);
  s.ff->av_frame_unref(s.decoded);
  if (problem) return s.fail(std::move(*problem));
  return read;
}

FrameRead VideoFileSource::peek_next() {
  State& s = *state_;
  // The frame read ahead becomes the current one; the current one, taken or not, goes.
  s.ff->av_frame_unref(s.held);
  std::swap(s.held, s.decoded);
  s.has_held = s.has_ahead;
  s.held_ms = s.ahead_ms;
  s.has_ahead = false;
  const FrameRead read = decode_next();
  if (read.has_frame()) {
    s.has_ahead = true;
    s.ahead_ms = read.timestamp_ms();
  }
  return read;
}

FrameRead VideoFileSource::take_current(RgbaFrame& frame) {
  State& s = *state_;
  if (s.error) return FrameRead::failure(*s.error);
  if (!s.has_held) return FrameRead::failure("no frame to take");
  std::optional<std::string> problem = s.convert(*s.held, frame);
  s.ff->av_frame_unref(s.held);
  s.has_held = false;
  if (problem) return s.fail(std::move(*problem));
  return FrameRead::frame(s.held_ms);
}

FrameRead VideoFileSource::decode_next() {
  State& s = *state_;
  const FfmpegApi* ff = s.ff;
  if (s.error) return FrameRead::failure(*s.error);
  if (s.finished) return FrameRead::end();
  for (;;) {
    int ret = ff->avcodec_receive_frame(s.codec, s.decoded);
    if (ret >= 0) return FrameRead::frame(s.clock->next(s.decoded->best_effort_timestamp));
    if (ret == AVERROR_EOF) {
      s.finished = true;
      // Packets, not frames: an edited MP4 keeps the samples before its start, which the
      // decoder drops.
      if (s.count && s.packets_read < *s.count)
        return s.fail("the file ends after " + std::to_string(s.packets_read) + " of its " +
                      std::to_string(*s.count) + " frames");
      // The last frame lasts about one period; more than two short of the stated length
      // (and a margin for rounding) means frames are missing. The time compared is the
      // track's own, which for a file cut from a longer one may start later than 0.
      const FrameClock& clock = *s.clock;
      const std::uint64_t end_ms = clock.last_ms() + clock.first_ms();
      if (s.track_ms && (clock.frames() == 0 || end_ms + 2 * s.period_ms + 50 < *s.track_ms))
        return s.fail("the file ends at " + std::to_string(clock.frames() ? end_ms : 0) + " ms of its " +
                      std::to_string(*s.track_ms) + " ms");
      return FrameRead::end();
    }
    if (ret != AVERROR(EAGAIN)) return s.fail(ffmpeg_input_error_text(ret));

    // The decoder wants more input: the next packet of our stream, or the flush at the end.
    if (s.flushing) return s.fail("the decoder stopped before the end of the stream");
    if (s.packet_pending) {
      ret = ff->avcodec_send_packet(s.codec, s.packet);
      if (ret == AVERROR(EAGAIN)) return s.fail("the decoder takes no input and gives no frame");
      s.packet_pending = false;
      ff->av_packet_unref(s.packet);
      if (ret < 0) return s.fail(ffmpeg_input_error_text(ret));
      continue;
    }
    ret = ff->av_read_frame(s.format, s.packet);
    if (ret == AVERROR_EOF) {
      s.flushing = true;
      ret = ff->avcodec_send_packet(s.codec, nullptr);
      if (ret < 0 && ret != AVERROR_EOF) return s.fail(ffmpeg_input_error_text(ret));
      continue;
    }
    if (ret < 0) return s.fail(ffmpeg_input_error_text(ret));
    if (s.packet->stream_index != s.stream_index) {
      ff->av_packet_unref(s.packet);
      continue;
    }
    ++s.packets_read;
    ret = ff->avcodec_send_packet(s.codec, s.packet);
    if (ret == AVERROR(EAGAIN)) {
      // Full: the packet waits until receive_frame has drained the decoder.
      s.packet_pending = true;
      continue;
    }
    ff->av_packet_unref(s.packet);
    if (ret < 0) return s.fail(ffmpeg_input_error_text(ret));
  }
}

}  // namespace velmora::media
