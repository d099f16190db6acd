#!/usr/bin/env bash
# Gives each idea that "capture" named one word of its own, in code and in the docs that name code:
#
#   still snapshot          capture   the `capture` sub-command and its texts stay as they are
#   live screen video       record    the session and its outputs; "grab" for reading the screen
#   folder of frame sources source    src/capture -> src/source, namespace velmora::source,
#   timelines and tracks              library velmora_source, tests/capture -> tests/source
#
#   capture::RecordingResult            -> source::SyntheticRecording  (synthetic_recording.hpp)
#   capture/live_capture.*              -> source/screen_source.*      (the screen as a frame source)
#   ScreenCapture, X11ScreenCapture,    -> ScreenGrabber, X11ScreenGrabber, GdiScreenGrabber
#     GdiScreenCapture (screen_capture.*, gdi_screen_capture.*  -> screen_grabber.*, gdi_screen_grabber.*)
#   CaptureOptions (the X11 grabber's)  -> GrabOptions
#   CaptureBackend, CaptureDevices,     -> RecordBackend, RecordDevices, RecordTarget
#     CaptureTarget (main/capture_backends.* -> main/record_backends.*)
#   CaptureRequest, CaptureSummary,     -> GrabRequest, GrabSummary, GrabStatus (record's grab phase)
#     CaptureStatus, capture_screen,       grab_screen, on_grabbed, rescue_grab,
#     on_captured, rescue_capture,         temporary_grab_path, kept_grab_path
#     temporary_capture_path, kept_capture_path
#   LosslessCaptureWriter, KeptCapture, -> LosslessGrabWriter, KeptGrab, kDefaultGrabQueueFrames
#     kDefaultCaptureQueueFrames (media/lossless_capture_writer.* -> media/lossless_grab_writer.*)
#   velmora_capture_writer_bench        -> velmora_grab_writer_bench (bench/grab_writer_bench.cpp)
#   velmora_windows_capture             -> velmora_windows (as platform/x11 is velmora_x11)
#   velmora_capture_check               -> velmora_grab_check (tests/windows/grab_check_windows.cpp)
#
# User-visible texts (help, messages, file formats such as velmora-cursor) are left alone: only
# identifiers, include paths, file names and code paths change. Idempotent: a second run finds
# nothing left to do. Run from anywhere inside the repository, on a clean tree:
#   scripts/dev/rename-names.sh
set -euo pipefail
ROOT="$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)"
cd "$ROOT"

# move OLD NEW: a git mv that is skipped once done (and fails when both exist).
move() {
  if [ -e "$1" ] && [ -e "$2" ]; then echo "both $1 and $2 exist" >&2; exit 1; fi
  if [ -e "$1" ]; then mkdir -p "$(dirname "$2")" && git mv "$1" "$2"; fi
}

# Files first, inside the old folders, then the folders.
move src/capture/live_capture.hpp src/capture/screen_source.hpp
move src/capture/live_capture.cpp src/capture/screen_source.cpp
move src/capture/recording.hpp src/capture/synthetic_recording.hpp
move tests/capture/live_capture_test.cpp tests/capture/screen_source_test.cpp
move src/platform/x11/screen_capture.hpp src/platform/x11/screen_grabber.hpp
move src/platform/x11/screen_capture.cpp src/platform/x11/screen_grabber.cpp
move src/platform/windows/gdi_screen_capture.hpp src/platform/windows/gdi_screen_grabber.hpp
move src/platform/windows/gdi_screen_capture.cpp src/platform/windows/gdi_screen_grabber.cpp
move src/main/capture_backends.hpp src/main/record_backends.hpp
move src/main/capture_backends.cpp src/main/record_backends.cpp
move src/media/lossless_capture_writer.hpp src/media/lossless_grab_writer.hpp
move src/media/lossless_capture_writer.cpp src/media/lossless_grab_writer.cpp
move tests/media/lossless_capture_writer_test.cpp tests/media/lossless_grab_writer_test.cpp
move bench/capture_writer_bench.cpp bench/grab_writer_bench.cpp
move tests/windows/capture_check_windows.cpp tests/windows/grab_check_windows.cpp
move src/capture src/source
move tests/capture tests/source

# The text files that name code: sources, build files, scripts and docs (not test data or corpora).
mapfile -t FILES < <(git ls-files -- src tests bench CMakeLists.txt cmake scripts docs README.md packaging |
  grep -vE '^tests/(data|fuzz/corpus)/' | grep -v '^scripts/dev/rename-names.sh$' |
  while read -r f; do [ -f "$f" ] && grep -Iq . "$f" && echo "$f"; done)

