#include "overlay/cursor_files.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/small_file.hpp"
#include "encode/image_writer.hpp"
#include "media/picture_file.hpp"
#include "platform/output_file.hpp"

namespace velmora::overlay {
namespace {

namespace fs = std::filesystem;

}  // namespace

base::Status write_cursor_track(const std::string& json_path, const source::CursorTrack& track) {
  const auto fail = [&](const std::string& reason) {
    return base::unexpected("Failed to write cursor track " + json_path + ": " + reason);
  };
  const fs::path path(json_path);
  const std::string stem = path.stem().string();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < track.shapes.size(); ++i) {
    names.push_back(stem + "-" + std::to_string(i) + ".png");
    auto saved = encode::save_image(track.shapes[i].image, (path.parent_path() / names.back()).string());
    if (!saved.has_value()) return fail(saved.error());
  }
  platform::OutputFile file;
  if (!file.open(json_path)) return fail(file.error());
  const std::string text = source::cursor_track_json(track, names);
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
    file.abort();
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  if (!file.commit()) return fail(file.error());
  return {};
}

base::Outcome<source::CursorTrack> read_cursor_track(const std::string& json_path) {
  const auto fail = [&](const std::string& reason) {
    return base::unexpected("Invalid cursor track " + json_path + ": " + reason);
  };
  auto file = base::read_small_file(json_path, kMaxCursorTrackBytes);
  if (!file.has_value()) return fail(file.error());
  if (file.value().too_long) return fail("larger than " + std::to_string(kMaxCursorTrackBytes >> 20) + " MiB");
  auto parsed = source::parse_cursor_track_json(file.value().text);
  if (!parsed.has_value()) return fail(parsed.error());
  source::CursorTrack track;
  track.samples = std::move(parsed.value().samples);
  const fs::path folder = fs::path(json_path).parent_path();
  for (const auto& s : parsed.value().shapes) {
    const std::string image_path = (folder / s.image).string();
    auto picture = media::read_picture(image_path);
    if (!picture.has_value()) return fail("shape " + image_path + ": " + picture.error());
    if (s.hot_x >= picture.value().width || s.hot_y >= picture.value().height)
      return fail("shape " + image_path + ": the hotspot (" + std::to_string(s.hot_x) + "," +
                  std::to_string(s.hot_y) + ") lies outside its " + std::to_string(picture.value().width) + "x" +
                  std::to_string(picture.value().height) + " picture");
    track.shapes.push_back({std::move(picture.value()), s.hot_x, s.hot_y});
  }
  return track;
}

}  // namespace velmora::overlay
