#include "media/lossless_grab_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "media/ffmpeg_api.hpp"
#include "media/ffmpeg_output.hpp"
#include "platform/file_stream.hpp"
#include "platform/output_file.hpp"
#include "platform/output_probe.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// FFmpeg's functions; open() checks that the libraries could be loaded before anything calls them.
const FfmpegApi& ff() { return *ffmpeg(); }

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_to_file(void* opaque, const std::uint8_t* data, int size) {
#else
int write_to_file(void* opaque, std::uint8_t* data, int size) {
#endif
  errno = 0;
  auto* file = static_cast<std::FILE*>(opaque);
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), file) != static_cast<std::size_t>(size))
    return ffmpeg_errno();
  return size;
}

std::int64_t seek_in_file(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  whence &= ~AVSEEK_FORCE;
  errno = 0;
  if (whence == AVSEEK_SIZE) {
    const std::int64_t here = platform::seek_stream(file, 0, SEEK_CUR);
    const std::int64_t size = platform::seek_stream(file, 0, SEEK_END);
    if (here < 0 || size < 0 || platform::seek_stream(file, here, SEEK_SET) < 0) return ffmpeg_errno();
    return size;
  }
  const std::int64_t at = platform::seek_stream(file, offset, whence);
  return at < 0 ? ffmpeg_errno() : at;
}

struct Slot {
  base::RgbaFrame frame;
  std::uint64_t timestamp_ms = 0;
  // A frame, or the mark that ends the file and starts the next at `path`.
  enum class Kind { Frame, NextFile } kind = Kind::Frame;
  std::string path;
};

// How a file ended by next_file came out.
struct FileResult {
  bool ok = false;
  KeptGrab kept;
  std::string error;
};

}  // namespace

struct LosslessGrabWriter::State {
  source::FrameSize size;
  std::uint32_t fps = 30;
  AVCodecContext* encoder = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;

  // The file the frames go to now; after next_file, one after the other, on one encoder.
  std::string path;
  std::unique_ptr<platform::OutputFile> output;
  OutputMuxer muxer;
  AVStream* stream = nullptr;

  // Between the grabbing thread and the encoder thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;  // a buffer came back from the encoder, or a file was finished
  std::deque<Slot> queue;                // waiting to be encoded, oldest first
  std::vector<base::RgbaFrame> free;  // buffers to swap in for submitted frames
  std::size_t capacity = kDefaultGrabQueueFrames;
  std::size_t queued_frames = 0;  // of queue, frames (not the marks between files)
  bool closing = false;
  std::optional<std::string> failure;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::vector<FileResult> finished;  // the files ended by next_file, in order
  bool ended = false;                // the encoder thread is gone
  std::thread thread;

  // Where the file ends after the header, and after the last write the disk took in full: a
  // cut there leaves a file a reader plays to its end. Written by whichever thread writes.
  std::uint64_t header_bytes = 0;
  std::uint64_t good_bytes = 0;

  // Owned by the encoder thread alone.
  bool has_first = false;
  std::uint64_t first_ms = 0;
  std::int64_t last_pts = -1;
  // The encoder's time of the current file's first frame: the file is timed from it.
  std::optional<std::int64_t> file_origin;
  std::uint64_t file_frames = 0;

  ~State() {
    stop_thread();
    release_file();
    release_codec();
  }

