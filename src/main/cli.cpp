#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>
#include <vector>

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

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{kDescription, "velmora"};
  // Both are inherited by the sub-commands added below. Left-over arguments are collected
  // rather than refused by CLI11, so that a help or version request with extra arguments
  // is refused as well, and the list reads in the order given.
  app.formatter(std::make_shared<HelpFormatter>());
  app.allow_extras();
  app.set_version_flag("-V,--version", "velmora 1.0.0");
  app.require_subcommand(0, 1);

  UiCommand ui;
  std::string port_text = "7070";
  auto* ui_cmd = app.add_subcommand("ui", "Launch the zero-electron Web HUD dashboard");
  ui_cmd->add_option("-p,--port", port_text)
      ->type_name("PORT")
      ->default_str("7070")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return parse_port(v) ? std::string() : "invalid port '" + v + "': expected an integer from 0 to 65535";
          },
          "", "port"));

  DemoCommand demo;
  auto* demo_cmd = app.add_subcommand(
      "demo", "Generate an instant studio-grade demo GIF with cubic-bezier auto-zoom");
  demo_cmd->add_option("-t,--theme", demo.theme)->type_name("THEME")->default_str(demo.theme);
  demo_cmd->add_option("-o,--output", demo.output)->type_name("OUTPUT")->default_str(demo.output);

  CaptureCommand capture;
  auto* capture_cmd = app.add_subcommand(
      "capture", "Capture an instant 4K desktop snapshot with studio gradient framing");
  capture_cmd->add_option("-t,--theme", capture.theme)->type_name("THEME")->default_str(capture.theme);
  capture_cmd->add_option("-o,--output", capture.output)
      ->type_name("OUTPUT")
      ->default_str(capture.output);

  auto* mcp_cmd =
      app.add_subcommand("mcp", "Start the AI Model Context Protocol (MCP) server over stdio");
  auto* presets_cmd =
      app.add_subcommand("presets", "List all studio canvas gradient themes and presets");
  auto* status_cmd = app.add_subcommand("status", "Display the studio engine status report");

  UpdateCommand update;
  auto* update_cmd = app.add_subcommand(
      "update", "Download, verify and install a newer build described by an update offer");
  update_cmd->add_option("--offer", update.offer)->type_name("SOURCE")->required();

  RenderCommand render;
  std::string output_text, clicks_file_text, aspect_text = "16:9";
  std::vector<std::string> click_texts;
  std::uint32_t fps_value = 0;
  auto* render_cmd = app.add_subcommand(
      "render", "Frame your own screen recording with studio gradient framing and auto-zoom on clicks");
  render_cmd->add_option("INPUT", render.input, "Video file or folder of .png frames")->type_name("")->required();
  auto* render_output = render_cmd->add_option("-o,--output", output_text, ".gif, .mp4, .webm or a folder/")
                            ->type_name("OUTPUT");
  render_cmd->add_option("-t,--theme", render.theme)->type_name("THEME")->default_str(render.theme);
  auto* render_clicks_file =
      render_cmd->add_option("--clicks", clicks_file_text, "JSON array of {\"t_ms\", \"x\", \"y\"}")
          ->type_name("FILE");
  render_cmd->add_option("--click", click_texts, "One click: milliseconds and input pixel position")
      ->type_name("MS,X,Y")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return studio::parse_click_text(v) ? std::string()
                                               : "invalid click '" + v + "': expected MS,X,Y (e.g. 1200,640,360)";
          },
          "", "click"));
  render_cmd->add_option("--aspect", aspect_text)
      ->type_name("16:9|1:1|9:16")
      ->default_str(aspect_text)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return studio::aspect_from_text(v) ? std::string()
                                               : "invalid aspect '" + v + "': expected 16:9, 1:1 or 9:16";
          },
          "", "aspect"));
  auto* render_fps = render_cmd->add_option("--fps", fps_value, "Output frames per second (15 for GIF/PNG, 30 for video)")
                         ->type_name("N")
                         ->check(CLI::Range(1u, studio::kRenderMaxFps));

  std::string help_topic;
  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given subcommand");
  help_cmd->add_option("COMMAND", help_topic);

  std::vector<std::string> args;
  if (auto separator = prepare_arguments(argc, argv, args))
    return {std::nullopt, refuse_extras(app, {*separator}, out, err)};
  // Help and version are served only for an otherwise clean command line.
  const auto serve = [&](const CLI::Error& request) -> ParseOutcome {
    if (auto extras = app.remaining(true); !extras.empty())
      return {std::nullopt, refuse_extras(app, extras, out, err)};
    return {std::nullopt, app.exit(request, out, err)};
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
    return {std::nullopt, 2};
  }
  if (auto extras = app.remaining(true); !extras.empty())
    return {std::nullopt, refuse_extras(app, extras, out, err)};

  if (help_cmd->parsed()) {
    if (help_topic.empty()) {
      // app.help() would delegate to the selected sub-command, i.e. to `help` itself.
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    for (auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic) {
        out << sub->help("velmora");
        return {std::nullopt, 0};
      }
    }
    err << "error: unrecognized subcommand '" << help_topic << "'\n"
        << "Run with --help for more information.\n";
    return {std::nullopt, 2};
  }

  Cli cli;
  if (ui_cmd->parsed()) {
    ui.port = *parse_port(port_text);
    cli.command = ui;
  } else if (demo_cmd->parsed()) {
    cli.command = demo;
  } else if (capture_cmd->parsed()) {
    cli.command = capture;
  } else if (mcp_cmd->parsed()) {
    cli.command = McpCommand{};
  } else if (presets_cmd->parsed()) {
    cli.command = PresetsCommand{};
  } else if (status_cmd->parsed()) {
    cli.command = StatusCommand{};
  } else if (update_cmd->parsed()) {
    cli.command = update;
  } else if (render_cmd->parsed()) {
    if (render_output->count() > 0) render.output = output_text;
    if (render_clicks_file->count() > 0) render.clicks_file = clicks_file_text;
    for (const auto& text : click_texts) render.clicks.push_back(*studio::parse_click_text(text));
    render.aspect = *studio::aspect_from_text(aspect_text);
    if (render_fps->count() > 0) render.fps = fps_value;
    cli.command = render;
  }
  return {cli, 0};
}

}  // namespace velmora::cli
