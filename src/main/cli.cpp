#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "encode/gif_animation.hpp"
#include "encode/image_writer.hpp"
#include "main/cli_cursor.hpp"
#include "main/cli_docs.hpp"
#include "main/cli_grammar.hpp"
#include "media/output_kind.hpp"
#include "theme/theme.hpp"
#include "velmora_version.hpp"

namespace velmora::cli {
namespace {

constexpr const char* kDescription =
    "Velmora \u2014 studio-grade screen recordings for developers "
    "(DirectX 60FPS, Auto-Zoom & AI MCP Server)";

// A decimal integer from 0 to 65535 (an optional leading plus sign, nothing else).
std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// CLI11 pads every option name to the description column, also when the option has no
// description; the help text should carry no blanks at the ends of its lines.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      const bool has_newline = end != std::string::npos;
      if (!has_newline) end = text.size();
      std::size_t last = end;
      while (last > start && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
      out.append(text, start, last - start);
      if (has_newline) out += '\n';
      start = end + 1;
    }
    return out;
  }
};

// The arguments in the reversed order CLI11 parses from, after two corrections: "--name=" is
// the option with an empty value (CLI11 would take it as a missing value), and the separators
// "--" and "++" are refused, since no sub-command takes free arguments that they could guard.
// Returns the refused separator, if any.
std::optional<std::string> prepare_arguments(int argc, const char* const* argv,
                                             std::vector<std::string>& reversed) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--" || arg == "++") return arg;
    if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.find('=') == arg.size() - 1) {
      arg.pop_back();
      args.push_back(std::move(arg));
      args.emplace_back();
      continue;
    }
    args.push_back(std::move(arg));
  }
  reversed.assign(args.rbegin(), args.rend());
  return std::nullopt;
}

// The usage error for arguments nobody took, listed in the order they were given.
int refuse_extras(const CLI::App& app, std::vector<std::string> extras, std::ostream& out,
                  std::ostream& err) {
  // ExtrasError joins its list back to front.
  std::reverse(extras.begin(), extras.end());
  app.exit(CLI::ExtrasError(extras), out, err);
  return 2;
}

// The timeline options' texts, shared by `render` and `record`.
struct TimelineTexts {
  std::string trim;
  std::vector<std::string> cuts;
  std::vector<std::string> speeds;
  std::string idle_limit;
  std::int64_t click_offset = 0;
  CLI::Option* trim_opt = nullptr;
  CLI::Option* idle_limit_opt = nullptr;
};

// The variables the options fill in, and the sub-commands. CLI11 keeps the variables'
// addresses, so a grammar stays where it was declared.
// The options of the look of users' recordings, as given; render and record share them.
struct LookTexts {
  std::string zoom = "1.85";
  std::string hold = "1.2";
  std::uint32_t padding = studio::kRenderPadding;
  std::uint32_t radius = studio::kRenderCornerRadius;
  std::string shadow = "soft";
  std::string background;
  CLI::Option* background_opt = nullptr;
  std::string fit;
  CLI::Option* fit_opt = nullptr;
  std::string click_style = "ripple";
};

// A number from `low` to `high` (both included), or nothing.
std::optional<double> number_between(const std::string& text, double low, double high) {
  double d = 0;
  if (!CLI::detail::lexical_cast(text, d) || !(d >= low && d <= high)) return std::nullopt;
  return d;
}

