#pragma once
// Frames the user's own screen recording: a video file or a folder of PNG frames goes onto the
// themed canvas with the auto-zoom on the given clicks, and out as an animated GIF, an MP4, a
// WebM or numbered PNG pictures. Streamed through the read loop (studio/frame_pipeline.hpp): a
// few input frames and canvases at a time, however long the recording.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "source/click.hpp"
#include "source/cursor_track.hpp"
#include "source/frame_source.hpp"
#include "source/key_track.hpp"
#include "source/timeline.hpp"
#include "encode/gif_animation.hpp"
#include "media/audio_track.hpp"
#include "overlay/cursor_path.hpp"
#include "theme/theme.hpp"

namespace velmora::studio {

enum class RenderAspect { Wide, Square, Portrait };  // 16:9, 1:1, 9:16

struct CanvasSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "16:9", "1:1" or "9:16"; nothing for any other text.
std::optional<RenderAspect> aspect_from_text(std::string_view text);
// 1280x720, 720x720, 720x1280.
CanvasSize canvas_size(RenderAspect aspect);

inline constexpr std::uint32_t kRenderMaxFps = 60;
inline constexpr std::uint32_t kRenderPadding = 48;
inline constexpr std::uint32_t kRenderCornerRadius = 16;
inline constexpr float kRenderHaloRadius = 25.0f;

// One click given as "MS,X,Y": milliseconds from the first frame (a whole number) and the
// position in input pixels (numbers). Nothing when the text is not of that form.
std::optional<source::ClickPoint> parse_click_text(std::string_view text);

// A click's own zoom factor from a clicks file (1 for `"zoom": false`: no zoom; the camera leaves
// it be, except that a filled cut still moves to it).
struct ClickZoom {
  source::ClickPoint click;
  float zoom = 1.0f;
};

inline constexpr float kRenderMaxZoom = 5.0f;
inline constexpr double kRenderMaxHoldSeconds = 60.0;

// A clicks file's text: a JSON array of objects with "t_ms", "x" and "y", and optionally "zoom"
// (a factor from 1 to kRenderMaxZoom, or false); other members are ignored. The clicks that
// carry a "zoom" go to `zooms` as well, when given. The error says what is wrong and where: the
// reader's reason with its line and column, or the element (counted from 1) and the member at
// fault.
base::Outcome<std::vector<source::ClickPoint>> parse_clicks_json(std::string_view text,
                                                                  std::vector<ClickZoom>* zooms = nullptr);

// A clicks file may hold at most this much: some hundred thousand clicks.
inline constexpr std::size_t kMaxClicksFileBytes = 4u << 20;

// Reads and parses a clicks file (a FIFO too), up to kMaxClicksFileBytes. Error: "Invalid
// clicks file FILE: <reason>".
base::Outcome<std::vector<source::ClickPoint>> read_clicks_file(const std::string& path,
                                                                 std::vector<ClickZoom>* zooms = nullptr);

inline constexpr std::uint32_t kRenderMaxPadding = 300;
inline constexpr std::uint32_t kRenderMaxCornerRadius = 200;

// What `--background` names: a theme's gradient, one colour, or a picture file (scaled to cover).
struct RenderBackground {
  enum class Kind { Theme, Colour, Image } kind = Kind::Theme;
  theme::CanvasTheme theme = theme::CanvasTheme::EmeraldGold;
  theme::Rgb colour{0.0f, 0.0f, 0.0f};
  std::string image;
};

// A theme's name (any case), "#RRGGBB", or else the path of a file that exists. Error: why not.
base::Outcome<RenderBackground> background_from_text(const std::string& text);

// How the recording meets the canvas: filling its inner area, cut to its shape (the cut follows
// the clicks), or whole with the bars its aspect leaves.
enum class RenderFit { Fill, Contain };

// What marks a click: a ripple that grows and fades over 0.4 s, the light ring the synthetic
// pictures draw while zoomed, or nothing.
enum class RenderClickStyle { Ripple, Ring, None };

// How a user's recording is framed and how its camera moves, beyond theme and aspect.
struct RenderLook {
  float zoom = 1.85f;            // on each click, 1..kRenderMaxZoom; 1: the camera never zooms
  std::uint64_t hold_ms = 1200;  // zoomed this long after the last click of a run
  std::uint32_t padding = kRenderPadding;              // canvas pixels around the window
  std::uint32_t corner_radius = kRenderCornerRadius;   // of the window, in canvas pixels
  bool shadow = true;                                  // the soft drop shadow
  std::optional<RenderBackground> background;          // empty: the theme's gradient
  std::optional<RenderFit> fit;                        // empty: contain for 16:9, fill for 1:1 and 9:16
  RenderClickStyle click_style = RenderClickStyle::Ripple;
  // How a cursor track is drawn (VideoRenderRequest::cursor_track).
  overlay::CursorLook cursor;
};

RenderFit effective_fit(const RenderLook& look, RenderAspect aspect);

// Both lists in one, ordered by time; clicks at the same time keep their given order (the
// file's before the command line's).
std::vector<source::ClickPoint> merge_clicks(std::vector<source::ClickPoint> from_file,
                                              const std::vector<source::ClickPoint>& from_cli);

// Where a click given in input pixels lands on a recording of `size`: the recording covers
// 0 <= x < width and 0 <= y < height; a position up to half a pixel beyond an edge (x from
// -0.5, up to but not including width + 0.5) is taken as on that edge, in its first or last
// pixel, so that a position rounded out by a tool or by float precision (319.99999 on a width
// of 320) still counts. Nothing for a position further out.
std::optional<source::ClickPoint> place_click(const source::ClickPoint& click, source::FrameSize size);

// "<input stem>_studio.gif" in the working directory; for a folder, the folder's own name;
// for a still picture (media::is_still_picture), "<input stem>_studio.png".
std::string default_render_output(const std::string& input);

struct RenderProgress {
  std::uint64_t frames_done = 0;
  // Estimated from the input's stated length (else its frame count and rate) and the output
  // rate; empty when the input tells neither. Never below frames_done.
  std::optional<std::uint64_t> frames_total;
};

struct VideoRenderRequest {
  std::string input;
  std::string output;
  theme::CanvasTheme theme = theme::CanvasTheme::EmeraldGold;
  std::vector<source::ClickPoint> clicks;  // in input pixels; sorted by time here
  RenderAspect aspect = RenderAspect::Wide;
  RenderLook look;
  // Clicks with their own zoom factor; a click of `clicks` equal to one of these takes its zoom.
  std::vector<ClickZoom> click_zooms;
  // Output frames per second (1..60); empty: 15 for GIF and PNG frames, 30 for video.
  std::optional<std::uint32_t> fps;
  // GIF quality 1..100 (encode::GifAnimationOptions); other outputs have no such setting.
  std::uint32_t gif_quality = encode::kGifDefaultQuality;
  // Told after every frame written.
  std::function<void(const RenderProgress&)> progress;
  // Polled between frames, and while the input is opened or waited for; once set the render
  // stops, removes what it wrote and fails.
  const std::atomic<bool>* cancel = nullptr;
  // Render what a video holds when it ends before the length or frame count it states.
  bool allow_truncated = false;
  // Trim, cuts, speed ranges, the still cap and the clicks' offset, in the input's time.
  source::TimelineEdits edits;
  // Key presses shown as a caption (in the input's time, retimed with the frames); none: no
  // caption.
  std::vector<source::KeyPress> keys;
  // The pointer recorded apart from the frames, in input time and pixels: drawn over each
  // frame as look.cursor says, retimed with the edits. Empty: the frames show the pointer
  // they were recorded with.
  std::optional<source::CursorTrack> cursor_track;
  // An MP4 or WebM output keeps the first audio track of this file (empty: of the input),
  // laid out on the same timeline; parts played at another speed are silent. Its time 0 is
  // the input's first frame, or the file's own first video frame when it has one.
  std::optional<std::string> sound_input;
  // Told why the input's sound is left out of the video though it has some (FFmpeg's
  // resampling library cannot be loaded): the video is still made.
  std::function<void(const std::string&)> on_sound_left_out;
};

struct VideoRenderResult {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // the file's size, or the sum of the pictures' for PNG frames
  // Clicks later than the last frame, which zoom nothing (times in the wrong unit or from
  // another clock, say), and that frame's time.
  std::uint64_t late_clicks = 0;
  std::uint64_t last_frame_ms = 0;
};

// The words of a cancelled render; its kind is base::ErrorKind::Cancelled, which is what callers
// test.
inline constexpr const char* kRenderCancelled = "Render cancelled";

// A still picture output (.png, .jpg) takes a still picture input (media::is_still_picture)
// and frames it once, through the same canvas and compositor as a recording's frames, without
// zoom: clicks are refused, since nothing could follow them. A still input with a video
// output gives a one-frame video (media::StillPictureSource).
//
// Errors, each leaving an existing output untouched: the output kind's (before any decoding),
// a refusal of an output that would destroy the input (the input itself, after links and hard
// links; inside the input folder; a folder that holds the input), checked before anything is
// read or written, for a still output an input that is no still picture or clicks given
// (before decoding), "Failed to read input INPUT: <reason>" (also mid-stream, and "the file
// contains no video frames"), "Failed to read background IMAGE: <reason>", "Click at MS,X,Y
// lies outside the recording (WxH)", the writer's, or kRenderCancelled (of kind Cancelled).
// The kinds: Unsupported for the output kind and a FIFO given to the idle cap, InvalidInput for
// what the request asks that cannot be, Io for reading the input or writing the output. Timeline edits that the input's length rules out (a range
// past its end, say) fail before anything is written: "Cannot edit the timeline of INPUT:
// <reason>"; a still picture output takes none. The idle cap reads the input twice (once to
// find the still stretches), so it refuses a FIFO.
base::Outcome<VideoRenderResult> render_video(const VideoRenderRequest& request);

// Clicks that come while the frames do, a recording rendered as it is captured: those known so
// far in time order (input pixels, ms from the first frame), every one up to known_ms among them.
struct ArrivingClicks {
  std::vector<source::ClickPoint> clicks;
  std::uint64_t known_ms = 0;
  bool complete = false;  // no more will come
};
// Waits until the clicks up to `at_least_ms` are known, or no more will come.
using ClickFeed = std::function<ArrivingClicks(std::uint64_t at_least_ms)>;

// The pointer's track while it is recorded (input time and pixels, from the first frame): the
// shapes and samples after those the render holds, every sample up to known_ms among them.
struct ArrivingCursor {
  source::CursorTrack more;
  std::uint64_t known_ms = 0;
  bool complete = false;  // no more will come
};
// Waits until the samples up to `at_least_ms` are known, or no more will come; gives those
// after the first `shapes_held` shapes and `samples_held` samples.
using CursorFeed =
    std::function<ArrivingCursor(std::uint64_t at_least_ms, std::size_t shapes_held, std::size_t samples_held)>;

// The keys pressed while they are recorded (ms from the first frame, in time order): those after
// the first `held` the render holds, every press up to known_ms among them.
struct ArrivingKeys {
  std::vector<source::KeyPress> more;
  std::uint64_t known_ms = 0;
  bool complete = false;  // no more will come
};
// Waits until the presses up to `at_least_ms` are known, or no more will come.
using KeyFeed = std::function<ArrivingKeys(std::uint64_t at_least_ms, std::size_t held)>;

// render_video's work once the input is open, for frames that may still be arriving: each frame
// is planned (studio/director.hpp) once the clicks settle the camera at its time
// (motion::camera_settled), and, with a cursor feed, once the track and the clicks are known as
// far past it as the drawn pointer looks ahead (overlay::CursorPath::look_ahead), and, with a key
// feed, once the presses are known up to its time (a caption at t is made of the presses up to t
// alone), so the output is the one render_video gives for the same frames, clicks, track and
// keys. No frame is read before the one before it is in the output. The request's input only
// names the frames in messages; it takes a video output (no still picture), no timeline edits, no
// clicks, no cursor track and no keys of its own. The input's end ends the render. An MP4 or
// WebM output takes its sound from `sound` (time 0 at the first frame), and no other.
base::Outcome<VideoRenderResult> render_frames(const VideoRenderRequest& request,
                                               std::unique_ptr<source::FrameSource> input, const ClickFeed& feed,
                                               const CursorFeed* cursor = nullptr, const KeyFeed* keys = nullptr,
                                               std::unique_ptr<media::AudioFeed> sound = nullptr);

}  // namespace velmora::studio
