#include "media/video_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/audio_encoder.hpp"
#include "media/ffmpeg_api.hpp"
#include "media/ffmpeg_output.hpp"
#include "media/sliced_scaler.hpp"
#include "platform/file_stream.hpp"
#include "platform/output_file.hpp"

namespace velmora::media {
namespace {

// Our messages say what failed; the libraries' own log lines would only repeat it on the console.
void quiet_libraries(const FfmpegApi* ff) {
  static std::once_flag once;
  std::call_once(once, [ff] { ff->av_log_set_level(AV_LOG_QUIET); });
}

// One reader or writer over the shared output stream. Each keeps its own position and puts the
// stream there before every transfer, so the muxer's second pass (reading the data back while
// moving it forward) can interleave the two freely. The stream is unbuffered: the I/O contexts
// buffer already, and a failed write then reports its own errno.
struct StreamCursor {
  std::FILE* file = nullptr;
  std::int64_t position = 0;
  bool seekable = true;
  int failure = 0;  // the first failed read: the MP4 muxer's read-back pass does not report them
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_to_stream(void* opaque, const std::uint8_t* data, int size) {
#else
int write_to_stream(void* opaque, std::uint8_t* data, int size) {
#endif
  auto* cursor = static_cast<StreamCursor*>(opaque);
  errno = 0;
  if (cursor->seekable && platform::seek_stream(cursor->file, cursor->position, SEEK_SET) < 0)
    return ffmpeg_errno();
  const std::size_t n = std::fwrite(data, 1, static_cast<std::size_t>(size), cursor->file);
  if (n != static_cast<std::size_t>(size)) return ffmpeg_errno();
  cursor->position += size;
  return size;
}

int read_from_stream(void* opaque, std::uint8_t* data, int size) {
  auto* cursor = static_cast<StreamCursor*>(opaque);
  errno = 0;
  auto failed = [cursor] {
    const int err = ffmpeg_errno();
    if (cursor->failure == 0) cursor->failure = err;
    return err;
  };
  if (platform::seek_stream(cursor->file, cursor->position, SEEK_SET) < 0) return failed();
  const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(size), cursor->file);
  if (n == 0) return std::ferror(cursor->file) ? failed() : AVERROR_EOF;
  cursor->position += static_cast<std::int64_t>(n);
  return static_cast<int>(n);
}

std::int64_t seek_in_stream(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<StreamCursor*>(opaque);
  whence &= ~AVSEEK_FORCE;
  errno = 0;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    const std::int64_t size = platform::seek_stream(cursor->file, 0, SEEK_END);
    if (size < 0) return ffmpeg_errno();
    if (whence == AVSEEK_SIZE) return size;
    cursor->position = size + offset;
  } else if (whence == SEEK_SET) {
    cursor->position = offset;
  } else if (whence == SEEK_CUR) {
    cursor->position += offset;
  } else {
    return AVERROR(EINVAL);
  }
  return cursor->position;
}

struct EncoderChoice {
  const char* encoder;
  const char* muxer;
  const char* label;
};

EncoderChoice encoder_for(VideoFormat format) {
  if (format == VideoFormat::Mp4) return {"libx264", "mp4", "MP4"};
  return {"libvpx-vp9", "webm", "WebM"};
}

}  // namespace

struct VideoWriter::State {
  explicit State(const FfmpegApi* api) : ff(api) {}
  const FfmpegApi* ff;
  std::string path;
  StreamShape shape;
  platform::OutputFile output;
  StreamCursor writer;
  StreamCursor reader;  // the MP4 muxer's read-back pass
  OutputMuxer muxer;
  AVIOContext* read_io = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;
  SlicedScaler scaler;
  std::unique_ptr<AudioTrackEncoder> sound;  // empty: no sound track
  std::uint64_t frames = 0;
  bool header_written = false;

  // Encoding on a thread of its own: converted pictures wait in `queued` (at most kQueued), the
  // thread sends them to the encoder in order, muxes their packets and the sound up to them, and
  // puts them in `spare` for the next conversions. It is the only user of the encoder, the muxer
  // and the sound track until it has been joined. One picture waiting while another is encoded
  // is enough: two were no faster and peaked a few MB higher.
  static constexpr std::size_t kQueued = 1;
  struct Ahead {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AVFrame*> queued;
    std::vector<AVFrame*> spare;
    bool ending = false;  // nothing more comes: the thread leaves once the queue is empty
    bool stop = false;    // the writer gives up: the thread leaves at once
    std::optional<std::string> failure;  // the whole message of the first failure
  };
  std::unique_ptr<Ahead> ahead;