std::string format_limit(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

void declare_look(CLI::App* cmd, LookTexts& t) {
  const std::string max_zoom = format_limit(studio::kRenderMaxZoom);
  const std::string max_hold = format_limit(studio::kRenderMaxHoldSeconds);
  cmd->add_option("--zoom", t.zoom, "Zoom factor on a click (1: no zoom)")
      ->type_name("FACTOR")
      ->default_str(t.zoom)
      ->check(CLI::Validator(
          [max_zoom](std::string& v) -> std::string {
            return number_between(v, 1.0, studio::kRenderMaxZoom)
                       ? std::string()
                       : "invalid zoom '" + v + "': expected a factor from 1 to " + max_zoom;
          },
          "", "zoom"));
  cmd->add_option("--hold", t.hold, "Seconds the camera stays zoomed after the last click")
      ->type_name("SECONDS")
      ->default_str(t.hold)
      ->check(CLI::Validator(
          [max_hold](std::string& v) -> std::string {
            return number_between(v, 0.0, studio::kRenderMaxHoldSeconds)
                       ? std::string()
                       : "invalid hold '" + v + "': expected seconds from 0 to " + max_hold;
          },
          "", "hold"));
  cmd->add_option("--padding", t.padding, "Canvas pixels around the recording")
      ->type_name("PX")
      ->default_str(std::to_string(t.padding))
      ->check(CLI::Range(0u, studio::kRenderMaxPadding));
  cmd->add_option("--radius", t.radius, "Corner radius of the recording's window")
      ->type_name("PX")
      ->default_str(std::to_string(t.radius))
      ->check(CLI::Range(0u, studio::kRenderMaxCornerRadius));
  cmd->add_option("--shadow", t.shadow, "The window's drop shadow")
      ->type_name("soft|none")
      ->default_str(t.shadow)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "soft" || v == "none" ? std::string() : "invalid shadow '" + v + "': expected soft or none";
          },
          "", "shadow"));
  t.background_opt =
      cmd->add_option("--background", t.background, "A theme's gradient, a colour or an image (default: the theme's)")
          ->type_name("THEME|#RRGGBB|IMAGE")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                auto bg = studio::background_from_text(v);
                return bg.has_value() ? std::string() : "invalid background '" + v + "': " + bg.error();
              },
              "", "background"));
  t.fit_opt = cmd->add_option("--fit", t.fit, "Fill the canvas (cut to its shape) or show the whole recording "
                                              "(default: contain for 16:9, fill for 1:1 and 9:16)")
                  ->type_name("fill|contain")
                  ->check(CLI::Validator(
                      [](std::string& v) -> std::string {
                        return v == "fill" || v == "contain" ? std::string()
                                                             : "invalid fit '" + v + "': expected fill or contain";
                      },
                      "", "fit"));
  cmd->add_option("--click-style", t.click_style, "What marks a click")
      ->type_name("ripple|ring|none")
      ->default_str(t.click_style)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "ripple" || v == "ring" || v == "none"
                       ? std::string()
                       : "invalid click style '" + v + "': expected ripple, ring or none";
          },
          "", "click-style"));
}

studio::RenderLook look_from(const LookTexts& t) {
  studio::RenderLook look;
  look.zoom = static_cast<float>(*number_between(t.zoom, 1.0, studio::kRenderMaxZoom));
  look.hold_ms = static_cast<std::uint64_t>(*number_between(t.hold, 0.0, studio::kRenderMaxHoldSeconds) * 1000.0 + 0.5);
  look.padding = t.padding;
  look.corner_radius = t.radius;
  look.shadow = t.shadow == "soft";
  if (t.background_opt->count() > 0) look.background = studio::background_from_text(t.background).value();
  look.click_style = t.click_style == "ripple" ? studio::RenderClickStyle::Ripple
                     : t.click_style == "ring" ? studio::RenderClickStyle::Ring
                                               : studio::RenderClickStyle::None;
  if (t.fit_opt->count() > 0) look.fit = t.fit == "fill" ? studio::RenderFit::Fill : studio::RenderFit::Contain;
  return look;
}

struct Grammar {
  Grammar() = default;
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  std::string port_text = std::to_string(ui::kDefaultHudPort);
  DemoCommand demo;
  CaptureCommand capture;
  UpdateCommand update;
  RenderCommand render;
  std::string render_output, render_clicks_file, render_aspect = "16:9";
  std::vector<std::string> render_clicks;
  std::uint32_t render_fps = 0;
  TimelineTexts render_timeline, record_timeline;
  std::uint32_t render_quality = 0;
  std::uint32_t record_output_fps = 0;
  RecordCommand record;
  LookTexts render_look, record_look;
  CursorTexts render_cursor, record_cursor;
  std::string record_aspect = "16:9", record_region, record_display, record_keep_raw;
  std::string render_audio_file;
  double record_seconds = 0;
  std::string help_topic;
  std::string completions_shell;

  // What the completions and the manual page say of the options and sub-commands.
  std::map<const CLI::Option*, ValueHint> hints;
  std::map<const CLI::App*, std::string> command_manual;

