#include "studio/video_render.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/small_file.hpp"
#include "source/retimed_source.hpp"
#include "composer/compositor.hpp"
#include "encode/gif_animation.hpp"
#include "encode/image_writer.hpp"
#include "json/reader.hpp"
#include "media/audio_track.hpp"
#include "media/input_source.hpp"
#include "media/output_kind.hpp"
#include "media/picture_file.hpp"
#include "media/video_file_source.hpp"
#include "media/video_writer.hpp"
#include "motion/camera.hpp"
#include "overlay/cursor_overlay.hpp"
#include "platform/output_file.hpp"
#include "runtime/ordered_jobs.hpp"
#include "studio/director.hpp"
#include "studio/frame_pipeline.hpp"
#include "studio/key_captions.hpp"
#include "studio/render.hpp"

namespace velmora::studio {
namespace {

using Clicks = std::vector<source::ClickPoint>;
using base::ErrorKind;

base::Unexpected render_cancelled() { return base::unexpected(kRenderCancelled, ErrorKind::Cancelled); }


std::optional<std::uint64_t> parse_whole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_number(float v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v));
  return buffer;
}

// "object", "array", or the reader's description of a scalar (`integer \`5\``, ...).
std::string describe(const json::Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return json::Reader::describe_unexpected(v);
}

std::string element_error(std::size_t index, const std::string& what) {
  return "element " + std::to_string(index + 1) + ": " + what;
}

// The theme's canvas at the chosen size, the recording fitted with its own aspect and scaled
// smoothly: real screen text must stay readable, unlike the synthetic pictures' exact pixels.
// The window floats on a soft shadow with anti-aliased corners.
composer::CanvasConfig render_canvas(theme::CanvasTheme theme, CanvasSize size, const RenderLook& look, RenderFit fit) {
  const RenderBackground* bg = look.background ? &*look.background : nullptr;
  composer::CanvasConfig c = canvas_for(bg && bg->kind == RenderBackground::Kind::Theme ? bg->theme : theme);
  if (bg && bg->kind == RenderBackground::Kind::Colour)
    c.colours.start = c.colours.end = {bg->colour.r, bg->colour.g, bg->colour.b};
  c.width = size.width;
  c.height = size.height;
  c.padding = look.padding;
  c.corner_radius = look.corner_radius;
  c.framing = fit == RenderFit::Fill ? composer::Framing::CoverPadding : composer::Framing::FitAspect;
  c.filter = composer::ScaleFilter::Smooth;
  c.finish = composer::WindowFinish::Soft;
  c.shadow = look.shadow;
  return c;
}

// The background picture: a PNG or JPEG read as such, anything else as FFmpeg's first frame.
base::Outcome<std::shared_ptr<const base::RgbaFrame>> read_backdrop(const std::string& path) {
  const auto fail = [&](const std::string& reason) {
    return base::unexpected("Failed to read background " + path + ": " + reason, ErrorKind::Io);
  };
  if (media::is_still_picture(path)) {
    auto picture = media::read_picture(path);
    if (!picture.has_value()) return fail(picture.error());
    return std::shared_ptr<const base::RgbaFrame>(std::make_shared<base::RgbaFrame>(std::move(picture.value())));
  }
  auto opened = media::open_input(path, 1);
  if (!opened.has_value()) return fail(opened.error());
  auto picture = std::make_shared<base::RgbaFrame>();
  const source::FrameRead read = opened.value()->read_next(*picture);
  if (read.failed()) return fail(read.error());
  if (!read.has_frame() || picture->width == 0 || picture->height == 0) return fail("no picture");
  return std::shared_ptr<const base::RgbaFrame>(std::move(picture));
}

// The request's canvas, with its background picture read when it names one.
base::Outcome<composer::CanvasConfig> look_canvas(const VideoRenderRequest& request, RenderFit fit) {
  composer::CanvasConfig c = render_canvas(request.theme, canvas_size(request.aspect), request.look, fit);
  if (request.look.background && request.look.background->kind == RenderBackground::Kind::Image) {
    auto backdrop = read_backdrop(request.look.background->image);
    if (!backdrop.has_value()) return base::error_of(backdrop);
    c.backdrop = std::move(backdrop.value());
  }
  return c;
}