  void stop_thread() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    ended = true;
    room.notify_all();
  }

  void release_file() {
    muxer.release();
    stream = nullptr;
  }
  void release_codec() {
    ff().av_packet_free(&packet);
    ff().av_frame_free(&picture);
    ff().avcodec_free_context(&encoder);
  }

  // Starts a file at `file_path` for the encoder's packets. Error: why not.
  std::optional<std::string> start_file(const std::string& file_path) {
    path = file_path;
    output = std::make_unique<platform::OutputFile>();
    file_origin.reset();
    file_frames = 0;
    platform::OutputOptions options;
    options.readable = true;
    if (!output->open(path, options)) return output->error();
    std::FILE* file = output->stream();
    // The muxer's buffer is the only one: a write the disk refuses then leaves nothing pending
    // in the stream, and the file can be cut back and still be put in place.
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (platform::seek_stream(file, 0, SEEK_CUR) < 0) return std::string("the capture file must be a regular file");
    if (auto not_made = muxer.open(ffmpeg(), "matroska", file, write_to_file, seek_in_file)) return not_made;
    stream = ff().avformat_new_stream(muxer.context(), nullptr);
    if (!stream) return ffmpeg_error_text(AVERROR(ENOMEM));
    stream->time_base = AVRational{1, 1000};
    stream->avg_frame_rate = encoder->framerate;
    int err = ff().avcodec_parameters_from_context(stream->codecpar, encoder);
    if (err < 0) return ffmpeg_error_text(err);
    AVDictionary* muxer_options = nullptr;
    // A cluster a second (the default is five): what a full disk can cost of the capture.
    ff().av_dict_set(&muxer_options, "cluster_time_limit", "1000", 0);
    err = muxer.write_header(&muxer_options);
    if (err < 0) return "cannot start the Matroska file: " + ffmpeg_error_text(err);
    if (err = flush_to_disk(); err < 0) return ffmpeg_error_text(err);
    header_bytes = good_bytes;
    return std::nullopt;
  }

  // Ends the current file (the encoder drained first when `drain`): complete, or cut back to
  // what the disk took in full, at its path or, when its folder no longer takes files, copied
  // to `fallback`. Error: why nothing of it could be kept; nothing is left of it then.
  FileResult end_file(const std::string& fallback, bool drain, bool failed) {
    FileResult result;
    const auto fail = [&](std::string reason) {
      release_file();
      if (output) output->abort();
      result.error = "Failed to keep capture file " + path + ": " + reason;
      return result;
    };
    if (!muxer.is_open()) return fail("the capture file is not open");
    bool complete = !failed && file_frames > 0;
    if (complete) {
      int err = 0;
      if (drain) {
        err = ff().avcodec_send_frame(encoder, nullptr);
        if (err >= 0) err = write_packets();
      }
      if (err >= 0) err = muxer.write_trailer();
      if (err >= 0) err = flush_to_disk();
      complete = err >= 0;
      if (err < 0) {
        std::lock_guard lock(mutex);
        if (!failure) failure = "cannot finish the file: " + ffmpeg_error_text(err);
      }
    }
    if (!complete && good_bytes <= header_bytes) return fail("no frame reached the file");
    std::FILE* file = output->stream();
    if (!complete && !platform::truncate_stream(file, good_bytes)) return fail(std::strerror(errno));
    release_file();
    result.kept.complete = complete;
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (platform::folder_takes_files(folder.string()) || fallback.empty()) {
      if (!output->commit()) return fail(output->error());
      result.kept.path = path;
      result.kept.bytes = output->committed_size();
    } else {
      // The folder went away or stopped taking files while the capture ran: what was written
      // is still there through the open file, so a copy can go elsewhere.
      platform::OutputFile copy;
      if (!copy.open(fallback)) return fail("its folder no longer takes files, nor does " + fallback + ": " + copy.error());
      const std::int64_t size = platform::seek_stream(file, 0, SEEK_END);
      if (size < 0 || platform::seek_stream(file, 0, SEEK_SET) < 0) return fail(std::strerror(errno));
      std::vector<char> buffer(kOutputIoBufferSize);
      for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        if (std::fwrite(buffer.data(), 1, got, copy.stream()) != got) {
          const int err = errno;
          copy.abort();
          return fail("copying it to " + fallback + " failed: " + std::strerror(err));
        }
      }
      if (std::ferror(file)) return fail(std::strerror(errno));
      if (!copy.commit()) return fail("copying it to " + fallback + " failed: " + copy.error());
      output->abort();
      result.kept.path = fallback;
      result.kept.bytes = copy.committed_size();
    }
    result.ok = true;
    return result;
  }

  int write_packets() {
    return drain_packets(ffmpeg(), encoder, packet, [this](AVPacket* ready) {
      // The nominal period: it gives the last frame a length, so the track lasts until it ends.
      ready->duration = 1000 / fps;
      // Each file is timed from its own first frame (the encoder keeps one time line).
      if (!file_origin) file_origin = ready->pts;
      ready->pts -= *file_origin;
      ready->dts -= *file_origin;
      ff().av_packet_rescale_ts(ready, encoder->time_base, stream->time_base);
      ready->stream_index = stream->index;
      const int err = muxer.write_packet(ready);
      if (err < 0) return err;
      return flush_to_disk();
    });
  }

  // Hands what the muxer gave so far to the system, so that a full disk shows at once and
  // good_bytes knows how much of the file is whole. The muxer writes a cluster only once it
  // is complete, so the file then ends between two clusters.
  int flush_to_disk() {
    if (const int err = muxer.flush(); err < 0) return err;
    errno = 0;
    if (std::fflush(output->stream()) != 0) return ffmpeg_errno();
    const std::int64_t at = platform::seek_stream(output->stream(), 0, SEEK_CUR);
    if (at < 0) return ffmpeg_errno();
    good_bytes = static_cast<std::uint64_t>(at);
    return 0;
  }

  int encode(const Slot& slot) {
    int err = ff().av_frame_make_writable(picture);
    if (err < 0) return err;
    // RGBA to packed RGB, the alpha of a screen grab being always opaque.
    const std::uint8_t* src = slot.frame.pixels.data();
    for (std::uint32_t y = 0; y < size.height; ++y) {
      std::uint8_t* out = picture->data[0] + static_cast<std::ptrdiff_t>(y) * picture->linesize[0];
      const std::uint8_t* in = src + static_cast<std::size_t>(y) * size.width * 4;
      for (std::uint32_t x = 0; x < size.width; ++x, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
    }
    if (!has_first) {
      has_first = true;
      first_ms = slot.timestamp_ms;
    }
    std::int64_t pts =
        slot.timestamp_ms > first_ms ? static_cast<std::int64_t>(slot.timestamp_ms - first_ms) : 0;
    if (pts <= last_pts) pts = last_pts + 1;
    last_pts = pts;
    picture->pts = pts;
    // A file after the first starts with a key frame, so that it plays on its own.
    picture->pict_type = file_frames == 0 && written > 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    err = ff().avcodec_send_frame(encoder, picture);
    if (err < 0) return err;
    err = write_packets();
    if (err >= 0) ++file_frames;
    return err;
  }

  void run() {
    for (;;) {
      Slot slot;
      bool failed = false;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !queue.empty(); });
        if (queue.empty()) return;  // closing, everything encoded
        slot = std::move(queue.front());
        queue.pop_front();
        if (slot.kind == Slot::Kind::Frame) --queued_frames;
        failed = failure.has_value();
      }
      if (slot.kind == Slot::Kind::NextFile) {
        // With no frame delay in the encoder (no look-ahead, no B-frames), every frame sent so
        // far is in the file: it can end here.
        FileResult done = end_file("", false, failed);
        std::optional<std::string> not_started;
        if (!failed && done.ok) not_started = start_file(slot.path);
        std::lock_guard lock(mutex);
        if (!done.ok && !failure) failure = done.error;
        if (not_started && !failure) failure = "Failed to create capture file " + slot.path + ": " + *not_started;
        finished.push_back(std::move(done));
        room.notify_all();
        continue;
      }
      const int err = failed ? 0 : encode(slot);
      std::lock_guard lock(mutex);
      if (err < 0 && !failure)
        failure = "cannot encode frame " + std::to_string(written + 1) + ": " + ffmpeg_error_text(err);
      if (err >= 0 && !failure) ++written;
      free.push_back(std::move(slot.frame));
      room.notify_all();
    }
  }
};