  CLI::App* ui_cmd = nullptr;
  CLI::App* demo_cmd = nullptr;
  CLI::App* capture_cmd = nullptr;
  CLI::App* mcp_cmd = nullptr;
  CLI::App* presets_cmd = nullptr;
  CLI::App* status_cmd = nullptr;
  CLI::App* update_cmd = nullptr;
  CLI::App* render_cmd = nullptr;
  CLI::Option* render_output_opt = nullptr;
  CLI::Option* render_clicks_file_opt = nullptr;
  CLI::Option* render_fps_opt = nullptr;
  CLI::Option* render_quality_opt = nullptr;
  CLI::Option* render_keys_opt = nullptr;
  std::string render_keys_file;
  CLI::Option* render_audio_file_opt = nullptr;
  CLI::App* record_cmd = nullptr;
  CLI::Option* record_seconds_opt = nullptr;
  CLI::Option* record_display_opt = nullptr;
  CLI::Option* record_region_opt = nullptr;
  CLI::Option* record_keep_raw_opt = nullptr;
  CLI::Option* record_output_fps_opt = nullptr;
  CLI::App* help_cmd = nullptr;
  CLI::App* completions_cmd = nullptr;
};

ValueHint theme_hint() {
  ValueHint hint = ValueHint::of(
      ValueHint::Kind::Words, "Canvas theme, matched case-insensitively; an unknown name gives EmeraldGold.");
  for (const auto& t : theme::kThemes) hint.words.emplace_back(t.name);
  return hint;
}

ValueHint aspect_hint() {
  ValueHint hint = ValueHint::of(ValueHint::Kind::Words,
                                 "Canvas shape: 16:9 is 1280x720, 1:1 is 720x720, 9:16 is 720x1280.");
  for (const auto& a : theme::kAspectRatios) hint.words.emplace_back(a.short_value);
  return hint;
}

template <std::size_t N>
ValueHint files_hint(const std::array<std::string_view, N>& extensions, std::string manual) {
  ValueHint hint = ValueHint::of(ValueHint::Kind::Files, std::move(manual));
  for (const auto e : extensions) hint.extensions.emplace_back(e);
  return hint;
}

// The kinds of file a render writes, or a folder of numbered PNG frames: the output table's rows.
ValueHint render_output_hint() {
  ValueHint hint = ValueHint::of(ValueHint::Kind::Files, media::output_path_help());
  hint.extensions = media::output_file_extensions();
  hint.or_directory = true;
  return hint;
}

// A validator from a parse function answering base::Outcome.
template <typename Parse>
CLI::Validator outcome_check(Parse parse, const char* name) {
  return CLI::Validator(
      [parse](std::string& v) -> std::string {
        auto parsed = parse(v);
        return parsed.has_value() ? std::string() : parsed.error();
      },
      "", name);
}

source::TimelineEdits timeline_edits(const TimelineTexts& t) {
  source::TimelineEdits edits;
  if (t.trim_opt->count() > 0) edits.trim = source::parse_range_text(t.trim).value();
  for (const auto& text : t.cuts) edits.cuts.push_back(source::parse_range_text(text).value());
  for (const auto& text : t.speeds) edits.speeds.push_back(source::parse_speed_text(text).value());
  if (t.idle_limit_opt->count() > 0) edits.idle_limit_ms = source::parse_seconds_ms(t.idle_limit);
  edits.click_offset_ms = t.click_offset;
  return edits;
}