// ---- The render loop ----

// Each click's zoom factor: its own from the clicks file, or the render's.
std::vector<float> click_zoom_factors(const Clicks& clicks, const std::vector<ClickZoom>& own, float zoom) {
  std::vector<float> factors(clicks.size(), zoom);
  for (std::size_t i = 0; i < clicks.size(); ++i)
    for (const ClickZoom& z : own)
      if (z.click.timestamp_ms == clicks[i].timestamp_ms && z.click.x == clicks[i].x && z.click.y == clicks[i].y)
        factors[i] = z.zoom;
  return factors;
}

// The pointer of the request's track, retimed as the frames are, smoothed towards the output's
// clicks (already retimed); nothing without a track or with the cursor turned off.
std::optional<overlay::CursorOverlay> cursor_overlay(const VideoRenderRequest& request, const source::Timeline& timeline,
                                                     const Clicks& clicks, std::uint32_t fps) {
  const overlay::CursorLook& look = request.look.cursor;
  if (!request.cursor_track || request.cursor_track->empty() || look.mode == overlay::CursorMode::None)
    return std::nullopt;
  overlay::CursorPath path(source::retime_cursor_track(*request.cursor_track, timeline), clicks, look,
                           1000.0 / static_cast<double>(fps));
  return overlay::CursorOverlay(std::move(path), look.scale);
}

// Output frames of the input retimed to `fps`: from the length it states, which the timeline
// keeps within its bounds whatever the frames' rate; else from a constant-rate input's
// `count` frames at `rate`.
std::optional<std::uint64_t> estimate_frames(const source::FrameSource& input, std::uint32_t fps) {
  if (const auto length = input.duration_ms(); length && *length > 0)
    return std::max<std::uint64_t>(1, (*length * fps + 999) / 1000);
  const auto count = input.frame_count();
  if (!count || *count == 0) return std::nullopt;
  const auto rate = input.frame_rate();
  if (!rate || *rate == 0) return count;
  // Output frame k (shown from k * 1000 / fps ms, truncated) exists while that time has not
  // passed the last input frame's.
  const std::uint64_t last_ms = (*count - 1) * 1000 / *rate;
  return ((last_ms + 1) * fps - 1) / 1000 + 1;
}

// Why the output must not be written because it would destroy the input: writing over the
// recording itself, into the folder of frames being read, or replacing a folder that holds it.
std::optional<std::string> overlap_refusal(const std::string& output, const std::string& input) {
  switch (platform::output_overlap(output, input)) {
    case platform::Overlap::None: return std::nullopt;
    case platform::Overlap::SameFile:
      return "The output " + output + " is the input " + input +
             " itself, which the render would replace: choose another output";
    case platform::Overlap::InsideInput:
      return "The output " + output + " lies inside the input folder " + input + ": choose an output outside it";
    case platform::Overlap::HoldsInput:
      return "The output folder " + output + " holds the input " + input +
             ", and a frames folder is replaced whole: choose another output";
  }
  return std::nullopt;
}

std::string click_text(const source::ClickPoint& click) {
  return std::to_string(click.timestamp_ms) + "," + format_number(click.x) + "," + format_number(click.y);
}

