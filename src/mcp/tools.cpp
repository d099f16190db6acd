#include "mcp/tools.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "json/members.hpp"
#include "json/writer.hpp"

namespace velmora::mcp {
namespace {

using studio::CanvasTheme;
using studio::ThemeRule;
using Answer = studio::Outcome<std::string>;

// The MCP server's defaults. Our standard output carries the protocol: a file written there
// would corrupt the stream.
const studio::FrontEndRules kMcp{
    .render_theme = {ThemeRule::Match::Exact, CanvasTheme::CyberNeon},
    .snapshot_theme = {ThemeRule::Match::Exact, CanvasTheme::EmeraldGold},
    .gif_path = "studio_demo.gif",
    .snapshot_path = "studio_snapshot.png",
    .halo = [](std::size_t i) { return static_cast<float>(10 + 3 * (i % 10)); },
    .paths = {.confine_renders = false, .output = {.beneath = std::nullopt, .refuse_standard_output = true}},
};

constexpr const char* kThemeHelp =
    "Gradient theme: EmeraldGold, CyberNeon, TokyoDark, SunsetRose, ObsidianMinimal";

Value property(const char* type, const char* description) {
  return Value{{"type", type}, {"description", description}};
}

Value schema(Value properties = Value::object(), std::optional<Value> required = std::nullopt) {
  Value s{{"type", "object"}, {"properties", std::move(properties)}};
  if (required) s["required"] = *required;
  return s;
}

asio::awaitable<Answer> start_recording(studio::Session& session, const Value&) {
  co_await session.start();
  co_return Answer::success("Recording started. Cursor tracking and frame buffer active.");
}

asio::awaitable<Answer> simulate_click(studio::Session& session, const Value& args) {
  const auto at = co_await session.click(json::number_member(args, "x"), json::number_member(args, "y"));
  co_return Answer::success("Click registered at (" + format_one_decimal(at.x) + ", " + format_one_decimal(at.y) +
                            ") for dynamic auto-zoom focus");
}

// The answer text made from a render's or capture's value, or its failure text. Without a
// queue limit the session never answers busy.
template <typename T, typename Text>
Answer answer_of(const studio::Admitted<T>& done, Text text) {
  const studio::Outcome<T>& outcome = done.outcome();
  return outcome.ok() ? Answer::success(text(outcome.value())) : Answer::failure(outcome.error());
}

asio::awaitable<Answer> stop_recording_and_render(studio::Session& session, const Value& args) {
  const studio::RenderRequest request =
      kMcp.render_request(json::string_member(args, "theme"), json::string_member(args, "output_file"));
  co_return answer_of(co_await session.stop_and_render(request), [&](const studio::Rendered& r) {
    return "Studio demo rendered successfully! Saved: " + request.path + " (" + std::to_string(r.frames) +
           " frames, " + std::to_string(r.bytes) + " bytes, theme: " + std::string(studio::theme_name(request.theme)) +
           ")";
  });
}

asio::awaitable<Answer> capture_snapshot(studio::Session& session, const Value& args) {
  const studio::SnapshotRequest request =
      kMcp.snapshot_request(json::string_member(args, "theme"), json::string_member(args, "output_file"));
  co_return answer_of(co_await session.snapshot(request), [&](std::uint64_t bytes) {
    return "Studio snapshot captured with " + std::string(studio::theme_name(request.theme)) +
           " gradient! Saved: " + request.path + " (" + std::to_string(bytes) + " bytes)";
  });
}

asio::awaitable<Answer> list_presets(studio::Session&, const Value&) {
  static const std::string document = [] {
    const studio::Presets presets = studio::Session::presets();
    Value themes = Value::array();
    for (const auto& t : presets.themes)
      themes.push_back(Value{{"name", t.name},
                             {"colors", Value::array({t.start_hex, t.end_hex})},
                             {"description", t.mcp_description}});
    Value ratios = Value::array();
    for (const auto& r : presets.aspect_ratios) ratios.push_back(r.long_label);
    return json::to_indented(Value{{"themes", std::move(themes)},
                                   {"aspect_ratios", std::move(ratios)},
                                   {"default_corner_radius", presets.default_corner_radius},
                                   {"default_padding", presets.default_padding}});
  }();
  co_return Answer::success(document);
}

asio::awaitable<Answer> studio_status(studio::Session& session, const Value&) {
  const Value status{{"auto_zoom", "Cubic-Bezier Adaptive Kinematics"},
                     {"compositor", "Anti-Aliased Studio Canvas Engine"},
                     {"engine", "DirectX 60FPS Native Frame Buffer"},
                     {"is_recording", session.is_recording()}};
  co_return Answer::success(json::to_indented(status));
}

struct Tool {
  const char* name;
  const char* description;
  Value input_schema;
  asio::awaitable<Answer> (*handler)(studio::Session&, const Value& args);
};

// The catalogue in the order "tools/list" names it; calls are dispatched by the same rows.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table{
      {"start_recording", "Starts an automated high-speed screen recording session with cursor tracking",
       schema(), &start_recording},
      {"simulate_click",
       "Registers a click coordinate to trigger bezier camera auto-zoom during video composition",
       schema(Value{{"x", property("number", "X coordinate of the click")},
                    {"y", property("number", "Y coordinate of the click")}},
              Value::array({"x", "y"})),
       &simulate_click},
      {"stop_recording_and_render",
       "Stops recording and exports a studio-grade demo GIF with gradient canvas, rounded corners, drop shadow, "
       "and auto-zoom",
       schema(Value{{"theme", property("string", kThemeHelp)},
                    {"output_file", property("string", "Path to save output GIF (e.g. demo.gif)")}}),
       &stop_recording_and_render},
      {"capture_snapshot",
       "Takes an instant 4K desktop snapshot framed with studio gradient canvas and rounded corners",
       schema(Value{{"theme", property("string", kThemeHelp)},
                    {"output_file", property("string", "Path to save output PNG (e.g. screenshot.png)")}}),
       &capture_snapshot},
      {"list_presets", "Lists all available studio canvas themes, gradient colors, and aspect ratios", schema(),
       &list_presets},
      {"studio_status", "Reports whether a recording session is currently active in the studio", schema(),
       &studio_status},
  };
  return table;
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
    Value list = Value::array();
    for (const Tool& t : tools())
      list.push_back(Value{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    return Value{{"tools", std::move(list)}};
  }();
  return catalogue;
}

asio::awaitable<Answer> call_tool(studio::Session& session, std::optional<Value> params) {
  const Value p = params.value_or(Value::object());
  std::string name;
  Value args = Value::object();
  if (p.is_object()) {
    if (auto it = p.find("name"); it != p.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = p.find("arguments"); it != p.end()) args = *it;
  }
  for (const Tool& t : tools())
    if (name == t.name) co_return co_await t.handler(session, args);
  co_return Answer::failure("Unknown tool: " + name);
}

}  // namespace velmora::mcp