  ~State() { release(); }

  // A picture of the encoder's shape and colours, with its buffer, into `picture`; an FFmpeg
  // error code when none could be made (and `picture` stays empty).
  int new_picture(AVFrame*& picture) {
    picture = ff->av_frame_alloc();
    if (!picture) return AVERROR(ENOMEM);
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = encoder->width;
    picture->height = encoder->height;
    picture->color_primaries = encoder->color_primaries;
    picture->color_trc = encoder->color_trc;
    picture->colorspace = encoder->colorspace;
    picture->color_range = encoder->color_range;
    const int err = ff->av_frame_get_buffer(picture, 0);
    if (err < 0) ff->av_frame_free(&picture);
    return err;
  }

  // Waits for the encoding thread to leave (ending it first when `stop`).
  void join_ahead(bool stop) {
    if (!ahead || !ahead->thread.joinable()) return;
    {
      std::lock_guard lock(ahead->mutex);
      (stop ? ahead->stop : ahead->ending) = true;
    }
    ahead->changed.notify_all();
    ahead->thread.join();
  }

  // The sound track up to the end of `frames_done` frames; the failure's whole message if any.
  std::optional<std::string> write_sound_until(std::uint64_t frames_done) {
    if (!sound) return std::nullopt;
    auto written = sound->write_until(audio_samples_for_frames(frames_done, shape.frames_per_second));
    if (written.has_value()) return std::nullopt;
    return "Failed to encode the sound of " + path + ": " + written.error();
  }

  void run_ahead() {
    std::uint64_t done = 0;
    for (;;) {
      AVFrame* picture = nullptr;
      {
        std::unique_lock lock(ahead->mutex);
        ahead->changed.wait(lock, [&] { return ahead->stop || ahead->ending || !ahead->queued.empty(); });
        if (ahead->stop || ahead->queued.empty()) return;
        picture = ahead->queued.front();
        ahead->queued.pop_front();
      }
      std::optional<std::string> failure;
      try {
        if (const int err = encode(picture); err < 0)
          failure = "Failed to encode video frame " + std::to_string(done + 1) + ": " + ffmpeg_error_text(err);
        else
          failure = write_sound_until(++done);
      } catch (const std::exception& e) {
        failure = "Failed to encode video frame " + std::to_string(done + 1) + ": " + e.what();
      }
      {
        std::lock_guard lock(ahead->mutex);
        ahead->spare.push_back(picture);
        if (failure) ahead->failure = std::move(failure);
      }
      ahead->changed.notify_all();
      if (ahead->failure) return;
    }
  }

  // Frees the FFmpeg side; the output file is left to the caller to commit or abort.
  void release() {
    join_ahead(true);
    if (ahead) {
      for (AVFrame* f : ahead->queued) ff->av_frame_free(&f);
      for (AVFrame* f : ahead->spare) ff->av_frame_free(&f);
      ahead.reset();
    }
    if (sound) sound->release();
    scaler.release();
    ff->av_packet_free(&packet);
    ff->av_frame_free(&picture);
    ff->avcodec_free_context(&encoder);
    muxer.release();
    stream = nullptr;
    free_io(ff, read_io);
  }

  // Sends one picture (or, with nullptr, the end of the stream) and writes every packet the
  // encoder has ready.
  int encode(const AVFrame* frame) {
    const int err = ff->avcodec_send_frame(encoder, frame);
    if (err < 0) return err;
    return drain_packets(ff, encoder, packet, [this](AVPacket* ready) {
      ff->av_packet_rescale_ts(ready, encoder->time_base, stream->time_base);
      ready->stream_index = stream->index;
      const int written = muxer.write_packet(ready);
      if (written < 0) return written;
      return muxer.io()->error < 0 ? muxer.io()->error : 0;
    });
  }

  // The muxer opens its own output once more, for reading, to move the index in front of the
  // data.
  static int open_read_back(AVFormatContext* context, AVIOContext** pb, const char*, int flags,
                            AVDictionary**) {
    auto* state = static_cast<State*>(context->opaque);
    if ((flags & AVIO_FLAG_WRITE) || state->read_io) return AVERROR(EPERM);
    state->reader = StreamCursor{state->writer.file, 0, true};
    state->read_io = make_io(state->ff, &state->reader, read_from_stream, nullptr, seek_in_stream);
    if (!state->read_io) return AVERROR(ENOMEM);
    *pb = state->read_io;
    return 0;
  }

