#pragma once
// Streams a screen recording into a small animated GIF (GIF89a, looping for ever).
//
// Frames are canvases of one size at a constant frame rate. A frame whose colours equal the one before is
// not written: its time goes to the frame before. Every other frame after the first stores only the
// bounding rectangle of what changed since the previous frame, drawn over what is shown ("leave in
// place" disposal); inside it, where most pixels stay as they were, the unchanged ones become
// transparent when coding the frame that way turns out smaller. The first frame's palette (256 entries at
// most at all but the lowest qualities: what it draws, such as the canvas around the recording, may stay
// on screen for the whole animation) is the file's global colour table. A later frame is drawn either with a
// palette of its own of the rectangle's colours, exact when they are at most 256 (255 with a transparent
// entry), reduced without dithering otherwise, or with the global table, which saves its own table's
// bytes; the choice weighs bytes against squared error at a rate set by the quality, and the global
// table is only chosen where no more than one pixel in 64 lies further from its entry than the quality
// allows (at the top quality, a frame its own palette draws exactly stays exact). In a reduced frame a pixel
// takes the entry of its left or upper neighbour when that lies within a few levels of its colour, which
// makes the LZW strings longer.
//
// Frame k starts at round(k * 100 / fps) hundredths of a second, so the delays of a frame rate that does not
// divide 100 alternate (15 fps: 7, 6, 7, 7, 6, 7, ...) and the animation lasts exactly as long as the
// recording, to the nearest hundredth.
//
// The writer holds copies of the few frames being coded and of the one before, and the coded data of the one
// frame it has not written yet (its delay is known only once a different frame arrives), never more of the
// animation. Alpha is ignored: GIF shows colours only.
//
// A frame's coding needs only it and the frame before, so frames are coded on the runtime's workers
// (runtime::OrderedJobs), a few at a time, while the caller makes the next ones; the codings are written
// in order, and the file is the same as if they were made one after the other (without a runtime they
// are). A failure while coding or writing a frame is therefore reported
// by a later call (add_frame, or finish at the latest).
#include <array>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "encode/lzw.hpp"
#include "platform/output_file.hpp"

namespace velmora::runtime {
// Only held by pointer here: the Asio machinery behind it stays in the writer's source file.
template <typename T>
class OrderedJobs;
}  // namespace velmora::runtime

namespace velmora::encode {

inline constexpr std::uint32_t kGifMinFps = 1;
inline constexpr std::uint32_t kGifMaxFps = 60;
inline constexpr std::uint32_t kGifDefaultFps = 15;

// Quality 1..100 trades size for closeness in the frames whose colours must be reduced (frames drawn with
// at most 256 colours stay exact at any quality): the number of palette entries they get (16 at 1, doubling
// every quarter of the range up to 256 at 100) and, below 50, how far a pixel's colour may move to lengthen
// a run (up to a squared RGB distance of 24 at 1). The default, 80, gives 146 entries without lengthening:
// on recordings of a terminal, a browser and an app window it is smaller and closer than ffmpeg's dithered
// palettegen/paletteuse. Before the setting existed the writer used 96 entries and a tolerance of 12.
inline constexpr std::uint32_t kGifMinQuality = 1;
inline constexpr std::uint32_t kGifMaxQuality = 100;
inline constexpr std::uint32_t kGifDefaultQuality = 80;

struct GifQualitySettings {
  std::size_t reduced_colours = 146;  // palette entries of a frame whose colours must be reduced
  std::size_t first_colours = 256;    // the same for the first frame, whose palette is the global table
  int run_tolerance = 0;              // squared RGB distance a pixel may move to join its neighbour's entry
  // What a byte is worth in squared RGB distance summed over pixels, when choosing between codings of a
  // frame that differ in both.
  double error_per_byte = 1024;
  // How far (squared RGB distance) a pixel of a change may lie from the global table's entry it is drawn
  // with.
  int farthest_global = 192;
  // A change its own palette draws exactly is drawn exactly (the global table only where it holds the
  // colours).
  bool keep_exact = false;
};
// The settings of a quality (clamped to 1..100); each moves monotonically with it.
GifQualitySettings gif_quality_settings(std::uint32_t quality);

struct GifAnimationOptions {
  std::uint32_t fps = kGifDefaultFps;  // 1..60
  std::uint32_t quality = kGifDefaultQuality;  // 1..100
  platform::OutputOptions output;
};

// Start of frame `index` in hundredths of a second: index * 100 / fps rounded half up.
std::uint64_t gif_frame_start(std::uint64_t index, std::uint32_t fps);

namespace detail {
struct GifGlobalTable;
// One frame's coding: made on a worker, applied to the file in order.
struct GifCodedFrame {
  bool unchanged = false;                        // same colours as the frame before: merged into it
  std::vector<std::uint8_t> image;               // image descriptor, palette and image data
  int transparent = -1;                          // its transparent index, -1 for none
  std::shared_ptr<const GifGlobalTable> global;  // the first frame's: the file's global colour table
};
}  // namespace detail

class GifAnimationWriter {
 public:
  GifAnimationWriter();
  // An unfinished file is abandoned: whatever the path named before stays as it was.
  ~GifAnimationWriter();
  GifAnimationWriter(const GifAnimationWriter&) = delete;
  GifAnimationWriter& operator=(const GifAnimationWriter&) = delete;

