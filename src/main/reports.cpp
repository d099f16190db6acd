#include "main/reports.hpp"

#include <string>

#include "console/line_writer.hpp"
#include "main/styled_text.hpp"
#include "studio/theme.hpp"
#include "ui/hud_defaults.hpp"

namespace velmora::console {
namespace {
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}
}  // namespace

std::string presets_report() {
  std::string out = StyledText{"VELMORA - CANVASES & PRESETS", Colour::Cyan, true}.render() + "\n";
  int index = 1;
  for (const auto& t : studio::kThemes) {
    out += "  " + std::to_string(index++) + ". " + pad_right(t.name, 15) + " : ";
    out += std::string(t.start_hex) + " -> " + std::string(t.end_hex) + " (";
    out += std::string(t.console_description) + ")\n";
  }
  return out;
}

std::string status_report() {
  struct Row {
    const char* label;
    std::string value;
  };
  static const Row rows[] = {
      {"Engine", "DirectX 60FPS Zero-Copy Frame Buffer"},
      {"Auto-Zoom", "Cubic-Bezier Easing & Dynamic Focus"},
      {"Compositor", "Anti-Aliased Studio Canvas with Drop Shadows"},
      {"Encoder", "Zero-FFmpeg Native GIF & PNG Exporter"},
      {"Web HUD", "http://127.0.0.1:" + std::to_string(ui::kStatusHudPort)},
  };
  std::string out = "\n";
  out += StyledText{"VELMORA \u2014 STATUS REPORT", Colour::Cyan, true}.render() + "\n";
  for (const auto& r : rows) out += "  " + pad_right(r.label, 15) + ": " + r.value + "\n";
  out += "\n";
  out += "Run " + StyledText{"velmora ui", Colour::Yellow, true}.render() +
         " to launch the visual studio dashboard.\n";
  out += "Run " + StyledText{"velmora mcp", Colour::Magenta, true}.render() +
         " to connect Claude Desktop / Cursor IDE.\n";
  return out;
}

void print_presets_report() { write_text(Stream::Out, presets_report()); }
void print_status_report() { write_text(Stream::Out, status_report()); }

}  // namespace velmora::console
