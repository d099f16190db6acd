#pragma once
// A cursor track on disk: FILE.json (source::cursor_track_json) and its shapes as PNG
// pictures beside it, named after it: cursor.json with cursor-0.png, cursor-1.png, ...
#include <string>

#include "base/outcome.hpp"
#include "source/cursor_track.hpp"

namespace velmora::overlay {

// The largest track file read: some hours of samples at the pointer's event rate.
inline constexpr std::size_t kMaxCursorTrackBytes = 256u << 20;

// Writes the shapes, then the JSON (each replaced only once complete). Error: "Failed to
// write cursor track PATH: <reason>".
base::Status write_cursor_track(const std::string& json_path, const source::CursorTrack& track);

// Reads a track and the shapes it names (from the JSON's folder). Error: "Invalid cursor
// track PATH: <reason>", naming the picture when one cannot be read.
base::Outcome<source::CursorTrack> read_cursor_track(const std::string& json_path);

}  // namespace velmora::overlay