// --trim, --cut, --speed, --idle-limit and --click-offset on `cmd`. Ranges that are empty or
// overlap are refused as a usage error once the command's options are all read.
void declare_timeline_options(CLI::App* cmd, TimelineTexts& t, std::map<const CLI::Option*, ValueHint>& hints) {
  t.trim_opt = cmd->add_option("--trim", t.trim,
                               "Keep only this part of the recording (seconds, m:ss.s, or -N from the end)")
                   ->type_name("START..END")
                   ->check(outcome_check([](const std::string& v) { return source::parse_range_text(v); }, "range"));
  hints[t.trim_opt].manual =
      "Either side may be empty: --trim 2.5.. drops the first 2.5 seconds, --trim ..-3 the last three. All "
      "ranges are in the input recording's own time, whatever the other edits do.";
  CLI::Option* cut = cmd->add_option("--cut", t.cuts, "Leave out this part of the recording")
                         ->type_name("A..B")
                         ->check(outcome_check([](const std::string& v) { return source::parse_range_text(v); }, "range"));
  hints[cut].manual =
      "May be given more than once. Cut and speed ranges must not overlap. A click inside a cut or a trimmed "
      "part is dropped; a range that starts past the end of the recording is an error once it is opened.";
  CLI::Option* speed =
      cmd->add_option("--speed", t.speeds, "Play this part FACTOR times as fast (0.25 to 16), without sound")
          ->type_name("A..B=FACTOR")
          ->check(outcome_check([](const std::string& v) { return source::parse_speed_text(v); }, "speed"));
  hints[speed].manual =
      "May be given more than once; clicks inside keep their place in the sped-up picture. The sound of such a "
      "part is left out: it plays silent.";
  t.idle_limit_opt =
      cmd->add_option("--idle-limit", t.idle_limit, "Shorten every still stretch to at most this long")
          ->type_name("SECONDS")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                return source::parse_seconds_ms(v) ? std::string()
                                                    : "invalid idle limit '" + v + "': expected seconds above 0";
              },
              "", "seconds"));
  hints[t.idle_limit_opt].manual =
      "A still stretch is one in which the decoded frames are identical and no click happens; its time is counted "
      "in the output, after the speed ranges. Finding them reads the input once more, so the input must be a "
      "file, not a pipe.";
  CLI::Option* offset =
      cmd->add_option("--click-offset", t.click_offset, "Shift the clicks by this many milliseconds (may be negative)")
          ->type_name("MS");
  hints[offset].manual =
      "For a clicks file logged early or late against the recording: added to every click's time before the "
      "edits; a click moved before the start is dropped.";
  cmd->callback([&t] {
    if (auto problem = source::check_edits_text(timeline_edits(t))) throw CLI::ValidationError(*problem);
  });
}

