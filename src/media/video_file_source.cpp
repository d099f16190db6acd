#include "media/video_file_source.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/ffmpeg_api.hpp"
#include "media/sliced_scaler.hpp"
#include "media/frame_clock.hpp"
#include "media/picture_limits.hpp"
#include "platform/input_file.hpp"

namespace velmora::media {

using source::FrameRead;
using source::FrameSize;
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

// An enum field of a decoded frame as the number it holds. Decoders copy such fields from the
// bitstream, so a damaged file can put any value there, and reading one that names no
// enumerator through the enum type is undefined.
template <typename Enum>
int raw_value(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// The YUV matrix swscale should use: what the stream says, else the usual guess by size
// (HD and larger BT.709, smaller BT.601).
int yuv_matrix(int space, int height) {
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

// Demuxers that read other files or run code named by the one given: playlists and
// manifests (their segments), concatenation lists, subtitle pairs that open their twin,
// session descriptions (network streams) and scripts. The I/O callbacks below refuse any
// other file these would open anyway; naming them here gives the clearer message, and
// covers those that open their files through a path of their own.
constexpr const char* kRefusedFormats[] = {"hls", "applehttp", "dash", "concat", "imf", "vobsub",
                                           "sdp", "rtsp", "rtp", "avisynth", "vapoursynth"};

bool refused_format(const char* names) {
  // A demuxer's name may list several, "mov,mp4,m4a,3gp,3g2,mj2".
  const std::string_view all = names ? names : "";
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t comma = std::min(all.find(',', start), all.size());
    const std::string_view one = all.substr(start, comma - start);
    for (const char* refused : kRefusedFormats)
      if (one == refused) return true;
    start = comma + 1;
  }
  return false;
}

// What the container states as the file's length: the header's, not FFmpeg's guess from the
// bit rate or from the first and last timestamps (which bad timestamps would move).
std::optional<std::uint64_t> stated_length_ms(const AVFormatContext& format) {
  if (format.duration_estimation_method != AVFMT_DURATION_FROM_STREAM || format.duration <= 0 ||
      format.duration == AV_NOPTS_VALUE)
    return std::nullopt;
  return static_cast<std::uint64_t>(format.duration / (AV_TIME_BASE / 1000));
}

std::string rational_text(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

bool valid_rate(AVRational q) { return q.num > 0 && q.den > 0; }

// What the user can do about a file that ends before it says it does.
const std::string kRenderWhatIsThere = " (to render the frames it holds, add --allow-truncated)";

}  // namespace

std::string clock_text(std::uint64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

namespace {

// What a conversion needs besides the decoded picture, kept with a picture converted later.
struct ConvertSettings {
  std::uint32_t width = 0, height = 0;  // the stream's picture size
  std::optional<VideoFileSource::Region> needed;  // set_needed_region's
  std::optional<FrameSize> picture_size;          // set_picture_size's
};

// A scaler with the colour set-up it was last made for, rebuilt only when the pictures change.
struct Converter {
  SlicedScaler scaler;
  int space = -1, range = -1;
  // A band of a YUV picture's conversion: planar G, B and R rows, before they are packed.
  std::vector<std::uint8_t> planes;
};

// Converters for conversions left to the workers: one for each conversion under way at a time.
struct ConverterPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Converter>> free;
  std::unique_ptr<Converter> take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return std::make_unique<Converter>();
    std::unique_ptr<Converter> c = std::move(free.back());
    free.pop_back();
    return c;
  }
  void give_back(std::unique_ptr<Converter> c) {
    std::lock_guard lock(mutex);
    free.push_back(std::move(c));
  }
};

std::optional<std::string> convert_picture(const FfmpegApi* ff, const AVFrame& f, RgbaFrame& out, Converter& converter,
                                           const ConvertSettings& settings, int threads);

// A decoded picture whose conversion waits for the worker that composes it: the picture stays
// referenced (the decoder goes on into other buffers) until it is converted or dropped.
class LaterConversion final : public source::PendingPicture {
 public:
  LaterConversion(const FfmpegApi* ff, AVFrame* frame, ConvertSettings settings, std::shared_ptr<ConverterPool> pool)
      : ff_(ff), frame_(frame), settings_(std::move(settings)), pool_(std::move(pool)) {}
  ~LaterConversion() override { ff_->av_frame_free(&frame_); }
  std::optional<std::string> make(RgbaFrame& frame) override {
    std::unique_ptr<Converter> converter = pool_->take();
    // Sliced as on the reading thread: the few pictures converted at once (as many as frames in
    // flight) leave processors to spare on a large machine.
    std::optional<std::string> problem =
        convert_picture(ff_, *frame_, frame, *converter, settings_, conversion_thread_count());
    pool_->give_back(std::move(converter));
    ff_->av_frame_unref(frame_);
    return problem;
  }

 private:
  const FfmpegApi* ff_;
  AVFrame* frame_;
  ConvertSettings settings_;
  std::shared_ptr<ConverterPool> pool_;
};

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
  Converter converter;  // the conversions made on the reading thread
  std::shared_ptr<ConverterPool> later_converters = std::make_shared<ConverterPool>();
  int stream_index = -1;
  AVRational time_base{0, 1};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> track_ms;  // the track's stated length
  std::uint64_t period_ms = 40;  // one frame at the stream's rate, for frames without a time

  std::optional<VideoFileSource::Region> needed;  // set_needed_region's
  std::optional<source::FrameSize> picture_size;  // set_picture_size's
  ConvertSettings settings() const { return {width, height, needed, picture_size}; }

  bool flushing = false;
  bool packet_pending = false;  // read but not yet taken by the decoder
  bool finished = false;
  std::optional<std::string> error;
  std::uint64_t packets_read = 0;  // of the video stream, including those the decoder drops
  std::optional<FrameClock> clock;  // set up once the stream is known

  VideoOpenOptions options;
  platform::InputFile file;
  AVIOContext* io = nullptr;     // reads `file`; the demuxer's only way to the disk
  std::string refused_open;      // a further file the demuxer asked for, for the message
  bool input_ended = false;      // the last read, since the last seek, found the file's end
  std::optional<std::uint64_t> stated_ms;  // the length the container states
  std::optional<std::uint64_t> limit_ms;   // no frame may come later

  ~State() {
    ff->av_frame_free(&held);
    ff->av_frame_free(&decoded);
    ff->av_packet_free(&packet);
    ff->avcodec_free_context(&codec);
    // The I/O context is ours (a custom one): closing the input leaves it, so it goes after.
    ff->avformat_close_input(&format);
    if (io) {
      ff->av_freep(&io->buffer);
      ff->avio_context_free(&io);
    }
  }

  bool cancelled() const { return options.cancel && options.cancel->load(); }

  static int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* s = static_cast<State*>(opaque);
    const std::int64_t n = s->file.read(buffer, static_cast<std::size_t>(size), s->options.cancel);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      s->input_ended = true;
      return AVERROR_EOF;
    }
    return errno == ECANCELED ? AVERROR_EXIT : ffmpeg_errno();
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    if (whence & AVSEEK_SIZE) return s->file.size() >= 0 ? s->file.size() : AVERROR(ENOSYS);
    const std::int64_t at = s->file.seek(offset, whence & ~AVSEEK_FORCE);
    if (at < 0) return ffmpeg_errno();
    s->input_ended = false;
    return at;
  }
  static int interrupted(void* opaque) { return static_cast<State*>(opaque)->cancelled() ? 1 : 0; }
  // Every file a demuxer would open besides the one given: playlist segments, the files of a
  // concatenation list, an image sequence's other pictures, a movie's external references.
  static int refuse_open(AVFormatContext* context, AVIOContext**, const char* url, int, AVDictionary**) {
    auto* s = static_cast<State*>(context->opaque);
    if (s && s->refused_open.empty()) s->refused_open = url ? url : "";
    return AVERROR(EPERM);
  }

  // The reason for a failed open: what the file asked for, rather than FFmpeg's code for it.
  std::string open_error(int code) const {
    if (cancelled()) return "cancelled";
    if (!refused_open.empty())
      return "the file refers to another file (" + refused_open + "); only the file itself is read";
    // The end of the file before the streams could be described: it holds no frame (an empty
    // Matroska file has nothing after its header).
    if (code == AVERROR_EOF) return kNoFrames;
    return ffmpeg_input_error_text(code);
  }

  FrameRead fail(std::string message) {
    error = std::move(message);
    return FrameRead::failure(*error);
  }

  // A reading or decoding failure. Once the reader has met the file's end after frames that
  // decoded, it is what a file cut inside its last frames gives (the demuxer hands on what is
  // left of a packet and the decoder fails on it): said so, or with allow_truncated the end of
  // the frames. A file whose first frame already fails is damaged (a small file is read to its
  // end at once, so the end alone says nothing).
  FrameRead damaged(int code) {
    if (cancelled()) return fail("cancelled");
    if (!input_ended || !clock || clock->frames() == 0) return fail(ffmpeg_input_error_text(code));
    if (options.allow_truncated) {
      finished = true;
      return FrameRead::end();
    }
    return fail("the file ends inside frame " + std::to_string(packets_read) + ": it was cut short" +
                kRenderWhatIsThere);
  }

  // Nothing when done, else why not.
  std::optional<std::string> convert(const AVFrame& f, RgbaFrame& out) {
    return convert_picture(ff, f, out, converter, settings(), conversion_thread_count());
  }
};