// One picture framed as a still: the canvas, look and compositor of a recording's frames, the
// camera at rest.
base::Outcome<VideoRenderResult> render_still(const VideoRenderRequest& request) {
  if (!media::is_still_picture(request.input))
    return base::unexpected(
        "A .png or .jpg output frames a single picture, and " + request.input +
        " is not a PNG or JPEG picture (for a recording use .gif, .mp4, .webm or a folder "
        "for PNG frames)",
        ErrorKind::InvalidInput);
  if (request.edits.changes_frames())
    return base::unexpected("A still picture has no timeline to trim, cut or speed up: leave out --trim, --cut, "
                            "--speed and --idle-limit for a .png or .jpg output",
                            ErrorKind::InvalidInput);
  if (!request.clicks.empty())
    return base::unexpected(
        "Clicks zoom into a recording, and " + request.input +
        " is a still picture: it is framed without zoom (leave out --click and --clicks)",
        ErrorKind::InvalidInput);
  auto picture = media::read_picture(request.input);
  if (!picture.has_value())
    return base::unexpected("Failed to read input " + request.input + ": " + picture.error(), ErrorKind::Io);
  const base::RgbaFrame& input = picture.value();
  auto canvas_config = look_canvas(request, effective_fit(request.look, request.aspect));
  if (!canvas_config.has_value()) return base::error_of(canvas_config);
  const composer::Compositor compositor(canvas_config.value());
  motion::ZoomConfig zoom;
  zoom.frame_width = static_cast<float>(input.width);
  zoom.frame_height = static_cast<float>(input.height);
  base::RgbaFrame canvas;
  compositor.compose_into(canvas, input, motion::camera_at(zoom, 0, {}), std::nullopt);
  if (request.cancel && request.cancel->load()) return render_cancelled();
  const std::unique_ptr<media::FrameSink> still = media::make_frame_sink(media::OutputKind::Picture);
  auto bytes = still->open(request.output, media::StreamShape{canvas.width, canvas.height, 1});
  if (bytes.has_value()) bytes = still->add_frame(canvas);
  if (!bytes.has_value()) return base::unexpected(bytes.error(), ErrorKind::Io);
  auto written = still->finish();
  if (!written.has_value()) return base::unexpected(written.error(), ErrorKind::Io);
  return VideoRenderResult{1, written.value(), 0, 0};
}

// The length the input states, or its frame count at its rate.
std::optional<std::uint64_t> stated_length(const source::FrameSource& input) {
  if (const auto length = input.duration_ms(); length && *length > 0) return length;
  const auto count = input.frame_count();
  const auto rate = input.frame_rate();
  if (count && *count > 0 && rate && *rate > 0) return *count * 1000 / *rate;
  return std::nullopt;
}

// Reads every frame once and returns the stretches in which the picture does not change:
// from a frame that differs from the one before (the first frame from 0, as the timeline
// shows it) to the next such frame, the last on to the end.
base::Outcome<std::vector<source::StillStretch>> find_stills(source::FrameSource& input,
                                                               const std::atomic<bool>* cancel) {
  std::vector<source::StillStretch> stills;
  base::RgbaFrame previous;
  base::RgbaFrame frame;
  bool first = true;
  for (;;) {
    if (cancel && cancel->load()) return render_cancelled();
    const source::FrameRead read = input.read_next(frame);
    if (read.failed()) return base::unexpected(read.error());
    if (read.at_end()) break;
    const bool same = !first && frame.width == previous.width && frame.height == previous.height &&
                      frame.pixels == previous.pixels;
    if (!same) {
      if (!first) stills.back().end = read.timestamp_ms();
      stills.push_back({first ? 0 : read.timestamp_ms(), source::TimelinePiece::kOpenEnd});
    }
    first = false;
    std::swap(previous, frame);
  }
  return stills;
}

// The timeline the edits make of the input. For the idle cap the still stretches are found by
// reading `input` to its end, so the caller opens the input again for the render.
base::Outcome<source::Timeline> build_timeline(const VideoRenderRequest& request, source::FrameSource& input,
                                                const Clicks& placed) {
  auto timeline = source::Timeline::resolve(request.edits, stated_length(input));
  if (!timeline.has_value())
    return base::unexpected("Cannot edit the timeline of " + request.input + ": " + timeline.error(),
                            ErrorKind::InvalidInput);
  if (!request.edits.idle_limit_ms) return timeline;
  auto stills = find_stills(input, request.cancel);
  if (!stills.has_value()) {
    if (stills.error_kind() == base::ErrorKind::Cancelled) return base::error_of(stills);
    return base::unexpected("Failed to read input " + request.input + ": " + stills.error(), base::ErrorKind::Io);
  }
  std::vector<std::uint64_t> click_times;
  for (const auto& c : placed) {
    const std::int64_t at = static_cast<std::int64_t>(c.timestamp_ms) + request.edits.click_offset_ms;
    if (at >= 0) click_times.push_back(static_cast<std::uint64_t>(at));
  }
  // A key press is input too: the stretch it falls in is no idle time to cut.
  for (const auto& k : request.keys) click_times.push_back(k.t_ms);
  // A pointer recorded apart from the frames moves without changing them: each of its moves
  // is input, which ends a still stretch like a click.
  if (request.cursor_track)
    for (const source::CursorSample& s : request.cursor_track->samples) click_times.push_back(s.t_ms);
  std::sort(click_times.begin(), click_times.end());
  timeline.value().cap_stills(stills.value(), click_times, *request.edits.idle_limit_ms);
  return timeline;
}

