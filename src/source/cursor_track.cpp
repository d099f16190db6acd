#include "source/cursor_track.hpp"

#include <cmath>
#include <cstdio>

#include "source/timeline.hpp"
#include "json/reader.hpp"

namespace velmora::source {
namespace {

std::string number_text(float v) {
  // Positions come from whole screen pixels or from the smoothing of them: a few decimals.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(v));
  return buffer;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool is_whole(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// A name of a file in the JSON's own folder.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

std::string cursor_track_json(const CursorTrack& track, const std::vector<std::string>& image_names) {
  std::string out = "{\"format\":\"velmora-cursor\",\"version\":1,\n\"shapes\":[";
  for (std::size_t i = 0; i < track.shapes.size(); ++i) {
    if (i > 0) out += ",";
    out += "\n{\"image\":" + quoted(i < image_names.size() ? image_names[i] : std::string()) +
           ",\"hot_x\":" + std::to_string(track.shapes[i].hot_x) + ",\"hot_y\":" + std::to_string(track.shapes[i].hot_y) +
           "}";
  }
  out += "],\n\"samples\":[";
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const CursorSample& s = track.samples[i];
    if (i > 0) out += ",";
    out += "\n{\"t_ms\":" + std::to_string(s.t_ms) + ",\"x\":" + number_text(s.x) + ",\"y\":" + number_text(s.y) +
           ",\"shape\":" + std::to_string(s.shape) + "}";
  }
  out += "]}\n";
  return out;
}

base::Outcome<CursorTrackFile> parse_cursor_track_json(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseFailure& e) {
    return base::unexpected(e.error().describe());
  }
  if (!value.is_object()) return base::unexpected("expected an object with \"shapes\" and \"samples\"");
  if (const auto format = value.find("format"); format != value.end() && *format != "velmora-cursor")
    return base::unexpected("`format` must be \"velmora-cursor\"");
  if (const auto version = value.find("version"); version != value.end() && *version != 1)
    return base::unexpected("unknown `version` " + version->dump() + " (this build reads version 1)");
  const auto shapes = value.find("shapes");
  const auto samples = value.find("samples");
  if (shapes == value.end() || !shapes->is_array()) return base::unexpected("`shapes` must be an array");
  if (samples == value.end() || !samples->is_array()) return base::unexpected("`samples` must be an array");

  CursorTrackFile file;
  for (std::size_t i = 0; i < shapes->size(); ++i) {
    const json::Value& s = (*shapes)[i];
    const std::string where = "shape " + std::to_string(i) + ": ";
    if (!s.is_object()) return base::unexpected(where + "expected an object");
    CursorTrackFile::Shape shape;
    const auto image = s.find("image");
    if (image == s.end() || !image->is_string()) return base::unexpected(where + "`image` must be a file name");
    shape.image = image->get<std::string>();
    if (!plain_file_name(shape.image))
      return base::unexpected(where + "`image` must name a file beside the track, found \"" + shape.image + "\"");
    for (const char* name : {"hot_x", "hot_y"}) {
      const auto m = s.find(name);
      if (m == s.end() || !is_whole(*m) || m->get<std::uint64_t>() > 4096)
        return base::unexpected(where + "`" + name + "` must be a whole number of pixels from 0");
      (name[4] == 'x' ? shape.hot_x : shape.hot_y) = static_cast<std::uint32_t>(m->get<std::uint64_t>());
    }
    file.shapes.push_back(std::move(shape));
  }
  std::uint64_t last_t = 0;
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const json::Value& s = (*samples)[i];
    const std::string where = "sample " + std::to_string(i + 1) + ": ";
    if (!s.is_object()) return base::unexpected(where + "expected an object");
    CursorSample sample;
    const auto t = s.find("t_ms");
    if (t == s.end() || !is_whole(*t))
      return base::unexpected(where + "`t_ms` must be a whole number of milliseconds from 0");
    sample.t_ms = t->get<std::uint64_t>();
    if (sample.t_ms < last_t) return base::unexpected(where + "`t_ms` goes back in time");
    last_t = sample.t_ms;
    for (const char* name : {"x", "y"}) {
      const auto m = s.find(name);
      if (m == s.end() || !m->is_number() || !std::isfinite(m->get<double>()))
        return base::unexpected(where + "`" + name + "` must be a number");
      (name[0] == 'x' ? sample.x : sample.y) = m->get<float>();
    }
    const auto shape = s.find("shape");
    if (shape == s.end() || !is_whole(*shape) || shape->get<std::uint64_t>() >= file.shapes.size())
      return base::unexpected(where + "`shape` must be the index of one of the " +
                              std::to_string(file.shapes.size()) + " shapes");
    sample.shape = static_cast<std::uint32_t>(shape->get<std::uint64_t>());
    file.samples.push_back(sample);
  }
  return file;
}

CursorTrack retime_cursor_track(const CursorTrack& track, const Timeline& timeline) {
  CursorTrack out;
  out.shapes = track.shapes;
  const auto& samples = track.samples;
  std::size_t next = 0;
  for (const TimelinePiece& piece : timeline.pieces()) {
    // Where the pointer stood when this piece begins: the last sample at or before its start.
    while (next < samples.size() && samples[next].t_ms <= piece.source_start) ++next;
    const auto to_output = [&](std::uint64_t t) {
      return static_cast<std::uint64_t>(
          std::llround(piece.output_start + static_cast<double>(t - piece.source_start) / piece.factor));
    };
    if (next > 0) {
      CursorSample held = samples[next - 1];
      held.t_ms = to_output(piece.source_start);
      out.samples.push_back(held);
    }
    for (; next < samples.size() && samples[next].t_ms < piece.source_end; ++next) {
      CursorSample s = samples[next];
      s.t_ms = to_output(s.t_ms);
      out.samples.push_back(s);
    }
  }
  return out;
}

}  // namespace velmora::source
