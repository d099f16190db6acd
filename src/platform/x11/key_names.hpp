#pragma once
// What a key press is called, from the keyboard state xkbcommon keeps: the key's name as a
// caption shows it, the modifiers held, and the text it types.
#include <cstdint>
#include <optional>

#include <xkbcommon/xkbcommon.h>

#include "source/key_track.hpp"

namespace velmora::platform::x11 {

// The press of `keycode` in `state` (before the press itself is applied to it). Nothing for a
// modifier or lock key (Shift, Ctrl, Caps Lock, AltGr...): it shows in the presses it changes.
// A key that types a character is named by it ("a", "P" with Shift), upper case when Ctrl, Alt
// or Super is held ("Ctrl+P"); others by their symbol or short name ("Enter", "⌫", "Tab",
// "Esc", "Del", "←", "PgUp", "F5"), else xkbcommon's keysym name.
std::optional<source::KeyPress> describe_key(xkb_state* state, xkb_keycode_t keycode);

}  // namespace velmora::platform::x11