base::Outcome<VideoRenderResult> render_retimed(const VideoRenderRequest& request, media::OutputKind kind,
                                                std::uint32_t fps, source::RetimedSource& source,
                                                source::FrameSize size, Clicks clicks,
                                                const std::vector<ClickZoom>& click_zooms,
                                                std::optional<std::uint64_t> estimate,
                                                const std::vector<source::KeyPress>& keys,
                                                std::optional<overlay::CursorOverlay> cursor, const ClickFeed* feed,
                                                std::unique_ptr<media::AudioFeed> sound,
                                                const CursorFeed* cursor_feed = nullptr,
                                                const KeyFeed* key_feed = nullptr,
                                                media::VideoFileSource* video = nullptr);

}  // namespace

base::Outcome<RenderBackground> background_from_text(const std::string& text) {
  RenderBackground bg;
  if (!text.empty() && text.front() == '#') {
    const auto hex = [&](std::size_t at) -> std::optional<float> {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
      if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
      return static_cast<float>(v);
    };
    const bool digits = text.size() == 7 && std::all_of(text.begin() + 1, text.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                        });
    if (!digits) return base::unexpected("expected a colour as #RRGGBB");
    bg.kind = RenderBackground::Kind::Colour;
    bg.colour = {*hex(1), *hex(3), *hex(5)};
    return bg;
  }
  const std::string lower = theme::unicode_lower(text);
  for (const auto& t : theme::kThemes)
    if (theme::unicode_lower(t.name) == lower) {
      bg.theme = t.theme;
      return bg;
    }
  std::error_code ec;
  if (text.empty() || !std::filesystem::is_regular_file(text, ec))
    return base::unexpected("expected a theme, #RRGGBB or an image file");
  bg.kind = RenderBackground::Kind::Image;
  bg.image = text;
  return bg;
}

RenderFit effective_fit(const RenderLook& look, RenderAspect aspect) {
  return look.fit.value_or(aspect == RenderAspect::Wide ? RenderFit::Contain : RenderFit::Fill);
}

std::optional<RenderAspect> aspect_from_text(std::string_view text) {
  if (text == "16:9") return RenderAspect::Wide;
  if (text == "1:1") return RenderAspect::Square;
  if (text == "9:16") return RenderAspect::Portrait;
  return std::nullopt;
}

CanvasSize canvas_size(RenderAspect aspect) {
  switch (aspect) {
    case RenderAspect::Square: return {720, 720};
    case RenderAspect::Portrait: return {720, 1280};
    case RenderAspect::Wide: break;
  }
  return {1280, 720};
}

std::optional<source::ClickPoint> parse_click_text(std::string_view text) {
  const std::size_t a = text.find(',');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find(',', a + 1);
  if (b == std::string_view::npos || text.find(',', b + 1) != std::string_view::npos) return std::nullopt;
  const auto t = parse_whole(text.substr(0, a));
  const auto x = parse_number(text.substr(a + 1, b - a - 1));
  const auto y = parse_number(text.substr(b + 1));
  if (!t || !x || !y) return std::nullopt;
  return source::ClickPoint{*t, *x, *y};
}