LosslessGrabWriter::LosslessGrabWriter() = default;
LosslessGrabWriter::~LosslessGrabWriter() { abort(); }

base::Status LosslessGrabWriter::open(const std::string& path, source::FrameSize size,
                                         std::uint32_t fps, std::size_t queue_frames) {
  abort();
  if (!ffmpeg())
    return base::unexpected("Failed to create capture file " + path + ": " + ffmpeg_load_error());
  ff().av_log_set_level(AV_LOG_QUIET);
  auto fail = [&](std::string reason) {
    abort();
    return base::unexpected("Failed to create capture file " + path + ": " + reason);
  };
  if (size.width == 0 || size.height == 0 || size.width > 16384 || size.height > 16384)
    return fail("the picture size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                " is not between 1x1 and 16384x16384");
  if (fps < 1 || fps > 60) return fail("the frame rate " + std::to_string(fps) + " is not between 1 and 60");
  const AVCodec* codec = ff().avcodec_find_encoder_by_name("libx264rgb");
  if (!codec) return fail("this FFmpeg build has no libx264rgb encoder");

  state_ = std::make_unique<State>();
  State& s = *state_;
  s.path = path;
  s.size = size;
  s.fps = fps;
  s.capacity = queue_frames < 1 ? 1 : queue_frames;

  s.encoder = ff().avcodec_alloc_context3(codec);
  if (!s.encoder) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  AVCodecContext& enc = *s.encoder;
  enc.width = static_cast<int>(size.width);
  enc.height = static_cast<int>(size.height);
  enc.pix_fmt = AV_PIX_FMT_RGB24;
  enc.sample_aspect_ratio = AVRational{1, 1};
  enc.time_base = AVRational{1, 1000};
  enc.framerate = AVRational{static_cast<int>(fps), 1};
  // A key frame every few seconds bounds how far a reader decodes to reach any point.
  enc.gop_size = static_cast<int>(5 * fps);
  enc.max_b_frames = 0;
  enc.thread_count = codec_thread_count();
  // Matroska keeps the codec's setup in its header, the same for every file of one encoder.
  enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* codec_options = nullptr;
  // qp 0 is lossless. "ultrafast" keeps up with 1080p at 60 fps on a few cores; "zerolatency"
  // turns off the look-ahead, so the encoder keeps no frames queued beyond the one it codes.
  ff().av_dict_set(&codec_options, "qp", "0", 0);
  ff().av_dict_set(&codec_options, "preset", "ultrafast", 0);
  ff().av_dict_set(&codec_options, "tune", "zerolatency", 0);
  // A key frame asked for (the first of each file after the first) is one a reader can start at.
  ff().av_dict_set(&codec_options, "forced-idr", "1", 0);
  // Slice threads bring look-ahead threads of the same number, which have nothing to do
  // without a look-ahead: one is enough.
  ff().av_dict_set(&codec_options, "x264-params", "lookahead-threads=1", 0);
  if (auto not_started = open_encoder(ffmpeg(), s.encoder, codec, &codec_options)) return fail(*not_started);
  if (auto started = s.start_file(path)) return fail(*started);

  s.picture = ff().av_frame_alloc();
  s.packet = ff().av_packet_alloc();
  if (!s.picture || !s.packet) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  s.picture->format = AV_PIX_FMT_RGB24;
  s.picture->width = enc.width;
  s.picture->height = enc.height;
  const int err = ff().av_frame_get_buffer(s.picture, 0);
  if (err < 0) return fail(ffmpeg_error_text(err));

  // The buffers are made up front, so the grab path never allocates: the queue's frames, the
  // one being encoded and the one coming back to the caller.
  const std::size_t pixels = static_cast<std::size_t>(size.width) * size.height * 4;
  for (std::size_t i = 0; i < s.capacity + 1; ++i) {
    base::RgbaFrame frame;
    frame.width = size.width;
    frame.height = size.height;
    frame.pixels.resize(pixels);
    s.free.push_back(std::move(frame));
  }
  s.thread = std::thread([&s] { s.run(); });
  return {};
}

bool LosslessGrabWriter::submit(base::RgbaFrame& frame, std::uint64_t timestamp_ms) {
  if (!state_) return false;
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closing || s.failure) return false;
    if (frame.width != s.size.width || frame.height != s.size.height ||
        frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) {
      s.failure = "a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                  " does not fit a capture of " + std::to_string(s.size.width) + "x" +
                  std::to_string(s.size.height);
      return false;
    }
    if (s.queued_frames >= s.capacity || s.free.empty()) {
      ++s.dropped;
      return false;
    }
    Slot slot;
    slot.frame = std::move(s.free.back());
    s.free.pop_back();
    std::swap(slot.frame, frame);
    slot.timestamp_ms = timestamp_ms;
    s.queue.push_back(std::move(slot));
    ++s.queued_frames;
  }
  s.wake.notify_one();
  return true;
}

