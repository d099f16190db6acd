#pragma once
// The one read loop every streamed render goes through: frames read from a source in order, each
// planned by a style's director (studio/director.hpp) in order, composed from its picture and
// plan (on worker threads, several frames at a time when there are workers) and handed to a sink
// in order. What differs between the synthetic commands and users' recordings is the director's
// rules and the compositor's settings, not the loop: the synthetic rules (nearest-neighbour
// scaling, hard shadow band, the halo at the camera's focus) and users' rules (smooth scaling,
// soft shadow, the ring on the click mapped into the canvas, ripples, a pointer, key captions).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/frame_source.hpp"
#include "composer/compositor.hpp"
#include "media/frame_sink.hpp"
#include "media/video_file_source.hpp"
#include "motion/camera.hpp"
#include "source/retimed_source.hpp"
#include "runtime/ordered_jobs.hpp"
#include "studio/director.hpp"

namespace velmora::studio {

// The compositor's step: the background, the framed recording and the plan's overlays in order
// (halo, ripples, pointer, key caption). Depends on nothing but its arguments, so frames may be
// composed on several threads at once. `full` is the size of the source the picture stands for
// when it came at another (a video shrunk in its conversion); nothing: the picture's own.
void compose_planned(const composer::Compositor& compositor, base::RgbaFrame& canvas,
                     const base::RgbaFrame& picture, const FramePlan& plan,
                     std::optional<source::FrameSize> full = std::nullopt);

struct ReadLoopHooks {
  // Polled before every read, before every frame handed to the sink and once the source has
  // ended; true stops the loop with `cancel_error`'s error. Empty: never.
  std::function<bool()> cancelled;
  std::function<base::Unexpected()> cancel_error;
  // The error of a failed read, from the source's words; empty: those words as they are.
  std::function<base::Unexpected(const std::string& reason)> read_failed;
  // Told after every frame the sink took.
  std::function<void(std::uint64_t frames_done)> frame_written;
};

// Where frames are composed. Without a pool every frame is composed on the calling thread and
// handed to the sink before the next is read: one picture and one canvas in all.
struct ReadLoopWorkers {
  std::optional<runtime::WorkerPool> pool;
  // With a pool, the most frames being composed or waiting for the sink while the next is read
  // (each holds a canvas and its picture); 0: as many as the processors this process may use and
  // `budget` allows (read_loop_in_flight).
  std::size_t in_flight = 0;
  std::size_t budget = 0;  // bytes; 0: kReadLoopBytes
};

// What the frames in flight of one render may hold together. A frame in flight holds its canvas,
// its decoded picture until a job converts it, and the converted picture while the job composes
// it: three of a 1080p recording on a 720p canvas, five of a 720p one (with a GIF's codings a
// fourth 1080p frame took the render to 250 MB). Converting and composing are the costly steps and
// both run in the jobs, so the calling thread only decodes and plans.
inline constexpr std::size_t kReadLoopBytes = 48u << 20;
// The same beside a video encoder: its own frames (x264 holds some 110 MB of them at 720p) leave
// room for two 1080p frames, three of 720p. VP9 holds fewer, but encoding on its own thread
// beside the loop it peaked 15 MB higher with three 1080p frames, and was no faster than with two.
inline constexpr std::size_t kReadLoopVideoBytes = 32u << 20;
inline constexpr std::size_t kReadLoopMaxInFlight = 6;
// With workers, a thread of the loop's own reads the source this many frames ahead of the frames
// in flight, so that decoding goes on while the loop waits for them. One is enough: a second was
// no faster on 1080p recordings and held 10 MB more of decoded pictures.
inline constexpr std::size_t kReadAheadFrames = 1;

// The frames in flight for pictures and canvases of these sizes (in pixels) on `processors`
// processors: at least one, at most one more than the processors (one waits while the others are
// composed) and what `budget` bytes hold.
std::size_t read_loop_in_flight(std::size_t picture_pixels, std::size_t canvas_pixels, unsigned processors,
                                std::size_t budget = kReadLoopBytes);

struct ReadLoopResult {
  std::uint64_t frames = 0;
  std::uint64_t last_frame_ms = 0;
  std::size_t most_in_flight = 0;  // the most frames composed or being composed, not yet handed over
};

// Reads `source` to its end. A few pictures and canvases serve every frame, however long the
// source. The sink is neither opened nor finished here; on failure the caller aborts it. A
// sink's refusal keeps its words, of kind Io; a read failure is told by hooks.read_failed; a
// compose that fails (throws) stops the loop with its words; in every case no frame after it is
// handed to the sink and no new frame is begun.
base::Outcome<ReadLoopResult> run_read_loop(source::FrameSource& source, FrameDirector& director,
                                            const composer::Compositor& compositor, media::FrameSink& sink,
                                            const ReadLoopHooks& hooks = {},
                                            const ReadLoopWorkers& workers = {});

// Makes `video` (the input of `source`) convert only the part of each picture the camera shows:
// just before `source` takes a picture, the union of the source pixels the smooth scaler reads
// for every output frame that shows it (composer::smooth_footprint of the compositor's view at
// that frame's time on `camera`). Pixels outside are left as they were, so this is for a camera
// known ahead of the frames and pictures nothing else reads whole (the idle scan reads a source
// of its own); with another filter or finish than the soft, smooth one of users' renders,
// nothing is wired. `compositor` and `camera` must outlive the wiring (set_before_take({})
// undoes it).
void convert_shown_parts(source::RetimedSource& source, media::VideoFileSource& video,
                         const composer::Compositor& compositor, const motion::CameraPath& camera);

}  // namespace velmora::studio