base::Outcome<Clicks> parse_clicks_json(std::string_view text, std::vector<ClickZoom>* zooms) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseFailure& e) {
    return base::unexpected(e.error().describe());
  }
  if (!value.is_array())
    return base::unexpected("expected an array of clicks, found " + describe(value));
  Clicks clicks;
  clicks.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json::Value& element = value[i];
    if (!element.is_object())
      return base::unexpected(
          element_error(i, "expected an object, found " + describe(element)));
    source::ClickPoint click;
    const auto t = element.find("t_ms");
    if (t == element.end()) return base::unexpected(element_error(i, "missing `t_ms`"));
    if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<std::int64_t>() >= 0))
      return base::unexpected(element_error(
          i, "`t_ms` must be a whole number of milliseconds from 0, found " + json::Reader::describe_unexpected(*t)));
    click.timestamp_ms = t->get<std::uint64_t>();
    for (const char* name : {"x", "y"}) {
      const auto m = element.find(name);
      if (m == element.end()) return base::unexpected(element_error(i, std::string("missing `") + name + "`"));
      if (!m->is_number())
        return base::unexpected(element_error(
            i, std::string("`") + name + "` must be a number, found " + json::Reader::describe_unexpected(*m)));
      (name[0] == 'x' ? click.x : click.y) = m->get<float>();
    }
    if (const auto z = element.find("zoom"); z != element.end()) {
      float factor = 1.0f;
      if (z->is_number()) {
        factor = z->get<float>();
        if (!(factor >= 1.0f && factor <= kRenderMaxZoom))
          return base::unexpected(element_error(i, "`zoom` must be a factor from 1 to " + format_number(kRenderMaxZoom) +
                                                       ", found " + json::Reader::describe_unexpected(*z)));
      } else if (!(z->is_boolean() && !z->get<bool>())) {
        return base::unexpected(element_error(
            i, "`zoom` must be a factor or false, found " + json::Reader::describe_unexpected(*z)));
      }
      if (zooms) zooms->push_back({click, factor});
    }
    clicks.push_back(click);
  }
  return clicks;
}

base::Outcome<Clicks> read_clicks_file(const std::string& path, std::vector<ClickZoom>* zooms) {
  const auto fail = [&](const std::string& reason) {
    return base::unexpected("Invalid clicks file " + path + ": " + reason, ErrorKind::InvalidInput);
  };
  auto file = base::read_small_file(path, kMaxClicksFileBytes);
  if (!file.has_value()) return fail(file.error());
  if (file.value().too_long)
    return fail("larger than " + std::to_string(kMaxClicksFileBytes >> 20) +
                " MiB: a clicks file holds a JSON array of clicks, some 40 bytes each");
  auto clicks = parse_clicks_json(file.value().text, zooms);
  if (!clicks.has_value()) return fail(clicks.error());
  return clicks;
}

Clicks merge_clicks(Clicks from_file, const Clicks& from_cli) {
  from_file.insert(from_file.end(), from_cli.begin(), from_cli.end());
  std::stable_sort(from_file.begin(), from_file.end(),
                   [](const source::ClickPoint& a, const source::ClickPoint& b) { return a.timestamp_ms < b.timestamp_ms; });
  return from_file;
}

std::optional<source::ClickPoint> place_click(const source::ClickPoint& click, source::FrameSize size) {
  // Comparisons with NaN fail, so it is refused with the rest.
  const auto place = [](float v, std::uint32_t extent) -> std::optional<float> {
    const float end = static_cast<float>(extent);
    if (v >= 0.0f && v < end) return v;
    if (v >= -0.5f && v < 0.0f) return 0.0f;
    if (v >= end && v < end + 0.5f) return end - 1.0f;
    return std::nullopt;
  };
  const auto x = place(click.x, size.width);
  const auto y = place(click.y, size.height);
  if (!x || !y) return std::nullopt;
  return source::ClickPoint{click.timestamp_ms, *x, *y};
}

std::string default_render_output(const std::string& input) {
  std::filesystem::path p(input);
  std::error_code ec;
  std::string name;
  if (std::filesystem::is_directory(p, ec)) {
    std::string text = input;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    name = std::filesystem::path(text).lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..")
      name = std::filesystem::absolute(p, ec).lexically_normal().parent_path().filename().string();
    if (name.empty()) name = "recording";
  } else {
    name = p.stem().string();
    if (media::is_still_picture(input)) return name + "_studio.png";
  }
  return name + "_studio.gif";
}