bool LosslessGrabWriter::submit_waiting(base::RgbaFrame& frame, std::uint64_t timestamp_ms) {
  if (!state_) return false;
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.closing || s.failure || (s.queued_frames < s.capacity && !s.free.empty()); });
  }
  return submit(frame, timestamp_ms);
}

bool LosslessGrabWriter::next_file(const std::string& path) {
  if (!state_) return false;
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closing || s.failure) return false;
    Slot mark;
    mark.kind = Slot::Kind::NextFile;
    mark.path = path;
    s.queue.push_back(std::move(mark));
  }
  s.wake.notify_one();
  return true;
}

base::Outcome<KeptGrab> LosslessGrabWriter::ended_file(std::size_t index) {
  if (!state_) return base::unexpected(std::string("the capture file was given up"));
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.room.wait(lock, [&] { return s.finished.size() > index || s.ended; });
  if (s.finished.size() <= index) return base::unexpected(std::string("the capture file was given up"));
  const FileResult& r = s.finished[index];
  if (!r.ok) return base::unexpected(r.error);
  return r.kept;
}

base::Outcome<std::uint64_t> LosslessGrabWriter::finish() {
  const std::string path = state_ ? state_->path : std::string();
  auto fail = [&](std::string reason) {
    abort();
    return base::unexpected("Failed to write capture file " + path + ": " + reason);
  };
  if (!state_ || !state_->muxer.is_open()) return fail("the capture file is not open");
  State& s = *state_;
  s.stop_thread();  // the thread encodes everything queued before it ends
  if (s.failure) return fail(*s.failure);
  if (s.written == 0) return fail("no frames were captured");
  int err = ff().avcodec_send_frame(s.encoder, nullptr);
  if (err >= 0) err = s.write_packets();
  if (err < 0) return fail(ffmpeg_error_text(err));
  err = s.muxer.write_trailer();
  if (err < 0) return fail(ffmpeg_error_text(err));
  err = s.muxer.flush();
  if (err < 0) return fail(ffmpeg_error_text(err));
  s.release_file();
  if (!s.output->commit()) return fail(s.output->error());
  const std::uint64_t size = s.output->committed_size();
  // The counts stay readable after finishing.
  s.release_codec();
  s.output.reset();
  return size;
}