  static int close_read_back(AVFormatContext* context, AVIOContext* pb) {
    auto* state = static_cast<State*>(context->opaque);
    if (pb == state->read_io) free_io(state->ff, state->read_io);
    return 0;
  }
};

VideoWriter::VideoWriter(VideoFormat format) : format_(format) {}

VideoWriter::~VideoWriter() { abort(); }

void VideoWriter::set_sound(std::unique_ptr<AudioFeed> feed) { sound_ = std::move(feed); }

std::uint64_t VideoWriter::frames_added() const { return state_ ? state_->frames : 0; }

base::Status VideoWriter::open(const std::string& path, const StreamShape& shape) {
  abort();
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return base::unexpected("Failed to create output file " + path + ": " + reason);
  };
  if (shape.width == 0 || shape.height == 0 || shape.width > 8192 || shape.height > 8192)
    return fail("the picture size " + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                " is not between 2x2 and 8192x8192");
  if (shape.width % 2 != 0 || shape.height % 2 != 0)
    return fail("the picture size " + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                " must be even in both directions for 4:2:0 video");
  if (shape.frames_per_second < 1 || shape.frames_per_second > 60)
    return fail("the frame rate " + std::to_string(shape.frames_per_second) + " is not between 1 and 60");

  const FfmpegApi* ff = ffmpeg();
  if (!ff) return fail(ffmpeg_load_error());
  quiet_libraries(ff);
  const EncoderChoice choice = encoder_for(format_);
  const AVCodec* codec = ff->avcodec_find_encoder_by_name(choice.encoder);
  if (!codec) return fail(std::string("this FFmpeg build has no ") + choice.encoder + " encoder");

  state_ = std::make_unique<State>(ff);
  State& s = *state_;
  s.path = path;
  s.shape = shape;

  platform::OutputOptions options;
  options.readable = true;
  if (!s.output.open(path, options)) return fail(s.output.error());
  std::FILE* file = s.output.stream();
  std::setvbuf(file, nullptr, _IONBF, 0);
  const bool seekable = platform::seek_stream(file, 0, SEEK_CUR) >= 0;
  // The index of an MP4 file is written last and then moved to the front.
  if (!seekable && format_ == VideoFormat::Mp4)
    return fail("an MP4 file cannot be written to a pipe or device");
  s.writer = StreamCursor{file, 0, seekable};

  if (auto not_made = s.muxer.open(ff, choice.muxer, &s.writer, write_to_stream, seekable ? seek_in_stream : nullptr))
    return fail(*not_made);
  AVFormatContext* muxer = s.muxer.context();
  muxer->opaque = &s;
  muxer->io_open = State::open_read_back;
  muxer->io_close2 = State::close_read_back;

