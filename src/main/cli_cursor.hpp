#pragma once
// The cursor options of `render` and `record`: how a cursor track is drawn, and for render
// the track file to draw.
#include <map>
#include <string>

#include "main/cli_grammar.hpp"
#include "overlay/cursor_path.hpp"

namespace velmora::cli {

struct CursorTexts {
  std::string mode = "smooth";
  std::string scale = "1";
  std::string hide_idle;
  std::string track;
  CLI::Option* hide_idle_opt = nullptr;
  CLI::Option* track_opt = nullptr;  // render only
};

// --cursor, --cursor-scale, --cursor-hide-idle, and with `track_file` --cursor-track FILE.
void declare_cursor_options(CLI::App* cmd, CursorTexts& t, std::map<const CLI::Option*, ValueHint>& hints,
                            bool track_file);

// The look the parsed texts give (they passed the options' checks).
overlay::CursorLook cursor_look_from(const CursorTexts& t);

}  // namespace velmora::cli