// Declares the program's flags and sub-commands on `app`, with their values going to `g`.
void declare(CLI::App& app, Grammar& g) {
  // Both are inherited by the sub-commands added below. Left-over arguments are collected
  // rather than refused by CLI11, so that a help or version request with extra arguments
  // is refused as well, and the list reads in the order given.
  app.formatter(std::make_shared<HelpFormatter>());
  app.allow_extras();
  app.set_version_flag("-V,--version", std::string("velmora ") + kVersion);
  app.require_subcommand(0, 1);

  g.ui_cmd = app.add_subcommand("ui", "Launch the zero-electron Web HUD dashboard");
  g.ui_cmd->add_option("-p,--port", g.port_text)
      ->type_name("PORT")
      ->default_str(g.port_text)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return parse_port(v) ? std::string() : "invalid port '" + v + "': expected an integer from 0 to 65535";
          },
          "", "port"));
  g.hints[g.ui_cmd->get_option("--port")].manual =
      "Port of the HUD on 127.0.0.1; 0 picks a free one, printed at start.";
  g.command_manual[g.ui_cmd] =
      "Serves the dashboard page and its JSON API on the loopback interface only, until the process is "
      "ended.";

  g.demo_cmd = app.add_subcommand(
      "demo", "Generate an instant studio-grade demo GIF with cubic-bezier auto-zoom");
  g.demo_cmd->add_option("-t,--theme", g.demo.theme)->type_name("THEME")->default_str(g.demo.theme);
  g.demo_cmd->add_option("-o,--output", g.demo.output)->type_name("OUTPUT")->default_str(g.demo.output);
  g.hints[g.demo_cmd->get_option("--theme")] = theme_hint();
  g.hints[g.demo_cmd->get_option("--output")] =
      files_hint(std::array<std::string_view, 1>{"gif"}, "The GIF to write.");
  g.command_manual[g.demo_cmd] =
      "Records a scripted session on a synthetic desktop (two clicks 50 ms apart) and renders it with the "
      "auto-zoom camera.";

  g.capture_cmd = app.add_subcommand(
      "capture", "Capture an instant 4K desktop snapshot with studio gradient framing");
  g.capture_cmd->add_option("-t,--theme", g.capture.theme)->type_name("THEME")->default_str(g.capture.theme);
  g.capture_cmd->add_option("-o,--output", g.capture.output)
      ->type_name("OUTPUT")
      ->default_str(g.capture.output);
  g.hints[g.capture_cmd->get_option("--theme")] = theme_hint();
  g.hints[g.capture_cmd->get_option("--output")] = files_hint(
      encode::kImageExtensions, "The still to write; its extension chooses PNG, JPEG, GIF or BMP.");

  g.mcp_cmd = app.add_subcommand("mcp", "Start the AI Model Context Protocol (MCP) server over stdio");
  g.presets_cmd = app.add_subcommand("presets", "List all studio canvas gradient themes and presets");
  g.status_cmd = app.add_subcommand("status", "Display the studio engine status report");
  g.command_manual[g.mcp_cmd] =
      "JSON-RPC 2.0, one message per line, with the tools start_recording, simulate_click, "
      "stop_recording_and_render, capture_snapshot, list_presets and studio_status.";
  g.command_manual[g.status_cmd] = "Also printed when no sub-command is given.";

  g.update_cmd = app.add_subcommand(
      "update", "Download, verify and install a newer build described by an update offer");
  g.update_cmd->add_option("--offer", g.update.offer)->type_name("SOURCE")->required();
  g.hints[g.update_cmd->get_option("--offer")] = files_hint(
      std::array<std::string_view, 1>{"json"}, "The offer: a JSON file, or an https URL of one.");
  g.command_manual[g.update_cmd] =
      "Checks the offered version against the running one, downloads the build, verifies its SHA-256 and "
      "Ed25519 signature and swaps it in place of the running executable, keeping the old one as a .old "
      "copy.";

  g.render_cmd = app.add_subcommand(
      "render", "Frame your own screen recording with studio gradient framing and auto-zoom on clicks");
  g.render_cmd
      ->add_option(
          "INPUT", g.render.input,
          "Video file, folder of .png frames (in natural order: f2 before f10), or a .png/.jpg picture")
      ->type_name("")
      ->required();
  g.render_output_opt = g.render_cmd
                            ->add_option("-o,--output", g.render_output,
                                         ".gif, .mp4, .webm or a folder/; .png/.jpg for a picture")
                            ->type_name("OUTPUT");
  g.render_cmd->add_option("-t,--theme", g.render.theme)->type_name("THEME")->default_str(g.render.theme);
  g.render_clicks_file_opt =
      g.render_cmd->add_option("--clicks", g.render_clicks_file, "JSON array of {\"t_ms\", \"x\", \"y\"}")
          ->type_name("FILE");
  g.render_cmd->add_option("--click", g.render_clicks, "One click: milliseconds and input pixel position")
      ->type_name("MS,X,Y")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return studio::parse_click_text(v) ? std::string()
                                               : "invalid click '" + v + "': expected MS,X,Y (e.g. 1200,640,360)";
          },
          "", "click"));
  g.render_cmd->add_option("--aspect", g.render_aspect)
      ->type_name("16:9|1:1|9:16")
      ->default_str(g.render_aspect)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return studio::aspect_from_text(v) ? std::string()
                                               : "invalid aspect '" + v + "': expected 16:9, 1:1 or 9:16";
          },
          "", "aspect"));
  g.render_fps_opt =
      g.render_cmd->add_option("--fps", g.render_fps, "Output frames per second (15 for GIF/PNG, 30 for video)")
          ->type_name("N")
          ->check(CLI::Range(1u, studio::kRenderMaxFps));
  g.render_quality_opt =
      g.render_cmd
          ->add_option("--quality", g.render_quality,
                       "GIF quality: higher is closer to the recording and larger (default " +
                           std::to_string(encode::kGifDefaultQuality) + ")")
          ->type_name("1..100")
          ->check(CLI::Range(encode::kGifMinQuality, encode::kGifMaxQuality));
  CLI::Option* allow_truncated = g.render_cmd->add_flag(
      "--allow-truncated", g.render.allow_truncated, "Render the frames of a video that ends before its stated length");
  g.hints[allow_truncated].manual =
      "A file cut short, or a complete one whose container states a wrong length or frame count. Without it "
      "such a file is refused, so that a damaged recording never comes out as a shorter video unnoticed.";
  g.render_audio_file_opt =
      g.render_cmd->add_option("--audio-file", g.render_audio_file, "Take the sound from this file, not the input")
          ->type_name("FILE");
  g.hints[g.render_audio_file_opt] = ValueHint::of(
      ValueHint::Kind::Files,
      "Its first audio track, its start at the input's first frame: the capture.wav that record --audio "
      "--keep-raw keeps beside capture.mkv, say. It is edited with the input's timeline.");
  declare_timeline_options(g.render_cmd, g.render_timeline, g.hints);
