#pragma once
// Fixed figures of the Web HUD that other parts of the program name too.
#include <cstdint>

namespace velmora::ui {

// The port `velmora ui` listens on when none is given.
inline constexpr std::uint16_t kDefaultHudPort = 7070;

// The HUD's status answer (GET /api/status) and the `velmora status` report describe the
// product, not the running server: they always name the default port and the engine's 60 fps,
// whatever port the server was given and although recordings are made at 15 frames a second.
// They are fixed text of those answers, not live figures: a client that needs the real port
// already has it, as the one it connected to.
inline constexpr std::uint16_t kStatusHudPort = kDefaultHudPort;
inline constexpr int kStatusFps = 60;

}  // namespace velmora::ui
