#include "main/cli_cursor.hpp"

#include <CLI/CLI.hpp>

#include "source/timeline.hpp"

namespace velmora::cli {
namespace {

std::optional<double> scale_of(const std::string& text) {
  double d = 0;
  if (!CLI::detail::lexical_cast(text, d) || !(d >= overlay::kMinCursorScale && d <= overlay::kMaxCursorScale))
    return std::nullopt;
  return d;
}

}  // namespace

void declare_cursor_options(CLI::App* cmd, CursorTexts& t, std::map<const CLI::Option*, ValueHint>& hints,
                            bool track_file) {
  CLI::Option* mode =
      cmd->add_option("--cursor", t.mode, "How the recorded pointer is drawn: not at all, as recorded, or smoothed")
          ->type_name("none|raw|smooth")
          ->default_str(t.mode)
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                return v == "none" || v == "raw" || v == "smooth"
                           ? std::string()
                           : "invalid cursor '" + v + "': expected none, raw or smooth";
              },
              "", "cursor"));
  hints[mode] = ValueHint::of(
      ValueHint::Kind::Words,
      "Applies to a pointer recorded as a track (record, or render --cursor-track); a video without one keeps "
      "the pointer it was recorded with. smooth follows the pointer on a critically damped spring a little "
      "ahead of time, so that it lands exactly on every click at the click's frame and settles on the pointer "
      "soon after it stops.");
  hints[mode].words = {"none", "raw", "smooth"};
  cmd->add_option("--cursor-scale", t.scale, "Size of the drawn pointer, as a factor of the recorded one (0.5 to 4)")
      ->type_name("FACTOR")
      ->default_str(t.scale)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return scale_of(v) ? std::string() : "invalid cursor scale '" + v + "': expected a factor from 0.5 to 4";
          },
          "", "cursor-scale"));
  t.hide_idle_opt =
      cmd->add_option("--cursor-hide-idle", t.hide_idle,
                      "Fade the pointer out once it has neither moved nor clicked for this long (default: never)")
          ->type_name("SECONDS")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                return source::parse_seconds_ms(v) ? std::string()
                                                    : "invalid cursor idle time '" + v + "': expected seconds above 0";
              },
              "", "cursor-hide-idle"));
  hints[t.hide_idle_opt].manual = "Counted in the output's time; the pointer comes back as soon as it moves.";
  if (!track_file) return;
  t.track_opt = cmd->add_option("--cursor-track", t.track, "A pointer track to draw (record --keep-raw's cursor.json)")
                    ->type_name("FILE");
  hints[t.track_opt] = ValueHint::of(
      ValueHint::Kind::Files,
      "JSON: {\"format\": \"velmora-cursor\", \"version\": 1, \"shapes\": [{\"image\": \"cursor-0.png\", "
      "\"hot_x\": 4, \"hot_y\": 1}, ...], \"samples\": [{\"t_ms\": 0, \"x\": 120, \"y\": 84, \"shape\": 0}, ...]}. "
      "Each shape is a PNG picture (straight RGBA) in the track's folder, its hotspot the pixel at the pointer's "
      "position; each sample says where the pointer was (input pixels, ms from the first frame, in time order) "
      "and which shape it showed, until the next sample. The track is retimed with --trim, --cut, --speed and "
      "--idle-limit like the clicks.");
  hints[t.track_opt].extensions = {"json"};
}

overlay::CursorLook cursor_look_from(const CursorTexts& t) {
  overlay::CursorLook look;
  look.mode = t.mode == "none" ? overlay::CursorMode::None
              : t.mode == "raw" ? overlay::CursorMode::Raw
                                : overlay::CursorMode::Smooth;
  look.scale = static_cast<float>(*scale_of(t.scale));
  if (t.hide_idle_opt->count() > 0) look.hide_idle_ms = source::parse_seconds_ms(t.hide_idle);
  return look;
}

}  // namespace velmora::cli