#ifdef VELMORA_HAVE_KEYS
  g.render_keys_opt =
      g.render_cmd
          ->add_option("--keys", g.render_keys_file, "Show the key presses of this JSON file as a caption")
          ->type_name("FILE");
  g.hints[g.render_keys_opt] = files_hint(std::array<std::string_view, 1>{"json"}, "");
  g.hints[g.render_keys_opt].manual =
      "The keys.json that record --keys --keep-raw keeps: a JSON array of {\"t_ms\", \"key\", \"mods\", "
      "\"text\"}. The presses are retimed with the timeline edits.";
#endif
  declare_look(g.render_cmd, g.render_look);
  declare_cursor_options(g.render_cmd, g.render_cursor, g.hints, true);
  g.hints[g.render_cmd->get_option("INPUT")] = ValueHint::of(ValueHint::Kind::Files);
  g.hints[g.render_cmd->get_option("INPUT")].or_directory = true;
  g.hints[g.render_output_opt] = render_output_hint();
  g.hints[g.render_output_opt].manual +=
      " Default: the input's name with _studio.gif, in the working folder.";
  g.hints[g.render_cmd->get_option("--theme")] = theme_hint();
  g.hints[g.render_clicks_file_opt] = files_hint(std::array<std::string_view, 1>{"json"}, "");
  g.hints[g.render_cmd->get_option("--click")].manual = "May be given more than once.";
  g.hints[g.render_cmd->get_option("--aspect")] = aspect_hint();
  g.command_manual[g.render_cmd] =
      "INPUT is a video file FFmpeg can read or a folder of .png frames played in name order. The clicks "
      "drive the auto-zoom; without clicks the recording is framed without zoom. An MP4 or WebM output "
      "keeps the input's first audio track (AAC in MP4, Opus in WebM), trimmed and cut with the pictures; "
      "parts played at another --speed are silent, and GIF and PNG outputs have no sound. The output is "
      "written aside and renamed into place only when complete.";

  g.record_cmd = app.add_subcommand(
      "record", "Record the X11 screen with your real clicks and render it like `render` does");
  g.record_cmd->add_option("-o,--output", g.record.output, ".gif, .mp4, .webm or a folder/")
      ->type_name("OUTPUT")
      ->default_str(g.record.output);
  g.record_cmd->add_option("-t,--theme", g.record.theme)->type_name("THEME")->default_str(g.record.theme);
  g.record_seconds_opt =
      g.record_cmd->add_option("--seconds", g.record_seconds, "Stop after this long (default: at Ctrl-C)")
          ->type_name("N")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                double d = 0;
                const bool number = CLI::detail::lexical_cast(v, d);
                return number && d > 0 && d <= 86400 ? std::string()
                                                     : "invalid seconds '" + v +
                                                           "': expected a number above 0, at most 86400";
              },
              "", "seconds"));
  g.record_display_opt =
      g.record_cmd->add_option("--display", g.record_display, "X display (default: $DISPLAY)")
          ->type_name("NAME");
  g.record_region_opt =
      g.record_cmd->add_option("--region", g.record_region, "Part of the screen (default: all of it)")
          ->type_name("WxH+X+Y")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                auto region = source::parse_region(v);
                return region.has_value() ? std::string() : region.error();
              },
              "", "region"));
  g.record_cmd
      ->add_option("--fps", g.record.fps,
                   "Capture frames per second; the output has the same rate unless --output-fps says otherwise")
      ->type_name("N")
      ->default_str("30")
      ->check(CLI::Range(source::LiveFrameSource::kMinFps, source::LiveFrameSource::kMaxFps));
  g.record_output_fps_opt =
      g.record_cmd->add_option("--output-fps", g.record_output_fps, "Output frames per second (default: as --fps)")
          ->type_name("N")
          ->check(CLI::Range(1u, studio::kRenderMaxFps));
  g.record_cmd->add_option("--aspect", g.record_aspect)
      ->type_name("16:9|1:1|9:16")
      ->default_str(g.record_aspect)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return studio::aspect_from_text(v) ? std::string()
                                               : "invalid aspect '" + v + "': expected 16:9, 1:1 or 9:16";
          },
          "", "aspect"));
  g.record_keep_raw_opt = g.record_cmd
                              ->add_option("--keep-raw", g.record_keep_raw,
                                           "Also keep DIR/capture.mkv, DIR/clicks.json and the pointer's track "
                                           "DIR/cursor.json with its shapes DIR/cursor-N.png")
                              ->type_name("DIR");
  CLI::Option* record_audio = g.record_cmd->add_flag(
      "--audio", g.record.audio, "Record the sound of the default PulseAudio or PipeWire source too");
  g.hints[record_audio].manual =
      "An MP4 or WebM output gets it as its sound track (parts played at another --speed are silent), "
      "a GIF or PNG frames none; --keep-raw keeps it as DIR/capture.wav. Without a sound server a warning "
      "says so and the recording goes on without sound. Linux only.";
  declare_timeline_options(g.record_cmd, g.record_timeline, g.hints);
