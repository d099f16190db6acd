#pragma once
// A status line on standard error that is redrawn in place with a carriage return. It never
// reaches the terminal's last column: a line that wraps cannot be redrawn by a carriage return,
// and each update would start a new line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::console {

// Assumed when the terminal does not say how wide it is.
inline constexpr std::size_t kDefaultColumns = 80;

// What a progress line shows: frames done, of a total when one is known, and the seconds left.
struct ProgressFigures {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> seconds_left;
};

// The progress text that fits in `columns` less one, giving up parts as the room shrinks: the
// bar narrows from 24 cells to 10, then goes, then the time left, then the word "frames",
// then the count (the percent stays); the last resort is a cut. Without a total:
// "Rendering: N frames", then "N frames".
//   [########----------------] 12/36 frames 33%, 4s left
std::string progress_text(const ProgressFigures& figures, std::size_t columns);

class RedrawnLine {
 public:
  // Replaces the line with `text`, cut to the terminal's width less one.
  void draw(std::string text);
  // Blanks the line and returns to its start, so the next output starts on a clean line.
  void clear();
  // Leaves the line as it stands and moves to the next one (after a stop by a signal, whose
  // ^C the terminal has echoed after it).
  void end();
  bool drawn() const { return drawn_; }
  // The terminal's width now, kDefaultColumns when it does not say.
  static std::size_t columns();

 private:
  bool drawn_ = false;
  std::size_t previous_length_ = 0;
};

}  // namespace velmora::console