namespace {

// The pixels [x0, x1) x [y0, y1) of the decoded picture that are converted.
struct Part {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The whole picture, or the needed region rounded out (see set_needed_region).
Part part_to_convert(const AVFrame& f, const AVPixFmtDescriptor* desc, const ConvertSettings& settings,
                     bool resized) {
  const Part all{0, 0, f.width, f.height};
  if (!settings.needed || resized || !desc || f.width != static_cast<int>(settings.width) ||
      f.height != static_cast<int>(settings.height))
    return all;
  if (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) return all;
  // Far wider than any chroma subsampling (so a part starts on the chroma grid) and coarse
  // enough that a camera moving smoothly changes the part's size, which costs a new scaler,
  // only now and then. The margin is where swscale's edge handling differs from the whole
  // picture's (a pixel, for 4:2:0).
  constexpr int kGrid = 64, kMargin = 4;
  const auto& r = *settings.needed;
  const auto clamp_to = [](std::int64_t v, int size) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, size)); };
  const auto down = [](std::int64_t v) { return v < 0 ? 0 : v / kGrid * kGrid; };
  const auto up = [](std::int64_t v) { return (v + kGrid - 1) / kGrid * kGrid; };
  Part p;
  p.x0 = clamp_to(down(std::int64_t{r.x} - kMargin), f.width);
  p.y0 = clamp_to(down(std::int64_t{r.y} - kMargin), f.height);
  p.x1 = clamp_to(up(std::int64_t{r.x} + r.width + kMargin), f.width);
  p.y1 = clamp_to(up(std::int64_t{r.y} + r.height + kMargin), f.height);
  // A region off the picture or of no size still converts a small part, not a zero-sized one.
  if (p.x0 >= p.x1) p.x0 = std::max(0, p.x1 - kGrid);
  if (p.y0 >= p.y1) p.y0 = std::max(0, p.y1 - kGrid);
  return p;
}