#ifdef VELMORA_HAVE_KEYS
  CLI::Option* record_keys = g.record_cmd->add_flag(
      "--keys", g.record.keys,
      "Record the keys pressed and show them as a caption: everything typed, passwords too, is recorded");
  g.hints[record_keys].manual =
      "Off by default. Every key pressed anywhere on the display while recording goes into the video's "
      "caption (and into DIR/keys.json with --keep-raw), passwords included.";
#endif
  declare_look(g.record_cmd, g.record_look);
  declare_cursor_options(g.record_cmd, g.record_cursor, g.hints, false);
  g.hints[g.record_cmd->get_option("--output")] = render_output_hint();
  g.hints[g.record_cmd->get_option("--theme")] = theme_hint();
  g.hints[g.record_cmd->get_option("--aspect")] = aspect_hint();
  g.hints[g.record_keep_raw_opt].kind = ValueHint::Kind::Directories;
  g.hints[g.record_keep_raw_opt].manual =
      "DIR/cursor.json and its pictures are the pointer's track in the format render --cursor-track reads.";
  g.command_manual[g.record_cmd] =
      "Captures the X11 screen (or a region of it) with the pointer and the presses of the mouse buttons "
      "until --seconds are over or Ctrl-C. The pointer is recorded as a track of its own (its positions and "
      "shapes) and drawn over the framed frames as --cursor says; a display without XFixes has it painted "
      "into the frames. When no timeline edit (--trim, --cut, --speed, --idle-limit, "
      "--click-offset) is asked for, the capture is rendered while it is grabbed (the pointer drawn from "
      "its track and the --keys caption from the presses as they come, the --audio sound read from its file as it "
      "is recorded), so that at the end only the last moments remain to encode; the lossless capture is then written only with --keep-raw, or from the moment the render "
      "falls behind (that part is rendered after the end), and a second Ctrl-C stops the final render, "
      "keeping what it rendered and the lossless capture of the rest. Otherwise the capture is rendered "
      "after it ends, and a second Ctrl-C abandons that render.";

  g.completions_cmd = app.add_subcommand("completions", "Print the completion script for a shell");
  g.completions_cmd->add_option("SHELL", g.completions_shell, "bash, zsh or fish")
      ->type_name("")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return shell_from_name(v) ? std::string()
                                      : "invalid shell '" + v + "': expected bash, zsh or fish";
          },
          "", "shell"));
  ValueHint shells = ValueHint::of(ValueHint::Kind::Words);
  for (const auto name : shell_names()) shells.words.emplace_back(name);
  g.hints[g.completions_cmd->get_option("SHELL")] = shells;
  g.command_manual[g.completions_cmd] =
      "For example: velmora completions bash > ~/.local/share/bash-completion/completions/velmora";

  g.help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  g.help_cmd->add_option("COMMAND", g.help_topic);
  g.hints[g.help_cmd->get_option("COMMAND")] =
      ValueHint::of(ValueHint::Kind::Commands, "The sub-command whose help to print.");
}

// Runs CLI11 over the prepared arguments. The exit code when the line was served (help,
// version) or refused; nothing when there is a command to build.
std::optional<int> parse_arguments(CLI::App& app, std::vector<std::string> args, std::ostream& out,
                                   std::ostream& err) {
  // Help and version are served only for an otherwise clean command line.
  const auto serve = [&](const CLI::Error& request) -> int {
    if (auto extras = app.remaining(true); !extras.empty()) return refuse_extras(app, extras, out, err);
    return app.exit(request, out, err);
  };
  try {
    app.parse(std::move(args));
  } catch (const CLI::CallForHelp& e) {
    return serve(e);
  } catch (const CLI::CallForAllHelp& e) {
    return serve(e);
  } catch (const CLI::CallForVersion& e) {
    return serve(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return 2;
  }
  if (auto extras = app.remaining(true); !extras.empty()) return refuse_extras(app, extras, out, err);
  return std::nullopt;
}

// `velmora help [COMMAND]`: the program's help, a sub-command's, or a usage error.
int answer_help(const CLI::App& app, const std::string& topic, std::ostream& out, std::ostream& err) {
  if (topic.empty()) {
    // app.help() would delegate to the selected sub-command, i.e. to `help` itself.
    out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return 0;
  }
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == topic) {
      out << sub->help("velmora");
      return 0;
    }
  }
  err << "error: unrecognized subcommand '" << topic << "'\n"
      << "Run with --help for more information.\n";
  return 2;
}