base::Outcome<VideoRenderResult> render_video(const VideoRenderRequest& request) {
  const auto kind = media::output_kind_for(request.output);
  if (!kind.has_value()) return base::error_of(kind);
  const std::uint32_t fps = request.fps.value_or(media::output_format(kind.value()).default_fps);
  if (fps < 1 || fps > kRenderMaxFps)
    return base::unexpected("Frame rate " + std::to_string(fps) + " is outside 1..60", ErrorKind::InvalidInput);
  const auto cancelled = [&] { return request.cancel && request.cancel->load(); };
  if (auto refusal = overlap_refusal(request.output, request.input))
    return base::unexpected(*refusal, ErrorKind::InvalidInput);
  if (kind.value() == media::OutputKind::Picture && !request.keys.empty())
    return base::unexpected("A .png or .jpg output is a single picture and shows no keys: leave out --keys",
                            ErrorKind::InvalidInput);
  if (kind.value() == media::OutputKind::Picture) return render_still(request);

  std::error_code ec;
  if (request.edits.idle_limit_ms && std::filesystem::is_fifo(request.input, ec))
    return base::unexpected("--idle-limit reads the input twice, and " + request.input +
                                " is a pipe: save the recording to a file first",
                            ErrorKind::Unsupported);
  media::VideoOpenOptions video_options;
  video_options.allow_truncated = request.allow_truncated;
  video_options.cancel = request.cancel;
  video_options.beside_encoder =
      kind.value() == media::OutputKind::Mp4 || kind.value() == media::OutputKind::WebM;
  auto opened = media::open_input(request.input, fps, video_options);
  if (!opened.has_value()) {
    // The source gives way to the cancel request too (waiting for a FIFO's writer).
    if (cancelled()) return render_cancelled();
    return base::unexpected("Failed to read input " + request.input + ": " + opened.error(), ErrorKind::Io);
  }
  const source::FrameSize size = opened.value()->frame_size();
  Clicks placed;
  placed.reserve(request.clicks.size());
  for (const auto& click : request.clicks) {
    const auto at = place_click(click, size);
    if (!at)
      return base::unexpected("Click at " + click_text(click) + " lies outside the recording (" +
                                  std::to_string(size.width) + "x" + std::to_string(size.height) + ")",
                              ErrorKind::InvalidInput);
    placed.push_back(*at);
  }
  // The camera follows the latest click before each moment, so it needs them in time order.
  Clicks clicks = merge_clicks(std::move(placed), {});
  std::optional<std::uint64_t> estimate = estimate_frames(*opened.value(), fps);
  source::Timeline timeline;
  if (request.edits.changes_frames()) {
    auto built = build_timeline(request, *opened.value(), clicks);
    if (!built.has_value()) return base::error_of(built);
    timeline = std::move(built.value());
    if (request.edits.idle_limit_ms) {
      // The scan spent the first reader.
      opened = media::open_input(request.input, fps, video_options);
      if (!opened.has_value()) {
        if (cancelled()) return render_cancelled();
        return base::unexpected("Failed to read input " + request.input + ": " + opened.error(), ErrorKind::Io);
      }
    }
    estimate.reset();
    if (const auto length = stated_length(*opened.value()))
      estimate = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(std::ceil(timeline.output_length(*length) * fps / 1000.0 - 1e-9)));
  }
  // A click's own zoom goes where the click goes, so that it is still found after the edits.
  std::vector<ClickZoom> click_zooms;
  for (const ClickZoom& z : request.click_zooms)
    if (const auto at = place_click(z.click, size)) click_zooms.push_back({*at, z.zoom});
  if (request.edits.changes_frames() || request.edits.click_offset_ms != 0) {
    clicks = timeline.retime_clicks(clicks, request.edits.click_offset_ms);
    std::vector<ClickZoom> moved;
    for (const ClickZoom& z : click_zooms)
      for (const source::ClickPoint& c : timeline.retime_clicks({z.click}, request.edits.click_offset_ms))
        moved.push_back({c, z.zoom});
    click_zooms = std::move(moved);
  }
  const std::vector<source::KeyPress> keys =
      request.edits.changes_frames() ? source::retime_key_presses(timeline, request.keys) : request.keys;
  std::optional<overlay::CursorOverlay> cursor = cursor_overlay(request, timeline, clicks, fps);
  // Only video files carry sound.
  std::unique_ptr<media::AudioFeed> sound;
  if (kind.value() == media::OutputKind::Mp4 || kind.value() == media::OutputKind::WebM) {
    auto opened_sound = media::open_render_sound(request.sound_input.value_or(request.input), timeline);
    if (!opened_sound.has_value()) return base::unexpected(opened_sound.error());
    sound = std::move(opened_sound.value().feed);
    if (opened_sound.value().left_out && request.on_sound_left_out)
      request.on_sound_left_out(*opened_sound.value().left_out);
  }
  // Its pictures are read by the compositor alone (the idle scan had a reader of its own), so
  // a video file may convert only what the camera shows of them.
  auto* video = dynamic_cast<media::VideoFileSource*>(opened.value().get());
  source::RetimedSource source(std::move(opened.value()), fps, std::move(timeline));
  return render_retimed(request, kind.value(), fps, source, size, std::move(clicks), click_zooms, estimate, keys,
                        std::move(cursor), nullptr, std::move(sound), nullptr, nullptr, video);
}