  // Starts the file; it replaces the path's old content only when finish succeeds.
  // Errors: "Failed to create output file {path}: {reason}", or "Failed to encode GIF frame: {reason}" for
  // a frame rate outside 1..60 or a quality outside 1..100.
  base::Status open(const std::string& path, const GifAnimationOptions& options = {});
  // Adds the next frame (copied: the caller may reuse it at once); the first fixes the size of the animation.
  // Error: "Failed to encode GIF frame: {reason}", for this frame or for the previous one's coding; after an
  // error the file is abandoned.
  base::Status add_frame(const base::RgbaFrame& frame);
  // The same for a frame the writer may keep instead of copying: it holds the reference while the frame
  // and the next one are coded, and the caller must not change the frame before letting it go.
  base::Status add_frame(std::shared_ptr<const base::RgbaFrame> frame);
  // Writes the last frame and the trailer and puts the file in place; returns the number of bytes written.
  // An animation without frames is an error.
  base::Outcome<std::uint64_t> finish();

 private:
  base::Status fail(const std::string& reason);
  // Waits for the frames being coded and drops their codings.
  void discard_coding();
  // Writes what the oldest frame's coding completes; returns the failure, empty on success.
  std::string apply_oldest();
  bool write_pending(std::uint64_t end_index);
  bool write_bytes(const std::vector<std::uint8_t>& bytes);

  std::unique_ptr<platform::OutputFile> output_;
  std::FILE* file_ = nullptr;
  std::uint32_t fps_ = kGifDefaultFps;
  GifQualitySettings quality_;
  std::uint64_t written_ = 0;
  std::uint64_t frames_seen_ = 0;  // frames whose coding was applied
  std::uint64_t frames_added_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  // The frame not yet written: its image descriptor, palette and image data, its transparent index (-1 for
  // none) and the index of its first frame.
  std::vector<std::uint8_t> pending_;
  int pending_transparent_ = -1;
  std::uint64_t pending_start_ = 0;
  LzwEncoder lzw_;  // for the filler frames of long stills
  std::vector<std::uint8_t> opaque_, header_;
  // The codings under way, oldest first, and the latest frame handed over (what the next one's changes are
  // measured against). Each coding holds its frame and the one before.
  // Made by the first frame, whose size sets how many may be under way: more for smaller frames.
  std::unique_ptr<runtime::OrderedJobs<detail::GifCodedFrame>> coding_;
  std::shared_ptr<const base::RgbaFrame> previous_;
  // The file's global colour table: made by the first frame's coding, which hands it to the later ones'
  // (global_table_) and, once applied, to the header (global_).
  std::shared_future<std::shared_ptr<const detail::GifGlobalTable>> global_table_;
  std::shared_ptr<const detail::GifGlobalTable> global_;
};

}  // namespace velmora::encode
