#include "mcp/tools.hpp"

#include <cmath>
#include <cstdio>

#include "json/writer.hpp"
#include "platform/output_file.hpp"
#include "studio/export.hpp"
#include "studio/parallel_render.hpp"
#include "studio/theme.hpp"

namespace velmora::mcp {
namespace {

constexpr const char* kThemeHelp =
    "Gradient theme: EmeraldGold, CyberNeon, TokyoDark, SunsetRose, ObsidianMinimal";

Value property(const char* type, const char* description) {
  return Value{{"type", type}, {"description", description}};
}

Value tool(const char* name, const char* description, Value properties,
           std::optional<Value> required = std::nullopt) {
  Value schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = *required;
  return Value{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Value text_result(std::string text) {
  return Value{{"content", Value::array({Value{{"type", "text"}, {"text", std::move(text)}}})}};
}

ToolOutcome success(std::string text) { return ToolOutcome{text_result(std::move(text)), {}}; }
ToolOutcome failure(std::string text) { return ToolOutcome{std::nullopt, std::move(text)}; }

// The member as a string, if the arguments are an object that has it as one.
std::optional<std::string> string_arg(const Value& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

double number_arg(const Value& args, const char* name, double fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

Value presets_document() {
  Value themes = Value::array();
  for (const auto& t : studio::kThemes)
    themes.push_back(Value{{"name", t.name},
                           {"colors", Value::array({t.start_hex, t.end_hex})},
                           {"description", t.mcp_description}});
  Value ratios = Value::array();
  for (const auto& r : studio::kAspectRatios) ratios.push_back(r.long_label);
  return Value{{"themes", std::move(themes)},
               {"aspect_ratios", std::move(ratios)},
               {"default_corner_radius", studio::kDefaultCornerRadius},
               {"default_padding", studio::kDefaultPadding}};
}

// Our standard output carries the protocol: a file written there would corrupt the stream.
platform::OutputOptions outside_the_protocol_stream() {
  platform::OutputOptions o;
  o.refuse_standard_output = true;
  return o;
}

}  // namespace

std::string format_one_decimal(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

const Value& list_tools() {
  static const Value catalogue = [] {
    const Value empty = Value::object();
    Value tools = Value::array();
    tools.push_back(tool("start_recording",
                         "Starts an automated high-speed screen recording session with cursor tracking",
                         empty));
    tools.push_back(tool("simulate_click",
                         "Registers a click coordinate to trigger bezier camera auto-zoom during video composition",
                         Value{{"x", property("number", "X coordinate of the click")},
                               {"y", property("number", "Y coordinate of the click")}},
                         Value::array({"x", "y"})));
    tools.push_back(tool("stop_recording_and_render",
                         "Stops recording and exports a studio-grade demo GIF with gradient canvas, rounded corners, drop shadow, and auto-zoom",
                         Value{{"theme", property("string", kThemeHelp)},
                               {"output_file", property("string", "Path to save output GIF (e.g. demo.gif)")}}));
    tools.push_back(tool("capture_snapshot",
                         "Takes an instant 4K desktop snapshot framed with studio gradient canvas and rounded corners",
                         Value{{"theme", property("string", kThemeHelp)},
                               {"output_file", property("string", "Path to save output PNG (e.g. screenshot.png)")}}));
    tools.push_back(tool("list_presets",
                         "Lists all available studio canvas themes, gradient colors, and aspect ratios", empty));
    tools.push_back(tool("studio_status",
                         "Reports whether a recording session is currently active in the studio", empty));
    return Value{{"tools", std::move(tools)}};
  }();
  return catalogue;
}

asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<capture::RecorderState> recorder,
                                       std::optional<Value> params) {
  const Value p = params.value_or(Value::object());
  std::string name;
  Value args = Value::object();
  if (p.is_object()) {
    if (auto it = p.find("name"); it != p.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = p.find("arguments"); it != p.end()) args = *it;
  }

  if (name == "start_recording") {
    co_await recorder->start_recording();
    co_return success("Recording started. Cursor tracking and frame buffer active.");
  }
  if (name == "simulate_click") {
    const auto x = static_cast<float>(number_arg(args, "x", 640.0));
    const auto y = static_cast<float>(number_arg(args, "y", 360.0));
    co_await recorder->register_click(x, y);
    co_return success("Click registered at (" + format_one_decimal(x) + ", " + format_one_decimal(y) +
                      ") for dynamic auto-zoom focus");
  }
  if (name == "stop_recording_and_render") {
    const capture::RecordingResult recording = co_await recorder->stop_recording();
    const auto theme_text = string_arg(args, "theme");
    const studio::CanvasTheme theme = studio::theme_from_exact_name(
        theme_text ? std::optional<std::string_view>(*theme_text) : std::nullopt,
        studio::CanvasTheme::CyberNeon);
    const std::string path = string_arg(args, "output_file").value_or("studio_demo.gif");
    const auto written = co_await studio::render_recording_async(
        recording, theme, [](std::size_t i) { return static_cast<float>(10 + 3 * (i % 10)); }, path,
        outside_the_protocol_stream(), studio::RenderPool::shared());
    if (!written.ok()) co_return failure(written.error());
    co_return success("Studio demo rendered successfully! Saved: " + path + " (" +
                      std::to_string(recording.frame_count) + " frames, " +
                      std::to_string(written.value()) + " bytes, theme: " +
                      std::string(studio::theme_name(theme)) + ")");
  }
  if (name == "capture_snapshot") {
    const auto theme_text = string_arg(args, "theme");
    const studio::CanvasTheme theme = studio::theme_from_exact_name(
        theme_text ? std::optional<std::string_view>(*theme_text) : std::nullopt,
        studio::CanvasTheme::EmeraldGold);
    const std::string path = string_arg(args, "output_file").value_or("studio_snapshot.png");
    const auto written = studio::render_snapshot(theme, path, outside_the_protocol_stream());
    if (!written.ok()) co_return failure(written.error());
    co_return success("Studio snapshot captured with " + std::string(studio::theme_name(theme)) +
                      " gradient! Saved: " + path + " (" + std::to_string(written.value()) + " bytes)");
  }
  if (name == "list_presets") {
    static const std::string document = json::to_indented(presets_document());
    co_return success(document);
  }
  if (name == "studio_status") {
    const Value status{{"auto_zoom", "Cubic-Bezier Adaptive Kinematics"},
                       {"compositor", "Anti-Aliased Studio Canvas Engine"},
                       {"engine", "DirectX 60FPS Native Frame Buffer"},
                       {"is_recording", recorder->is_recording()}};
    co_return success(json::to_indented(status));
  }
  co_return failure("Unknown tool: " + name);
}

}  // namespace velmora::mcp