// Packs rows of planar R, G and B into opaque RGBA pixels.
void pack_planar_rgb(const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
                     const std::uint8_t* __restrict b, std::size_t plane_stride, std::size_t width,
                     std::size_t height, std::uint8_t* __restrict dst, std::size_t dst_stride) {
  static_assert(std::endian::native == std::endian::little, "the pixels are packed as little-endian words");
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* rr = r + y * plane_stride;
    const std::uint8_t* gr = g + y * plane_stride;
    const std::uint8_t* br = b + y * plane_stride;
    std::uint8_t* out = dst + y * dst_stride;
    std::size_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time by interleaving bytes, then byte pairs: half the work of widening
    // each channel to a word and shifting it into place.
    const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xff));
    for (; x + 16 <= width; x += 16) {
      const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rr + x));
      const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gr + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(br + x));
      const __m128i rg_lo = _mm_unpacklo_epi8(vr, vg), rg_hi = _mm_unpackhi_epi8(vr, vg);
      const __m128i ba_lo = _mm_unpacklo_epi8(vb, opaque), ba_hi = _mm_unpackhi_epi8(vb, opaque);
      __m128i* o = reinterpret_cast<__m128i*>(out + 4 * x);
      _mm_storeu_si128(o, _mm_unpacklo_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
      _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
    }
