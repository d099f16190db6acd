#include "console/redrawn_line.hpp"

#include <algorithm>
#include <vector>

#include "console/line_writer.hpp"
#include "platform/console.hpp"

namespace velmora::console {

std::string progress_text(const ProgressFigures& f, std::size_t columns) {
  const std::size_t room = columns > 0 ? columns - 1 : 0;
  std::vector<std::string> choices;
  if (f.total && *f.total > 0) {
    const std::uint64_t total = *f.total;
    const std::string count = std::to_string(f.done) + "/" + std::to_string(total);
    const std::string percent = std::to_string(f.done * 100 / total) + "%";
    const std::string left = f.seconds_left ? ", " + std::to_string(*f.seconds_left) + "s left" : "";
    const std::string figures = count + " frames " + percent;
    const auto bar = [&](std::uint64_t cells) {
      const std::uint64_t filled = std::min(f.done * cells / total, cells);
      std::string b;
      b.reserve(cells + 3);
      b.push_back('[');
      b.append(filled, '#');
      b.append(cells - filled, '-');
      b.append("] ");
      return b;
    };
    constexpr std::size_t kWidest = 24, kNarrowest = 10;
    const std::size_t without_bar = figures.size() + left.size();
    const std::size_t bar_frame = 3;  // "[", "] "
    if (room >= without_bar + bar_frame + kNarrowest)
      choices.push_back(bar(std::min(kWidest, room - without_bar - bar_frame)) + figures + left);
    choices.push_back(figures + left);
    choices.push_back(figures);
    choices.push_back(count + " " + percent);
    choices.push_back(percent);
  } else {
    choices.push_back("Rendering: " + std::to_string(f.done) + " frames");
    choices.push_back(std::to_string(f.done) + " frames");
  }
  for (const auto& c : choices)
    if (c.size() <= room) return c;
  return choices.back().substr(0, room);
}

std::size_t RedrawnLine::columns() { return platform::stderr_terminal_columns().value_or(kDefaultColumns); }

void RedrawnLine::draw(std::string text) {
  const std::size_t width = columns();
  const std::size_t room = width > 0 ? width - 1 : 0;
  if (text.size() > room) text.resize(room);
  std::string line(1, '\r');
  line.append(text);
  // Blank out what a longer previous line left behind, within the room there is now.
  const std::size_t old = std::min(previous_length_, room);
  if (text.size() < old) line.append(old - text.size(), ' ');
  previous_length_ = text.size();
  write_text(Stream::Err, line);
  drawn_ = true;
}

void RedrawnLine::clear() {
  if (!drawn_) return;
  const std::size_t width = columns();
  std::string blank(1, '\r');
  blank.append(std::min(previous_length_, width > 0 ? width - 1 : 0), ' ');
  blank.push_back('\r');
  write_text(Stream::Err, blank);
  drawn_ = false;
  previous_length_ = 0;
}

void RedrawnLine::end() {
  if (!drawn_) return;
  write_text(Stream::Err, "\n");
  drawn_ = false;
  previous_length_ = 0;
}

}  // namespace velmora::console