base::Outcome<VideoRenderResult> render_frames(const VideoRenderRequest& request,
                                               std::unique_ptr<source::FrameSource> input, const ClickFeed& feed,
                                               const CursorFeed* cursor_feed, const KeyFeed* key_feed,
                                               std::unique_ptr<media::AudioFeed> sound) {
  const auto kind = media::output_kind_for(request.output);
  if (!kind.has_value()) return base::unexpected(kind.error());
  if (key_feed && !request.keys.empty())
    return base::unexpected(std::string("A live render with a key feed takes no keys of its own"));
  if (kind.value() == media::OutputKind::Picture || request.edits.changes_frames() ||
      request.edits.click_offset_ms != 0 || !request.clicks.empty() || request.cursor_track)
    return base::unexpected(
        "A live render takes a video output and neither timeline edits, given clicks nor a cursor track");
  // A live render's rate is the capture's, which the caller gives; the fallback is video's.
  const std::uint32_t fps = request.fps.value_or(media::output_format(media::OutputKind::Mp4).default_fps);
  if (fps < 1 || fps > kRenderMaxFps)
    return base::unexpected("Frame rate " + std::to_string(fps) + " is outside 1..60");
  const source::FrameSize size = input->frame_size();
  source::RetimedSource source(std::move(input), fps);
  // The pointer's path grows as its track comes.
  std::optional<overlay::CursorOverlay> cursor;
  if (cursor_feed && request.look.cursor.mode != overlay::CursorMode::None)
    cursor.emplace(overlay::CursorPath({}, {}, request.look.cursor, 1000.0 / static_cast<double>(fps)),
                   request.look.cursor.scale);
  return render_retimed(request, kind.value(), fps, source, size, {}, {}, std::nullopt, request.keys,
                        std::move(cursor), &feed, std::move(sound), cursor ? cursor_feed : nullptr, key_feed);
}