#endif
    for (; x < width; ++x) {
      const std::uint32_t pixel =
          std::uint32_t{rr[x]} | std::uint32_t{gr[x]} << 8 | std::uint32_t{br[x]} << 16 | 0xff000000u;
      std::memcpy(out + 4 * x, &pixel, 4);
    }
  }
}

// Points `src` at the part's first pixel in each plane.
void offset_planes(const AVFrame& f, const AVPixFmtDescriptor& desc, const Part& part, const std::uint8_t* src[4]) {
  bool done[4] = {false, false, false, false};
  for (int c = 0; c < desc.nb_components; ++c) {
    const AVComponentDescriptor& comp = desc.comp[c];
    if (comp.plane < 0 || comp.plane > 3 || done[comp.plane]) continue;
    done[comp.plane] = true;
    const bool chroma = !(desc.flags & AV_PIX_FMT_FLAG_RGB) && (c == 1 || c == 2);
    const int x = chroma ? part.x0 >> desc.log2_chroma_w : part.x0;
    const int y = chroma ? part.y0 >> desc.log2_chroma_h : part.y0;
    src[comp.plane] = f.data[comp.plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[comp.plane] +
                      static_cast<std::ptrdiff_t>(x) * comp.step;
  }
}


// Nothing when done, else why not.
std::optional<std::string> convert_picture(const FfmpegApi* ff, const AVFrame& f, RgbaFrame& out, Converter& converter,
                                           const ConvertSettings& settings, int threads) {
  static const std::string cannot = "cannot convert the decoded pictures to RGBA";
  bool full_range = raw_value(f.color_range) == AVCOL_RANGE_JPEG;
  const AVPixelFormat format = plain_format(static_cast<AVPixelFormat>(f.format), full_range);
  const int space = yuv_matrix(raw_value(f.colorspace), f.height);
  const AVPixFmtDescriptor* desc = ff->av_pix_fmt_desc_get(format);
  // RGB pictures keep their size: their conversion is a copy, and the compositor's own scaler
  // shrinks them as it does every RGB picture.
  const bool yuv = desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
  const std::optional<FrameSize> picture_size = yuv ? settings.picture_size : std::nullopt;
  const Part part = part_to_convert(f, desc, settings, picture_size.has_value());
  const int part_w = part.x1 - part.x0, part_h = part.y1 - part.y0;
  const bool whole = part_w == f.width && part_h == f.height;
  const std::uint32_t out_w = picture_size ? picture_size->width : settings.width;
  const std::uint32_t out_h = picture_size ? picture_size->height : settings.height;
  // Shrunk in the conversion itself: each picture pixel the mean of the area it covers.
  const bool shrink = picture_size && out_w <= static_cast<std::uint32_t>(f.width) &&
                      out_h <= static_cast<std::uint32_t>(f.height) &&
                      (out_w < static_cast<std::uint32_t>(f.width) || out_h < static_cast<std::uint32_t>(f.height));
  const int dst_w = whole ? static_cast<int>(out_w) : part_w,
            dst_h = whole ? static_cast<int>(out_h) : part_h;
  // YUV converts to planar RGB, packed afterwards: swscale's packed full-chroma RGBA output runs in
  // plain C (over twice the time) and strays by several levels on saturated colours, its planar
  // output runs in SIMD and keeps to the matrix.
  const bool planar = yuv && !(desc->flags & AV_PIX_FMT_FLAG_ALPHA);
  const AVPixelFormat converted_format = planar ? AV_PIX_FMT_GBRP : AV_PIX_FMT_RGBA;
  const ScaleShape shape{part_w, part_h, format, dst_w, dst_h, converted_format,
                         (shrink ? SWS_AREA : SWS_BILINEAR) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT};
  SlicedScaler& scaler = converter.scaler;
  if (!scaler.context() || !(shape == scaler.shape()) || space != converter.space ||
      static_cast<int>(full_range) != converter.range) {
    // In `threads` slices: converting a 1080p picture takes longer than decoding it.
    if (!scaler.reset(ff, shape, threads)) return cannot;
    // RGB input formats have no matrix; swscale refuses the call for them and that is fine.
    ff->sws_setColorspaceDetails(scaler.context(), ff->sws_getCoefficients(space), full_range ? 1 : 0,
                                 ff->sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    converter.space = space;
    converter.range = full_range ? 1 : 0;
  }
  if (auto oversized = oversized_picture(out_w, out_h)) return "the video " + *oversized;
  try {
    out.pixels.resize(static_cast<std::size_t>(out_w) * out_h * 4);
  } catch (const std::bad_alloc&) {
    return "there is not enough memory for a " + std::to_string(out_w) + "x" + std::to_string(out_h) +
           " picture";
  }
  out.width = out_w;
  out.height = out_h;
  const std::size_t row_bytes = static_cast<std::size_t>(out_w) * 4;
  std::uint8_t* dst[4] = {out.pixels.data() + static_cast<std::size_t>(part.y0) * row_bytes +
                              static_cast<std::size_t>(part.x0) * 4,
                          nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(row_bytes), 0, 0, 0};
  const std::uint8_t* src[4] = {f.data[0], f.data[1], f.data[2], f.data[3]};
  if (!whole) offset_planes(f, *desc, part, src);
  if (planar) {
    // Converted a band of rows at a time, each packed while it is still in the cache: a whole
    // picture's planes would be another 6 MB for each 1080p frame in flight. swscale's SIMD
    // stores run past a row's end up to a whole vector, and its slices of a band are written by
    // different threads: padded, aligned rows keep each one's bytes its own.
    constexpr std::size_t kAlign = 64;
    constexpr int kRowsPerThread = 64;
    const int band_rows = std::min(dst_h, kRowsPerThread * std::max(1, threads));
    const std::size_t stride = (static_cast<std::size_t>(dst_w) + kAlign - 1) / kAlign * kAlign;
    const std::size_t plane_bytes = stride * static_cast<std::size_t>(band_rows);
    try {
      converter.planes.resize(plane_bytes * 3 + 2 * kAlign);  // room to align, and past the last row
    } catch (const std::bad_alloc&) {
      return "there is not enough memory for a " + std::to_string(out_w) + "x" + std::to_string(out_h) +
             " picture";
    }
    std::uint8_t* g = converter.planes.data();
    g += (kAlign - reinterpret_cast<std::uintptr_t>(g) % kAlign) % kAlign;
    std::uint8_t* const gbr[4] = {g, g + plane_bytes, g + 2 * plane_bytes, nullptr};
    const int row = static_cast<int>(stride);
    const int gbr_stride[4] = {row, row, row, 0};
    const bool converted =
        scaler.convert_in_bands(src, f.linesize, gbr, gbr_stride, band_rows, [&](int first, int rows) {
          pack_planar_rgb(gbr[2], gbr[0], gbr[1], stride, static_cast<std::size_t>(dst_w),
                          static_cast<std::size_t>(rows),
                          dst[0] + static_cast<std::size_t>(first) * row_bytes, row_bytes);
        });
    if (!converted) return cannot;
    return std::nullopt;
  }
  if (!scaler.convert(src, f.linesize, dst, dst_stride)) return cannot;
  // Pictures with an alpha channel (GIF transparency, BGRA captures) are made opaque:
  // a screen shows no holes.
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL))) {
    const std::size_t rows_end = whole ? out_h : static_cast<std::size_t>(part.y1);
    const std::size_t cols_begin = whole ? 0 : static_cast<std::size_t>(part.x0) * 4;
    const std::size_t cols_end = whole ? row_bytes : static_cast<std::size_t>(part.x1) * 4;
    for (std::size_t y = whole ? 0 : static_cast<std::size_t>(part.y0); y < rows_end; ++y)
      for (std::size_t i = cols_begin + 3; i < cols_end; i += 4) out.pixels[y * row_bytes + i] = 255;
  }
  return std::nullopt;
}

}  // namespace

