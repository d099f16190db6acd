#pragma once
// Recording the live screen for the studio: the screen (or a region of it) is grabbed at a
// steady rate and streamed into a lossless capture file while the user's clicks are collected;
// the captured file is then rendered like any other input, its clicks driving the auto-zoom.
//
// Nothing of the recording is held in memory: each frame goes to the encoder thread of the
// capture writer as soon as it is grabbed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "source/clock.hpp"
#include "source/cursor_track.hpp"
#include "source/key_track.hpp"
#include "source/screen_source.hpp"
#include "studio/video_render.hpp"
#include "theme/theme.hpp"

namespace velmora::studio {

inline constexpr std::uint32_t kDefaultRecordFps = 30;

// Where the recording stands, reported a few times a second while it runs.
struct GrabStatus {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t clicks = 0;
  std::uint64_t frames = 0;   // grabbed and queued for the file
  std::uint64_t dropped = 0;  // grab slots missed, and frames the encoder had no room for
  // Recording and rendering at once: while the renderer is behind and the frames go to a
  // lossless file instead (read back once the render has come to it), the time from which
  // they do (with --keep-raw: from the first fall behind on, rendered after the end).
  std::optional<std::uint64_t> spilled_from_ms;
};

struct GrabRequest {
  // How the screen is recorded; the program hands it in (main/record_backends.hpp). Empty: the
  // system records no screen, which is the error.
  const source::RecordBackend* backend = nullptr;
  std::optional<std::string> display;               // empty: DISPLAY
  std::optional<source::ScreenRegion> region;      // empty: the whole screen
  std::optional<std::chrono::milliseconds> length;  // empty: until stopped
  std::uint32_t fps = kDefaultRecordFps;            // 1..60
  std::string raw_path;                             // the lossless capture file to write
  // Where the capture goes instead when the folder of raw_path stops taking files while the
  // capture runs (it was removed, say); empty: nowhere else.
  std::string fallback_path;
  // Polled about every 50 ms: true ends the capture (cleanly: what was grabbed is kept).
  std::function<bool()> stop_requested;
  // Called from another thread about five times a second.
  std::function<void(const GrabStatus&)> on_status;
  // Once the screen is open, just before the first grab: the display's name and the region.
  std::function<void(const std::string&, const source::ScreenRegion&)> on_started;
  // A line of warning (no clicks can be recorded, ...), called before the capture starts.
  std::function<void(const std::string&)> on_warning;
  // Told every grabbed frame on the grabbing thread, with its time from the first frame, before
  // it goes on (a preview, say); it must be quick, the next grab waits for it.
  std::function<void(const base::RgbaFrame&, std::uint64_t)> on_frame;
  // Also record the keys pressed (everything typed, passwords too).
  bool keys = false;
  // Also record the default sound source into this WAV file (empty: no sound), its time 0 the
  // first frame; without a sound server, a warning and no sound.
  std::string sound_path;
};

struct GrabSummary {
  source::FrameSize size;
  std::uint64_t frames = 0;  // in the file
  std::uint64_t dropped = 0;
  std::uint64_t duration_ms = 0;  // from the first frame to the end of the capture
  std::uint64_t bytes = 0;        // of the capture file
  // Presses of buttons 1 to 3 inside the region: ms from the first frame, region pixels.
  std::vector<source::ClickPoint> clicks;
  bool clicks_recorded = true;  // false when the display offers no way to see them
  // With GrabRequest::keys: the presses, ms from the first frame; keys_recorded is false
  // when they were not asked for or could not be listened to.
  std::vector<source::KeyPress> keys;
  bool keys_recorded = false;
  // The pointer, grabbed apart from the frames (which then show none); empty when the display
  // cannot report it, and the frames have it painted in instead.
  std::optional<source::CursorTrack> cursor;
  // Where the capture file is: raw_path, or fallback_path when raw_path's folder went away.
  // Rendering while recording, empty when no file was needed (no --keep-raw, no spill).
  std::string path;
  // Rendering while recording: the time from which the frames went to the file because the
  // renderer fell behind (the file starts there unless it is a --keep-raw one).
  std::optional<std::uint64_t> spilled_from_ms;
  // Rendering while recording without --keep-raw: the lossless files the frames went to while
  // the render was behind (each closed and read back once the render had come to it), the
  // frames that went to them, and how many of those the render read back before the capture
  // ended.
  std::uint64_t spill_files = 0;
  std::uint64_t spill_frames = 0;
  std::uint64_t spill_read_live = 0;
  // Why the grabs ended before the length was over or a stop was asked for (the X server
  // went away, say). The frames grabbed until then are in the file.
  std::optional<std::string> ended_early;
  // Why the file holds less than was grabbed (the disk refused a write: "cannot encode frame
  // 91: No space left on device"). The file is kept, as far as the disk took it, and plays to
  // its end; with the disk full, it is not rendered without the user's say.
  std::optional<std::string> failure;
  // The sound file, when sound was asked for and recorded.
  std::optional<std::string> sound_path;
};

// Grabs until the length is over or stop_requested() says so, then finishes the file. The
// errors, all before the first grab: the display cannot be opened ("Cannot open X display
// NAME: ...", or the Wayland explanation), the region does not lie on the screen, the file
// cannot be created; and, later, nothing of the capture could be kept. Nothing is left at
// raw_path then. Once grabbing has begun, whatever reached the file is kept: a grab that fails
// ends the capture (ended_early), a write that fails ends it too (failure).
base::Outcome<GrabSummary> grab_screen(const GrabRequest& request);

// The clicks as a JSON array of {"t_ms":…,"x":…,"y":…}, the form `velmora render --clicks`
// reads.
std::string clicks_json(const std::vector<source::ClickPoint>& clicks);
// Writes clicks_json to `path` (replaced only once complete).
base::Status write_clicks_file(const std::string& path, const std::vector<source::ClickPoint>& clicks);

// A whole recording, rendered exactly as `velmora render` renders its capture. Without timeline
// edits the frames go to the render while they are grabbed (the camera waits for the clicks that
// settle it, under a second; the pointer, the keys and the sound are taken as they come), so at
// the end only the last moments are left to encode; the lossless capture file is written only
// for --keep-raw, or from the moment the renderer falls behind (the grabs never wait for it):
// those frames go to a file of their own until the render has come to it, and are read back
// from there while the capture goes on (with --keep-raw, from the kept file after the end). With timeline
// edits (the idle cap reads the capture twice, a trim may count from its end) the capture is
// written whole first and rendered after.
struct RecordRequest {
  GrabRequest capture;  // its raw_path is chosen here
  std::string output;
  theme::CanvasTheme theme = theme::CanvasTheme::EmeraldGold;
  RenderAspect aspect = RenderAspect::Wide;
  RenderLook look;
  // Of the output; empty: the capture's rate.
  std::optional<std::uint32_t> fps;
  // Also keep the capture as DIR/capture.mkv, its clicks as DIR/clicks.json, its pointer as
  // DIR/cursor.json with DIR/cursor-N.png (and the keys, when recorded, as DIR/keys.json;
  // created when missing); otherwise the capture goes to a hidden file beside the output,
  // removed after.
  std::optional<std::string> keep_raw_dir;
  // Told once the capture file is complete, before the render starts.
  std::function<void(const GrabSummary&)> on_grabbed;
  std::function<void(const RenderProgress&)> progress;
  // Polled by the render. Once set, a render after the capture (timeline edits) stops and
  // leaves no output; a render while recording finishes the output with what it rendered and
  // keeps the lossless capture of the rest (RecordResult::render_stopped says where).
  const std::atomic<bool>* cancel = nullptr;
  // The most grabbed frames held for the render while recording (0: as many as a fixed budget
  // of memory takes, at least 8); one that finds it full starts a lossless file, which takes
  // the frames until the render has come to it.
  std::size_t live_queue_frames = 0;
  // Applied when the capture is rendered, in the capture's time.
  source::TimelineEdits edits;
  // Record the default sound source too, kept as DIR/capture.wav with --keep-raw; an MP4 or
  // WebM output gets it as its sound track.
  bool sound = false;
};

struct RecordResult {
  GrabSummary capture;
  VideoRenderResult render;
  // The render was stopped (cancel) while frames were still to render: how far the output goes
  // and where the lossless capture of the rest is kept, with the command that renders it.
  std::optional<std::string> render_stopped;
  // Where that kept rest starts, in the recording's time (without --keep-raw: the first frame
  // the render had not read in full, at the start of its file).
  std::optional<std::uint64_t> rest_from_ms;
};

// The output is checked before anything is grabbed: its kind, that its folder takes files,
// that it is not a folder (or, for PNG frames, not a file), that a FIFO has a reader; the
// error names the output as given. Once the capture has begun, nothing grabbed is lost: when
// the capture cannot be finished or the render fails, the capture is kept (the --keep-raw
// folder's capture.mkv, or OUTPUT_STEM.capture.mkv with its clicks in OUTPUT_STEM.clicks.json
// and its pointer in OUTPUT_STEM.cursor.json beside the output, or in the working folder when
// the output's folder no longer takes files) and the error names it and says how to render it. A render the user cancelled
// leaves neither the output nor a temporary capture (a kept one stays).
base::Outcome<RecordResult> record_screen(const RecordRequest& request);

// A name for the capture file of a recording into `output`: hidden, in the directory the
// output goes to (for a folder of PNG frames, its parent), not naming any existing file.
std::string temporary_grab_path(const std::string& output);

// Where a capture kept after a failure goes, in `dir`: OUTPUT_STEM.capture.mkv (for a folder
// of PNG frames, its name), or with "-1", "-2"... when that, its clicks' or its pointer track's
// name is taken.
std::string kept_grab_path(const std::string& output, const std::string& dir);

}  // namespace velmora::studio