base::Outcome<KeptGrab> LosslessGrabWriter::keep(const std::string& fallback) {
  if (!state_) return base::unexpected(std::string("Failed to keep capture file : the capture file is not open"));
  State& s = *state_;
  // First the thread encodes everything queued before it ends, unless it failed. Only then is the
  // file's state its own to read: between two files of next_file the thread has none open.
  s.stop_thread();
  if (!s.muxer.is_open()) {
    // Nothing to keep of this file (its start failed, or an earlier failure closed it). The
    // files ended before stay, and so does the state that says how they ended: another thread
    // may still be asking for one of those.
    s.release_codec();
    if (s.output) s.output->abort();
    s.output.reset();
    return base::unexpected("Failed to keep capture file " + s.path + ": the capture file is not open");
  }
  FileResult kept = s.end_file(fallback, true, s.failure.has_value() || s.written == 0);
  // The counts, and the files ended before, stay readable after keeping: another thread may
  // still be asking for one of those.
  s.release_codec();
  s.output.reset();
  if (!kept.ok) return base::unexpected(kept.error);
  return kept.kept;
}

void LosslessGrabWriter::abort() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.clear();  // given up: not worth encoding
    state_->queued_frames = 0;
  }
  state_->stop_thread();
  state_->release_file();
  state_->release_codec();
  if (state_->output) state_->output->abort();
  state_.reset();
}

std::uint64_t LosslessGrabWriter::frames_written() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::uint64_t LosslessGrabWriter::frames_dropped() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::optional<std::string> LosslessGrabWriter::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

namespace {

struct JoinInput {
  AVFormatContext* format = nullptr;
  ~JoinInput() {
    if (format) ff().avformat_close_input(&format);
  }
};

bool same_extradata(const AVCodecParameters& a, const AVCodecParameters& b) {
  return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height && a.format == b.format &&
         a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0);
}

}  // namespace