  s.encoder = ff->avcodec_alloc_context3(codec);
  if (!s.encoder) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  const int fps = static_cast<int>(shape.frames_per_second);
  AVCodecContext& enc = *s.encoder;
  enc.width = static_cast<int>(shape.width);
  enc.height = static_cast<int>(shape.height);
  enc.pix_fmt = AV_PIX_FMT_YUV420P;
  enc.sample_aspect_ratio = AVRational{1, 1};
  // One tick per frame: every timestamp is a whole frame and the rate comes out exact.
  enc.time_base = AVRational{1, fps};
  enc.framerate = AVRational{fps, 1};
  // A key frame every two seconds keeps seeking in a player quick at little cost.
  enc.gop_size = 2 * fps;
  enc.color_primaries = AVCOL_PRI_BT709;
  enc.color_trc = AVCOL_TRC_BT709;
  enc.colorspace = AVCOL_SPC_BT709;
  enc.color_range = AVCOL_RANGE_MPEG;
  enc.thread_count = codec_thread_count();
  if (muxer->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  AVDictionary* codec_options = nullptr;
  if (format_ == VideoFormat::Mp4) {
    // Screen content on a studio canvas: large flat or smoothly graded areas and hard edges
    // (text, window borders), moved by the camera's zoom. The "animation" tuning suits that
    // better than "stillimage" (meant for slide shows, it weakens motion) or the film default:
    // weaker deblocking keeps edges sharp, more reference frames pay off on repeated content.
    // "veryfast" keeps a render quick; CRF 20 leaves text crisp.
    ff->av_dict_set(&codec_options, "preset", "veryfast", 0);
    ff->av_dict_set(&codec_options, "tune", "animation", 0);
    ff->av_dict_set(&codec_options, "crf", "20", 0);
    ff->av_dict_set(&codec_options, "profile", "high", 0);
    // The tuning asks for five B-frames, and with the look-ahead and four threads x264 then holds
    // some 130 MB of frames at 720p; two B-frames cost 18 MB less for files within 2 % (busy
    // recordings; 7 % for a still terminal) and 0.1 dB closer to the canvas.
    enc.max_b_frames = 2;
  } else {
    // Constant quality (CRF with no bit-rate target). The "realtime" deadline at cpu-used 6
    // encodes a framed 720p screen recording three to five times faster than "good" at
    // cpu-used 4 (which ran at half real time on two cores); it holds flat colours less well
    // from frame to frame, so its CRF is 28 where "good" had 32: about 2 dB closer to the
    // canvas for files about half as large again. row-mt and tile columns let it use several
    // threads, which it otherwise barely does.
    enc.bit_rate = 0;
    ff->av_dict_set(&codec_options, "crf", "28", 0);
    ff->av_dict_set(&codec_options, "b", "0", 0);
    ff->av_dict_set(&codec_options, "deadline", "realtime", 0);
    ff->av_dict_set(&codec_options, "cpu-used", "6", 0);
    ff->av_dict_set(&codec_options, "row-mt", "1", 0);
    ff->av_dict_set(&codec_options, "tile-columns", "2", 0);
    // No look-ahead queue: the realtime deadline makes no alternate reference frames of it, and
    // libvpx's 25 frames queued by default (with their analysis buffers) cost about 60 MB at 720p.
    ff->av_dict_set(&codec_options, "lag-in-frames", "0", 0);
  }
  if (auto not_started = open_encoder(ff, s.encoder, codec, &codec_options)) return fail(*not_started);

  s.stream = ff->avformat_new_stream(muxer, nullptr);
  if (!s.stream) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  s.stream->time_base = enc.time_base;
  s.stream->avg_frame_rate = enc.framerate;
  s.stream->r_frame_rate = enc.framerate;
  int err = ff->avcodec_parameters_from_context(s.stream->codecpar, s.encoder);
  if (err < 0) return fail(ffmpeg_error_text(err));
  if (sound_) {
    s.sound = std::make_unique<AudioTrackEncoder>(std::move(sound_));
    if (auto opened = s.sound->open(ff, muxer, format_ == VideoFormat::WebM); !opened.has_value())
      return fail("its sound track: " + opened.error());
  }

  AVDictionary* muxer_options = nullptr;
  if (format_ == VideoFormat::Mp4) ff->av_dict_set(&muxer_options, "movflags", "+faststart", 0);
  err = s.muxer.write_header(&muxer_options);
  if (err < 0)
    return fail(std::string("cannot start the ") + choice.label + " file: " + ffmpeg_error_text(err));
  if (s.muxer.io()->error < 0) return fail(ffmpeg_error_text(s.muxer.io()->error));
  s.header_written = true;

  s.packet = ff->av_packet_alloc();
  if (!s.packet) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  err = s.new_picture(s.picture);
  if (err < 0) return fail(ffmpeg_error_text(err));
  if (own_thread_) {
    s.ahead = std::make_unique<State::Ahead>();
    s.ahead->spare.push_back(std::exchange(s.picture, nullptr));
  }

  // On the processors the encoder has: one thread converting 720p would hold the encoder back.
  if (!s.scaler.reset(ff,
                      ScaleShape{enc.width, enc.height, AV_PIX_FMT_RGBA, enc.width, enc.height, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR | SWS_ACCURATE_RND},
                      conversion_thread_count()))
    return fail("cannot set up the RGBA to YUV conversion");
  // Full-range RGB in, limited-range BT.709 out, as the stream's colour tags say.
  if (ff->sws_setColorspaceDetails(s.scaler.context(), ff->sws_getCoefficients(SWS_CS_ITU709), 1,
                                   ff->sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16) < 0)
    return fail("cannot set up the BT.709 colour conversion");
  if (s.ahead) {
    try {
      s.ahead->thread = std::thread([&s] { s.run_ahead(); });
    } catch (const std::system_error&) {
      // No thread to be had: frames are encoded by add_frame itself.
      s.picture = s.ahead->spare.back();
      s.ahead->spare.clear();
      s.ahead.reset();
    }
  }
  return {};
}

base::Status VideoWriter::add_frame(const base::RgbaFrame& frame) {
  const std::uint64_t number = frames_added() + 1;
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return base::unexpected("Failed to encode video frame " + std::to_string(number) + ": " + reason);
  };
  if (!state_ || !state_->header_written) return fail("the video file is not open");
  State& s = *state_;
  const FfmpegApi* ff = s.ff;
  if (frame.width != s.shape.width || frame.height != s.shape.height ||
      frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4)
    return fail("the frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " but the video is " + std::to_string(s.shape.width) + "x" + std::to_string(s.shape.height));
  AVFrame* picture = s.picture;
  if (s.ahead) {
    std::unique_lock lock(s.ahead->mutex);
    s.ahead->changed.wait(lock, [&] { return s.ahead->failure || s.ahead->queued.size() < State::kQueued; });
    if (s.ahead->failure) {
      const std::string failure = *s.ahead->failure;  // a copy: abort frees the original
      lock.unlock();
      abort();
      return base::unexpected(failure);
    }
    if (!s.ahead->spare.empty()) {
      picture = s.ahead->spare.back();
      s.ahead->spare.pop_back();
    }
  }
  if (!picture) {
    // Every picture is queued or being encoded: one more.
    if (const int err = s.new_picture(picture); err < 0) return fail(ffmpeg_error_text(err));
  }
  // Given back to the spares (or the writer) whatever happens below.
  const auto keep = [&] {
    if (!s.ahead) return;
    std::lock_guard lock(s.ahead->mutex);
    s.ahead->spare.push_back(picture);
  };
  // The encoder may still hold the previous picture.
  int err = ff->av_frame_make_writable(picture);
  if (err < 0) {
    keep();
    return fail(ffmpeg_error_text(err));
  }
  // swscale reads four plane pointers and strides whatever the format.
  const std::uint8_t* planes[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(frame.width * 4), 0, 0, 0};
  if (!s.scaler.convert(planes, strides, picture->data, picture->linesize)) {
    keep();
    return fail("cannot convert the frame to YUV");
  }
  picture->pts = static_cast<std::int64_t>(s.frames);
  if (s.ahead) {
    {
      std::lock_guard lock(s.ahead->mutex);
      s.ahead->queued.push_back(picture);
    }
    s.ahead->changed.notify_all();
    ++s.frames;
    return {};
  }
  err = s.encode(picture);
  if (err < 0) return fail(ffmpeg_error_text(err));
  ++s.frames;
  if (auto failure = s.write_sound_until(s.frames)) {
    abort();
    return base::unexpected(*failure);
  }
  return {};
}

base::Outcome<std::uint64_t> VideoWriter::finish() {
  const std::string path = state_ ? state_->path : std::string();
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return base::unexpected("Failed to finish output " + path + ": " + reason);
  };
  if (!state_ || !state_->header_written) return fail("the video file is not open");
  State& s = *state_;
  if (s.frames == 0) return fail("no frames were added");
  if (s.ahead) {
    // The frames still queued are encoded first; a failure among them is what went wrong.
    s.join_ahead(false);
    if (s.ahead->failure) {
      const std::string failure = *s.ahead->failure;
      abort();
      return base::unexpected(failure);
    }
  }
  int err = s.encode(nullptr);  // drains the frames the encoder still holds
  if (err < 0) return fail(ffmpeg_error_text(err));
  if (s.sound) {
    if (auto written = s.sound->finish(audio_samples_for_frames(s.frames, s.shape.frames_per_second));
        !written.has_value()) {
      const std::string reason = "Failed to encode the sound of " + path + ": " + written.error();
      abort();
      return base::unexpected(reason);
    }
  }
  err = s.muxer.write_trailer();
  if (err < 0) return fail(ffmpeg_error_text(err));
  if (s.reader.failure < 0)
    return fail("cannot read the file back to move its index to the front: " +
                ffmpeg_error_text(s.reader.failure));
  err = s.muxer.flush();
  if (err < 0) return fail(ffmpeg_error_text(err));
  s.release();
  if (!s.output.commit()) return fail(s.output.error());
  const std::uint64_t size = s.output.committed_size();
  state_.reset();
  return size;
}

void VideoWriter::abort() {
  if (!state_) return;
  state_->release();
  state_->output.abort();
  state_.reset();
}

}  // namespace velmora::media