// The command the parsed line asks for; none when no sub-command was given.
Cli build_cli(const Grammar& g) {
  Cli cli;
  if (g.ui_cmd->parsed()) {
    cli.command = UiCommand{*parse_port(g.port_text)};
  } else if (g.demo_cmd->parsed()) {
    cli.command = g.demo;
  } else if (g.capture_cmd->parsed()) {
    cli.command = g.capture;
  } else if (g.mcp_cmd->parsed()) {
    cli.command = McpCommand{};
  } else if (g.presets_cmd->parsed()) {
    cli.command = PresetsCommand{};
  } else if (g.status_cmd->parsed()) {
    cli.command = StatusCommand{};
  } else if (g.update_cmd->parsed()) {
    cli.command = g.update;
  } else if (g.render_cmd->parsed()) {
    RenderCommand render = g.render;
    if (g.render_output_opt->count() > 0) render.output = g.render_output;
    if (g.render_clicks_file_opt->count() > 0) render.clicks_file = g.render_clicks_file;
    for (const auto& text : g.render_clicks) render.clicks.push_back(*studio::parse_click_text(text));
    render.aspect = *studio::aspect_from_text(g.render_aspect);
    if (g.render_fps_opt->count() > 0) render.fps = g.render_fps;
    render.edits = timeline_edits(g.render_timeline);
    render.look = look_from(g.render_look);
    render.look.cursor = cursor_look_from(g.render_cursor);
    if (g.render_cursor.track_opt->count() > 0) render.cursor_track_file = g.render_cursor.track;
    if (g.render_quality_opt->count() > 0) render.quality = g.render_quality;
    if (g.render_keys_opt && g.render_keys_opt->count() > 0) render.keys_file = g.render_keys_file;
    if (g.render_audio_file_opt->count() > 0) render.audio_file = g.render_audio_file;
    cli.command = std::move(render);
  } else if (g.record_cmd->parsed()) {
    RecordCommand record = g.record;
    if (g.record_seconds_opt->count() > 0) record.seconds = g.record_seconds;
    if (g.record_display_opt->count() > 0) record.display = g.record_display;
    if (g.record_region_opt->count() > 0) record.region = source::parse_region(g.record_region).value();
    if (g.record_keep_raw_opt->count() > 0) record.keep_raw = g.record_keep_raw;
    if (g.record_output_fps_opt->count() > 0) record.output_fps = g.record_output_fps;
    record.aspect = *studio::aspect_from_text(g.record_aspect);
    record.edits = timeline_edits(g.record_timeline);
    record.look = look_from(g.record_look);
    record.look.cursor = cursor_look_from(g.record_cursor);
    cli.command = std::move(record);
  }
  return cli;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{kDescription, "velmora"};
  Grammar grammar;
  declare(app, grammar);

  std::vector<std::string> args;
  if (auto separator = prepare_arguments(argc, argv, args))
    return {std::nullopt, refuse_extras(app, {*separator}, out, err)};
  if (auto served = parse_arguments(app, std::move(args), out, err)) return {std::nullopt, *served};
  if (grammar.help_cmd->parsed()) return {std::nullopt, answer_help(app, grammar.help_topic, out, err)};
  if (grammar.completions_cmd->parsed()) {
    const ParserView view{app, grammar.hints, grammar.command_manual};
    out << completion_script(view, *shell_from_name(grammar.completions_shell));
    return {std::nullopt, 0};
  }
  return {build_cli(grammar), 0};
}

void describe_parser(const std::function<void(const ParserView&)>& visit) {
  CLI::App app{kDescription, "velmora"};
  Grammar grammar;
  declare(app, grammar);
  visit(ParserView{app, grammar.hints, grammar.command_manual});
}

}  // namespace velmora::cli