base::Outcome<std::uint64_t> join_captures(const std::vector<CapturePart>& parts, const std::string& path) {
  platform::OutputFile output;
  OutputMuxer muxer;
  AVPacket* packet = nullptr;
  const auto release = [&] {
    ff().av_packet_free(&packet);
    muxer.release();
  };
  const auto fail = [&](const std::string& reason) {
    release();
    output.abort();
    return base::unexpected("Failed to join capture files into " + path + ": " + reason);
  };
  if (!ffmpeg()) return base::unexpected("Failed to join capture files into " + path + ": " + ffmpeg_load_error());
  if (parts.empty()) return fail("there is nothing to join");
  if (!output.open(path)) return fail(output.error());
  std::setvbuf(output.stream(), nullptr, _IONBF, 0);
  if (auto not_made = muxer.open(ffmpeg(), "matroska", output.stream(), write_to_file, seek_in_file))
    return fail(*not_made);
  int err = 0;
  packet = ff().av_packet_alloc();
  if (!packet) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));

  AVStream* stream = nullptr;
  std::int64_t last_pts = -1;
  for (const CapturePart& part : parts) {
    JoinInput in;
    err = ff().avformat_open_input(&in.format, part.path.c_str(), nullptr, nullptr);
    if (err < 0) return fail(part.path + ": " + ffmpeg_input_error_text(err));
    err = ff().avformat_find_stream_info(in.format, nullptr);
    if (err < 0) return fail(part.path + ": " + ffmpeg_input_error_text(err));
    if (in.format->nb_streams != 1 || in.format->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
      return fail(part.path + " is not a capture file");
    const AVStream* from = in.format->streams[0];
    if (!stream) {
      stream = ff().avformat_new_stream(muxer.context(), nullptr);
      if (!stream) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
      err = ff().avcodec_parameters_copy(stream->codecpar, from->codecpar);
      if (err < 0) return fail(ffmpeg_error_text(err));
      stream->codecpar->codec_tag = 0;
      stream->time_base = AVRational{1, 1000};
      stream->avg_frame_rate = from->avg_frame_rate;
      AVDictionary* muxer_options = nullptr;
      ff().av_dict_set(&muxer_options, "cluster_time_limit", "1000", 0);
      err = muxer.write_header(&muxer_options);
      if (err < 0) return fail("cannot start the Matroska file: " + ffmpeg_error_text(err));
    } else if (!same_extradata(*stream->codecpar, *from->codecpar)) {
      // Another encoder's setup: its packets would not decode with the first part's.
      return fail(part.path + " was written with other settings than " + parts.front().path);
    }
    const std::int64_t shift =
        static_cast<std::int64_t>(part.from_ms) - static_cast<std::int64_t>(parts.front().from_ms);
    for (;;) {
      err = ff().av_read_frame(in.format, packet);
      if (err == AVERROR_EOF) break;
      if (err < 0) return fail(part.path + ": " + ffmpeg_input_error_text(err));
      if (packet->stream_index != 0) {
        ff().av_packet_unref(packet);
        continue;
      }
      ff().av_packet_rescale_ts(packet, from->time_base, AVRational{1, 1000});
      // Without B-frames the decode order is the display order: pts and dts are one time.
      std::int64_t pts = (packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts) + shift;
      if (pts <= last_pts) pts = last_pts + 1;
      last_pts = pts;
      packet->pts = packet->dts = pts;
      packet->pos = -1;
      packet->stream_index = stream->index;
      ff().av_packet_rescale_ts(packet, AVRational{1, 1000}, stream->time_base);
      err = muxer.write_packet(packet);
      ff().av_packet_unref(packet);
      if (err < 0) return fail(ffmpeg_error_text(err));
    }
  }
  err = muxer.write_trailer();
  if (err < 0) return fail(ffmpeg_error_text(err));
  err = muxer.flush();
  if (err < 0) return fail(ffmpeg_error_text(err));
  release();
  if (!output.commit()) return fail(output.error());
  return output.committed_size();
}

}  // namespace velmora::media