perl -pi -e '
  # Include paths and code paths of single files, before the folder itself.
  s{\bcapture/recording\.hpp\b}{source/synthetic_recording.hpp}g;
  s{\bcapture/live_capture(\.hpp|\.cpp|_test\b)}{source/screen_source$1}g;
  s{\bx11/screen_capture\.(hpp|cpp)\b}{x11/screen_grabber.$1}g;
  s{\bmain/capture_backends\.(hpp|cpp)\b}{main/record_backends.$1}g;
  # The folder: includes, paths in build files and docs, the namespace and the library.
  s{\bsrc/capture\b}{src/source}g;
  s{\btests/capture\b}{tests/source}g;
  s{(?<![\w.-])capture/(?=[a-z_]+(?:\.(?:hpp|cpp|h))?\b)}{source/}g;
  s{\bvelmora::capture\b}{velmora::source}g;
  s{(?<![\w:])capture::(?=\w)}{source::}g;
  s{\bvelmora_capture\b}{velmora_source}g;
  s{\badd_subdirectory\(capture\)}{add_subdirectory(source)}g;
  s{\binterfaces of capture/}{interfaces of source/}g;
  s{^// of capture \(no sources}{// of source/ (no frame sources} if $ARGV =~ m{/click\.hpp$};
  # File names where they are listed on their own (build files) or named in comments.
  s{\blive_capture_test\b}{screen_source_test}g;
  s{\blive_capture\.(hpp|cpp)\b}{screen_source.$1}g;
  s{\bgdi_screen_capture\.(hpp|cpp)\b}{gdi_screen_grabber.$1}g;
  s{\bscreen_capture\.(hpp|cpp)\b}{screen_grabber.$1}g;
  s{\bcapture_backends\.(hpp|cpp)\b}{record_backends.$1}g;
  s{^(\s+)recording\.hpp$}{$1synthetic_recording.hpp} if $ARGV =~ m{^src/(capture|source)/CMakeLists\.txt$};
  # Types.
  s{\bRecordingResult\b}{SyntheticRecording}g;
  s{\bScreenCapture\b}{ScreenGrabber}g;
  s{\bX11ScreenCapture\b}{X11ScreenGrabber}g;
  s{\bGdiScreenCapture\b}{GdiScreenGrabber}g;
  s{\bCaptureOptions\b}{GrabOptions}g;
  s{\bCaptureBackend\b}{RecordBackend}g;
  s{\bCaptureDevices\b}{RecordDevices}g;
  s{\bCaptureTarget\b}{RecordTarget}g;
  s{\bCaptureRequest\b}{GrabRequest}g;
  s{\bCaptureSummary\b}{GrabSummary}g;
  s{\bCaptureStatus\b}{GrabStatus}g;
  s{\bcapture_screen\b}{grab_screen}g;
  s{\bon_captured\b}{on_grabbed}g;
  s{\brescue_capture\b}{rescue_grab}g;
  s{\btemporary_capture_path\b}{temporary_grab_path}g;
  s{\bkept_capture_path\b}{kept_grab_path}g;
  s{\bLosslessCaptureWriter\b}{LosslessGrabWriter}g;
  s{\bKeptCapture\b}{KeptGrab}g;
  s{\bkDefaultCaptureQueueFrames\b}{kDefaultGrabQueueFrames}g;
  s{\blossless_capture_writer(_test)?\b}{lossless_grab_writer$1}g;
  s{\b(velmora_)?capture_writer_bench\b}{$1grab_writer_bench}g;
  s{\bvelmora_windows_capture\b}{velmora_windows}g;
  s{\bvelmora_capture_check\b}{velmora_grab_check}g;
  s{\bcapture_check_windows\b}{grab_check_windows}g;
' "${FILES[@]}"

# The layout check names its folders as bare words; the README lists them in its tables.
perl -pi -e "s{(['\"])capture\1}{\$1source\$1}g" tests/check_layout.py
perl -pi -e '
  s{^(\s*└─ theme, )capture(, motion)}{$1source$2};
  s{\(platform/x11 sits above capture\)}{(platform/x11 sits above source)};
  s{^\| `capture` \| the recording state}{| `source` | the recording state};
' README.md

git status --short | wc -l | xargs echo "files changed or moved:"
