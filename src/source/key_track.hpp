#pragma once
// The keys a recording's user pressed, as a track beside the frames: each press with its time,
// its name and the modifiers held, and the text it typed. Stored as a JSON array (keys.json,
// the form `velmora render --keys` reads):
//
//   [{"t_ms": 1200, "key": "P", "mods": ["Ctrl", "Shift"]},
//    {"t_ms": 1850, "key": "l", "text": "l"},
//    {"t_ms": 2400, "key": "Enter"}]
//
// "t_ms": whole milliseconds from the first frame; "key": the key's name as shown (a character
// for a key that types one, else "Enter", "⌫", "Tab", "Esc", "F5", "←", ...); "mods": the
// modifiers held, any of "Ctrl", "Alt", "Shift", "Super" (absent: none); "text": the printable
// character(s) the press typed (absent when it typed none, as with Ctrl held). Other members
// are ignored. The caption groups the presses that follow each other closely: typed text runs
// together, a named key or combination stands apart ("git status Enter").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "source/clock.hpp"
#include "source/timeline.hpp"

namespace velmora::source {

enum KeyModifier : std::uint8_t { kModCtrl = 1, kModAlt = 2, kModShift = 4, kModSuper = 8 };

struct KeyPress {
  std::uint64_t t_ms = 0;
  std::string key;
  std::uint8_t mods = 0;  // KeyModifier bits
  std::string text;       // empty: the press typed nothing printable

  bool operator==(const KeyPress&) const = default;
};

// "Ctrl+Shift+P": the modifiers in that order, then the key.
std::string key_label(const KeyPress& press);

// The presses as the JSON array above, one press a line.
std::string keys_json(const std::vector<KeyPress>& presses);
// Writes keys_json to `path` (replaced only once complete).
base::Status write_keys_file(const std::string& path, const std::vector<KeyPress>& presses);

// A keys file's text; the presses in time order (presses at the same time keep the file's
// order). The error says what is wrong and where: the reader's reason with its line and
// column, or the element (counted from 1) and the member at fault.
base::Outcome<std::vector<KeyPress>> parse_keys_json(std::string_view text);

inline constexpr std::size_t kMaxKeysFileBytes = 16u << 20;

// Reads and parses a keys file (a FIFO too). Error: "Invalid keys file FILE: <reason>".
base::Outcome<std::vector<KeyPress>> read_keys_file(const std::string& path);

// The presses at their output times; those in a cut or trimmed part are dropped.
std::vector<KeyPress> retime_key_presses(const Timeline& timeline, const std::vector<KeyPress>& presses);

// One caption on screen: its text grows with each press, from that press's time on.
struct KeyCaptionStep {
  std::uint64_t t_ms = 0;
  std::string text;
};
struct KeyCaption {
  std::vector<KeyCaptionStep> steps;  // at least one, in time order
  std::uint64_t last_ms() const { return steps.back().t_ms; }
};

// A pause longer than this between two presses starts a new caption.
inline constexpr std::uint64_t kKeyCaptionGapMs = 1000;

// Groups time-ordered presses into captions: typed text runs on ("ls -la"), a named key or a
// combination is set apart by spaces ("ls Enter", "Ctrl+C"), and the same named key pressed
// again in a row is counted ("⌫ ×3").
std::vector<KeyCaption> group_key_presses(const std::vector<KeyPress>& presses,
                                          std::uint64_t gap_ms = kKeyCaptionGapMs);

// Listens to the keys the user presses anywhere on the screen, without taking input away from
// any window, on the source's own thread from start() to stop().
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Begins listening; presses are timed from `start`.
  virtual base::Status start(MonotonicClock::time_point start) = 0;
  // Ends listening (the destructor does too); the presses seen stay to be taken.
  virtual void stop() = 0;
  // The presses seen since the last call, oldest first.
  virtual std::vector<KeyPress> take_presses() = 0;
  // While it listens, for a render that draws the caption as the presses come: appends to `out`
  // the presses from index `from` on (of those seen, none taken yet) and returns the time (from
  // start) up to which every press is in. A source that cannot tell gives nothing, and such a
  // render waits for the end.
  virtual std::uint64_t seen_since(std::size_t from, std::vector<KeyPress>& out) const {
    (void)from;
    (void)out;
    return 0;
  }
  // Why listening ended on its own (the display connection broke), if it did.
  virtual std::optional<std::string> failure() const = 0;
};

}  // namespace velmora::source
