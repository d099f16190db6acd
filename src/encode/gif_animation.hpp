#pragma once
// Streams a screen recording into a small animated GIF (GIF89a, looping for ever).
//
// Frames are canvases of one size at a constant frame rate. A frame whose colours equal the one before is
// not written: its time goes to the frame before. Every other frame after the first stores only the
// bounding rectangle of what changed since the previous frame, drawn over what is shown ("leave in
// place" disposal); inside it, the unchanged pixels become transparent when coding the frame that way
// turns out smaller. Each frame has its own palette of the rectangle's colours, exact when they are at most
// 256 (255 with a transparent entry), reduced without dithering otherwise; in a reduced frame a pixel
// takes the entry of its left or upper neighbour when that lies within a few levels of its colour, which
// makes the LZW strings longer.
//
// Frame k starts at round(k * 100 / fps) hundredths of a second, so the delays of a frame rate that does not
// divide 100 alternate (15 fps: 7, 6, 7, 7, 6, 7, ...) and the animation lasts exactly as long as the
// recording, to the nearest hundredth.
//
// The writer holds the previous frame's canvas, a copy of the frame being coded and the coded data of the one
// frame it has not written yet (its delay is known only once a different frame arrives), never more of the
// animation. Alpha is ignored: GIF shows colours only.
//
// Each frame is coded on a thread of its own while the caller makes the next one, so a render's decoding and
// composing overlap the colour reduction and LZW coding. A failure while coding or writing a frame is
// therefore reported by the call after the one that handed the frame over (the next add_frame, or finish).
#include <array>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capture/frame.hpp"
#include "encode/lzw.hpp"
#include "platform/output_file.hpp"
#include "studio/outcome.hpp"

namespace velmora::encode {

inline constexpr std::uint32_t kGifMinFps = 1;
inline constexpr std::uint32_t kGifMaxFps = 60;
inline constexpr std::uint32_t kGifDefaultFps = 15;

struct GifAnimationOptions {
  std::uint32_t fps = kGifDefaultFps;  // 1..60
  platform::OutputOptions output;
};

// Start of frame `index` in hundredths of a second: index * 100 / fps rounded half up.
std::uint64_t gif_frame_start(std::uint64_t index, std::uint32_t fps);

class GifAnimationWriter {
 public:
  GifAnimationWriter();
  // An unfinished file is abandoned: whatever the path named before stays as it was.
  ~GifAnimationWriter();
  GifAnimationWriter(const GifAnimationWriter&) = delete;
  GifAnimationWriter& operator=(const GifAnimationWriter&) = delete;

  // Starts the file; it replaces the path's old content only when finish succeeds.
  // Errors: "Failed to create output file {path}: {reason}", or "Failed to encode GIF frame: {reason}" for
  // a frame rate outside 1..60.
  studio::Status open(const std::string& path, const GifAnimationOptions& options = {});
  // Adds the next frame (copied: the caller may reuse it at once); the first fixes the size of the animation.
  // Error: "Failed to encode GIF frame: {reason}", for this frame or for the previous one's coding; after an
  // error the file is abandoned.
  studio::Status add_frame(const capture::RgbaFrame& frame);
  // Writes the last frame and the trailer and puts the file in place; returns the number of bytes written.
  // An animation without frames is an error.
  studio::Outcome<std::uint64_t> finish();

 private:
  struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
  };
  studio::Status fail(const std::string& reason);
  // Waits for the frame being coded; returns its failure, empty when there was none (or no frame).
  std::string wait_for_coding();
  // Codes next_ (on the coding thread); returns the failure, empty on success.
  std::string code_next();
  Rect changed_rect(const capture::RgbaFrame& frame) const;
  void code_first(const capture::RgbaFrame& frame);
  void code_change(const capture::RgbaFrame& frame, const Rect& rect);
  void code_image(LzwEncoder& lzw, const Rect& rect, const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<std::uint8_t>& indices, std::vector<std::uint8_t>& out);
  bool write_pending(std::uint64_t end_index);
  bool write_bytes(const std::vector<std::uint8_t>& bytes);

  std::unique_ptr<platform::OutputFile> output_;
  std::FILE* file_ = nullptr;
  std::uint32_t fps_ = kGifDefaultFps;
  std::uint64_t written_ = 0;
  std::uint64_t frames_seen_ = 0;  // frames coded (by the coding thread)
  // Frames handed over and the animation's size, known to the caller's thread at once.
  std::uint64_t frames_added_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  // The latest frame that was not merged, as given: what the next frame's changes are measured against.
  capture::RgbaFrame canvas_;
  // The frame not yet written: its image descriptor, palette and image data, its transparent index (-1 for
  // none) and the index of its first frame.
  std::vector<std::uint8_t> pending_;
  int pending_transparent_ = -1;
  std::uint64_t pending_start_ = 0;
  // Scratch kept across frames so the per-frame path does not allocate.
  LzwEncoder lzw_, transparent_lzw_;
  std::vector<std::uint8_t> opaque_, transparent_, header_;
  std::vector<std::uint8_t> indices_;
  std::vector<std::uint8_t> changed_;
  capture::RgbaFrame region_, packed_;
  // The frame handed over and its coding. Only the coding thread touches the members above while it runs;
  // every other member function waits for it first.
  capture::RgbaFrame next_;
  std::future<std::string> coding_;
};

}  // namespace velmora::encode