namespace {

base::Outcome<VideoRenderResult> render_retimed(const VideoRenderRequest& request, media::OutputKind kind,
                                                std::uint32_t fps, source::RetimedSource& source,
                                                source::FrameSize size, Clicks clicks,
                                                const std::vector<ClickZoom>& click_zooms,
                                                std::optional<std::uint64_t> estimate,
                                                const std::vector<source::KeyPress>& keys,
                                                std::optional<overlay::CursorOverlay> cursor, const ClickFeed* feed,
                                                std::unique_ptr<media::AudioFeed> sound,
                                                const CursorFeed* cursor_feed, const KeyFeed* key_feed,
                                                media::VideoFileSource* video) {
  const auto cancelled = [&] { return request.cancel && request.cancel->load(); };
  const CanvasSize canvas_px = canvas_size(request.aspect);
  const RenderFit fit = effective_fit(request.look, request.aspect);
  auto canvas_config = look_canvas(request, fit);
  if (!canvas_config.has_value()) return base::error_of(canvas_config);
  const composer::Compositor compositor(canvas_config.value());
  auto key_captions = make_key_captions(keys, canvas_px.width, canvas_px.height);
  if (!key_captions.has_value()) return base::unexpected(key_captions.error());

  VideoDirection direction;
  direction.size = size;
  direction.camera.zoom = request.look.zoom;
  direction.camera.hold_ms = request.look.hold_ms;
  direction.camera.follow = fit == RenderFit::Fill;
  direction.click_zooms = click_zoom_factors(clicks, click_zooms, request.look.zoom);
  direction.clicks = std::move(clicks);
  direction.click_style = request.look.click_style;
  direction.cursor = std::move(cursor);
  direction.cursor_look = request.look.cursor;
  direction.frame_ms = 1000.0 / static_cast<double>(fps);
  direction.keys = std::move(key_captions.value());
  VideoDirector director(compositor, std::move(direction), DirectorFeeds{feed, cursor_feed, key_feed});

  media::SinkSettings settings;
  settings.gif_quality = request.gif_quality;
  const std::unique_ptr<media::FrameSink> sink = media::make_frame_sink(kind, settings);
  if (auto* video = dynamic_cast<media::VideoWriter*>(sink.get())) {
    // Only a video file carries the sound.
    if (sound) video->set_sound(std::move(sound));
    // The encoder works beside the read loop, except in a render made while it is recorded,
    // which must know each frame is in the file before it lets the capture's copy go.
    if (!feed) video->encode_on_own_thread();
  }
  media::FrameSink& output = *sink;
  if (auto s = output.open(request.output, media::StreamShape{canvas_px.width, canvas_px.height, fps});
      !s.has_value()) {
    output.abort();
    return base::unexpected(s.error(), ErrorKind::Io);
  }
  ReadLoopHooks hooks;
  hooks.cancelled = cancelled;
  hooks.cancel_error = render_cancelled;
  hooks.read_failed = [&](const std::string& reason) {
    return base::unexpected("Failed to read input " + request.input + ": " + reason, ErrorKind::Io);
  };
  hooks.frame_written = [&](std::uint64_t frames) {
    if (!request.progress) return;
    RenderProgress progress{frames, estimate};
    if (progress.frames_total) progress.frames_total = std::max(*progress.frames_total, frames);
    request.progress(progress);
  };
  // Frames are composed on the process's workers while the next is read; without a runtime (some
  // tests), one by one on this thread. The bytes are the same either way. A render made while it
  // is recorded takes no frame from the capture before the one before it is in the output: when
  // the output fails, every frame the render has not written goes to the lossless file instead.
  ReadLoopWorkers workers;
  if (!feed) workers.pool = runtime::shared_workers();
  if (dynamic_cast<const media::VideoWriter*>(sink.get())) workers.budget = kReadLoopVideoBytes;
  // A zoomed camera shows a part of each picture; when the camera is known ahead (no click
  // feed), only that part is converted.
  if (video)
    if (const motion::CameraPath* camera = director.fixed_camera()) convert_shown_parts(source, *video, compositor, *camera);
  const auto done = run_read_loop(source, director, compositor, output, hooks, workers);
  source.set_before_take({});
  if (!done.has_value()) {
    output.abort();
    return base::error_of(done);
  }
  const std::uint64_t frames = done.value().frames;
  const std::uint64_t last_ms = done.value().last_frame_ms;
  if (frames == 0) {
    output.abort();
    return base::unexpected("Failed to read input " + request.input + ": " + media::kNoFrames, ErrorKind::InvalidInput);
  }
  auto bytes = output.finish();
  if (!bytes.has_value()) {
    output.abort();
    return base::unexpected(bytes.error(), ErrorKind::Io);
  }
  const Clicks& known = director.clicks();
  const auto late = std::count_if(known.begin(), known.end(),
                                  [&](const source::ClickPoint& c) { return c.timestamp_ms > last_ms; });
  return VideoRenderResult{frames, bytes.value(), static_cast<std::uint64_t>(late), last_ms};
}

}  // namespace

}  // namespace velmora::studio
