#pragma once
// Resamples any frame source to a constant rate: output frame k stands at k * 1000 / fps ms
// and shows the input frame that is on screen then, or, through a Timeline, at the
// recording time the timeline maps that moment to (trimmed, cut and sped-up parts skipped
// over without taking their pictures). The input is read once, in order, through
// its two-step read: every frame's time is looked at, but only the frames shown are taken, so
// a decoding source converts no picture that is dropped. At most two input frames are held,
// so a long recording costs no more memory than a short one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "source/frame_source.hpp"
#include "source/timeline.hpp"

namespace velmora::source {

// An input frame counts as on screen this many milliseconds before its timestamp. Containers
// that keep time in whole milliseconds round 66.67 ms up to 67 while output times are
// truncated to 66: without the slack such a frame would be shown one output frame late and
// its neighbour twice.
inline constexpr std::uint64_t kRetimeSlackMs = 1;

class RetimedSource final : public FrameSource {
 public:
  // `fps` must be at least 1.
  RetimedSource(std::unique_ptr<FrameSource> input, std::uint32_t fps, Timeline timeline = {});

  FrameSize frame_size() const override { return input_->frame_size(); }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  // Unknown before the input's last timestamp has been read.
  std::optional<std::uint64_t> frame_count() const override { return std::nullopt; }
  // Output frame k, stamped k * 1000 / fps; the end once the recording time it stands for
  // is past the input's last frame, or the timeline's kept pieces are over. An input failure is passed on, and every later read repeats it.
  FrameRead read_next(base::RgbaFrame& frame) override;
  // The same frames, each input picture one shared picture for all the output frames showing it,
  // made when first asked for: the input may leave its conversion to the reader's worker.
  FrameRead read_shared(std::shared_ptr<SharedPicture>& picture) override;

  // Told just before an input frame's pixels are taken: the output times of every frame that
  // will show them, in order, the first being the frame now read. A frame is taken once and
  // repeated for the later ones, so a source that converts only part of a picture (a zoomed
  // camera's) must be told the part all of them need.
  using BeforeTake = std::function<void(std::span<const std::uint64_t> out_ms)>;
  void set_before_take(BeforeTake hook) { before_take_ = std::move(hook); }

 private:
  // Peeks the input frame after the candidate, which makes the candidate the input's current
  // frame; false with `error_` set on failure.
  bool fill_next();
  // The output times from index_ on that show the candidate, in `showing_`.
  void collect_showing(std::uint64_t out_ms);
  // The next output frame: moves to the input frame it shows and has that taken (into current_,
  // or into current_shared_ when shared); its time, or the end or failure.
  FrameRead advance(bool shared);

  std::unique_ptr<FrameSource> input_;
  std::uint32_t fps_;
  Timeline timeline_;
  std::uint64_t index_ = 0;
  base::RgbaFrame current_;  // the pixels of the candidate once taken
  std::uint64_t current_ms_ = 0;
  bool has_current_ = false;
  bool current_taken_ = false;
  std::shared_ptr<SharedPicture> current_shared_;  // read_shared's picture of the candidate
  std::uint64_t next_ms_ = 0;  // the frame peeked after the candidate
  bool has_next_ = false;
  bool input_done_ = false;
  bool finished_ = false;
  std::optional<std::string> error_;
  BeforeTake before_take_;
  std::vector<std::uint64_t> showing_;
};

}  // namespace velmora::source