VideoFileSource::VideoFileSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoFileSource::~VideoFileSource() = default;

base::Outcome<std::unique_ptr<VideoFileSource>> VideoFileSource::open(const std::string& path,
                                                                    const VideoOpenOptions& options) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) return base::unexpected(ffmpeg_load_error());
  auto s = std::make_unique<State>(ff);
  s->options = options;
  if (const int error = s->file.open(path); error != 0) return base::unexpected(ffmpeg_error_text(AVERROR(error)));

  // The demuxer reads the file through our own I/O context, so that waits give way to the
  // cancel flag and no other file is reachable through it.
  constexpr int kIoBufferSize = 64 * 1024;
  auto* buffer = static_cast<std::uint8_t*>(ff->av_malloc(kIoBufferSize));
  if (!buffer) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  s->io = ff->avio_alloc_context(buffer, kIoBufferSize, 0, s.get(), &State::read_packet, nullptr,
                                 s->file.seekable() ? &State::seek : nullptr);
  if (!s->io) {
    ff->av_free(buffer);
    return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  }
  s->io->seekable = s->file.seekable() ? AVIO_SEEKABLE_NORMAL : 0;
  s->format = ff->avformat_alloc_context();
  if (!s->format) return base::unexpected(ffmpeg_error_text(AVERROR(ENOMEM)));
  s->format->pb = s->io;
  // Ours to free, also when the open fails: FFmpeg must not close it.
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->format->opaque = s.get();
  s->format->io_open = &State::refuse_open;
  s->format->interrupt_callback = AVIOInterruptCB{&State::interrupted, s.get()};

  const AVInputFormat* container = nullptr;
  int ret = ff->av_probe_input_buffer2(s->io, &container, path.c_str(), nullptr, 0, 0);
  if (ret < 0) return base::unexpected(s->open_error(ret));
  if (refused_format(container->name))
    return base::unexpected(std::string("the file is a playlist or a list of other files or streams (FFmpeg's ") +
                            container->name + " format); only a plain video file is read");
  // No protocol at all: the file itself comes through the I/O context above, so any protocol
  // a demuxer asks for serves a nested open. Some open their files with a context of their own,
  // which never sees the io_open callback but inherits this list (FFmpeg 5's concat demuxer).
  AVDictionary* open_options = nullptr;
  ff->av_dict_set(&open_options, "protocol_whitelist", "none", 0);
  ret = ff->avformat_open_input(&s->format, path.c_str(), container, &open_options);
  ff->av_dict_free(&open_options);
  if (ret < 0) return base::unexpected(s->open_error(ret));
  ret = ff->avformat_find_stream_info(s->format, nullptr);
  if (ret < 0) return base::unexpected(s->open_error(ret));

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
  s->codec->thread_count =
      options.beside_encoder ? decoder_thread_count_beside_encoder() : decoder_thread_count();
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
  const AVRational nominal = valid_rate(avg) ? avg : stream->r_frame_rate;
  if (valid_rate(nominal)) {
    const double fps = av_q2d(nominal);
    // Such a rate makes hours between two frames: no screen recording has it, a damaged
    // header does.
    if (fps < kMinFrameRate)
      return base::unexpected("the video states a frame rate of " + rational_text(nominal) +
                              " per second, less than one frame an hour");
    if (fps <= kMaxFrameRate) {
      if (valid_rate(avg)) s->rate = static_cast<std::uint32_t>(std::max(1.0, std::round(fps)));
      s->period_ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(1000.0 / fps)));
    }
  }
  if (stream->nb_frames > 0) s->count = static_cast<std::uint64_t>(stream->nb_frames);
  s->track_ms = stated_track_ms(ff, *s->format, *stream);
  s->stated_ms = stated_length_ms(*s->format);
  if (!s->stated_ms) s->stated_ms = s->track_ms;
  if (s->stated_ms) s->limit_ms = timeline_limit_ms(*s->stated_ms);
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
std::optional<std::uint64_t> VideoFileSource::duration_ms() const { return state_->stated_ms; }

