#pragma once
// Encodes a render into a video file: MP4 with H.264, or WebM with VP9, both 4:2:0 with BT.709
// colours. The file is written aside and renamed over the path only once it is complete.
#include <cstdint>
#include <memory>
#include <string>

#include "media/frame_sink.hpp"

namespace velmora::media {

class AudioFeed;

enum class VideoFormat {
  Mp4,   // H.264 (libx264), the index (moov) before the data so it plays while still loading
  WebM,  // VP9 (libvpx-vp9)
};

class VideoWriter final : public FrameSink {
 public:
  explicit VideoWriter(VideoFormat format);
  VideoFormat format() const { return format_; }
  ~VideoWriter() override;
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // The shape needs an even width and height (4:2:0 chroma) and 1..60 frames per second.
  // Error: "Failed to create output {path}: {reason}".
  base::Status open(const std::string& path, const StreamShape& shape) override;
  // Error: "Failed to encode video frame {n}: {reason}" (n counts from 1); the writer is then
  // aborted.
  base::Status add_frame(const base::RgbaFrame& frame) override;
  // Drains the encoder, writes the container's index and puts the file in place.
  // Error: "Failed to finish output {path}: {reason}".
  base::Outcome<std::uint64_t> finish() override;
  void abort() override;

  // Before open: frames are encoded and written on a thread of the writer's, a frame or two
  // behind add_frame, which then only converts them; the caller composes the next frames while
  // the encoder works. A failure to encode or write a frame is then reported by a later
  // add_frame or by finish, with the same words; frames_added counts the frames handed over. A
  // caller that must know each frame is in the file before the next (a live render beside its
  // capture) leaves it off.
  void encode_on_own_thread() { own_thread_ = true; }

  // Frames handed to add_frame since open.
  std::uint64_t frames_added() const;

  // Before open: the file gets a sound track from `feed` (AAC in MP4, Opus in WebM), as long
  // as the video. Errors come as "Failed to encode the sound of {path}: {reason}", and the
  // writer is then aborted.
  void set_sound(std::unique_ptr<AudioFeed> feed);

 private:
  struct State;
  VideoFormat format_;
  std::unique_ptr<State> state_;
  std::unique_ptr<AudioFeed> sound_;
  bool own_thread_ = false;
};

}  // namespace velmora::media