void VideoFileSource::set_needed_region(std::optional<Region> region) { state_->needed = region; }

void VideoFileSource::set_picture_size(std::optional<source::FrameSize> size) {
  if (size && (size->width == 0 || size->height == 0)) size.reset();
  state_->picture_size = size;
}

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

FrameRead VideoFileSource::take_current_later(RgbaFrame& frame, std::unique_ptr<source::PendingPicture>& later) {
  State& s = *state_;
  later.reset();
  if (s.error) return FrameRead::failure(*s.error);
  if (!s.has_held) return FrameRead::failure("no frame to take");
  AVFrame* kept = s.ff->av_frame_alloc();
  if (!kept) return take_current(frame);
  s.ff->av_frame_move_ref(kept, s.held);
  s.has_held = false;
  later = std::make_unique<LaterConversion>(s.ff, kept, s.settings(), s.later_converters);
  return FrameRead::frame(s.held_ms);
}

FrameRead VideoFileSource::placed(std::int64_t pts) {
  State& s = *state_;
  FrameClock& clock = *s.clock;
  const std::uint64_t before = clock.frames();
  const std::uint64_t previous_ms = clock.last_ms();
  const std::uint64_t ms = clock.next(pts);
  const std::uint64_t number = before + 1;  // counted from 1, as a player would
  if (before > 0 && ms - previous_ms > kMaxFrameGapMs)
    return s.fail("the timestamps jump forward by " + clock_text(ms - previous_ms) + " between frame " +
                  std::to_string(before) + " (at " + clock_text(previous_ms) + ") and frame " +
                  std::to_string(number) + ", more than 10 minutes between two frames");
  if (s.limit_ms && ms > *s.limit_ms)
    return s.fail("frame " + std::to_string(number) + " is at " + clock_text(ms) + ", past the " +
                  clock_text(*s.stated_ms) + " the file states as its length");
  return FrameRead::frame(ms);
}

FrameRead VideoFileSource::decode_next() {
  State& s = *state_;
  const FfmpegApi* ff = s.ff;
  if (s.error) return FrameRead::failure(*s.error);
  if (s.finished) return FrameRead::end();
  for (;;) {
    int ret = ff->avcodec_receive_frame(s.codec, s.decoded);
    if (ret >= 0) return placed(s.decoded->best_effort_timestamp);
    if (ret == AVERROR_EOF) {
      s.finished = true;
      if (s.options.allow_truncated) return FrameRead::end();
      // Packets, not frames: an edited MP4 keeps the samples before its start, which the
      // decoder drops.
      static const std::string what_to_do = ": it was cut short, or it states a wrong length" + kRenderWhatIsThere;
      if (s.count && s.packets_read < *s.count)
        return s.fail("the file ends after " + std::to_string(s.packets_read) + " of its " +
                      std::to_string(*s.count) + " frames" + what_to_do);
      // The last frame lasts about one period; more than two short of the stated length
      // (and a margin for rounding) means frames are missing. The time compared is the
      // track's own, which for a file cut from a longer one may start later than 0.
      const FrameClock& clock = *s.clock;
      const std::uint64_t end_ms = clock.last_ms() + clock.first_ms();
      if (s.track_ms && (clock.frames() == 0 || end_ms + 2 * s.period_ms + 50 < *s.track_ms))
        return s.fail("the file ends at " + std::to_string(clock.frames() ? end_ms : 0) + " ms of its " +
                      std::to_string(*s.track_ms) + " ms" + what_to_do);
      return FrameRead::end();
    }
    if (ret != AVERROR(EAGAIN)) return s.damaged(ret);

    // The decoder wants more input: the next packet of our stream, or the flush at the end.
    if (s.flushing) return s.fail("the decoder stopped before the end of the stream");
    if (s.packet_pending) {
      ret = ff->avcodec_send_packet(s.codec, s.packet);
      if (ret == AVERROR(EAGAIN)) return s.fail("the decoder takes no input and gives no frame");
      s.packet_pending = false;
      ff->av_packet_unref(s.packet);
      if (ret < 0) return s.damaged(ret);
      continue;
    }
    ret = ff->av_read_frame(s.format, s.packet);
    if (ret == AVERROR_EOF) {
      s.flushing = true;
      ret = ff->avcodec_send_packet(s.codec, nullptr);
      if (ret < 0 && ret != AVERROR_EOF) return s.damaged(ret);
      continue;
    }
    if (ret < 0) return s.damaged(ret);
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
    if (ret < 0) return s.damaged(ret);
  }
}

}  // namespace velmora::media
