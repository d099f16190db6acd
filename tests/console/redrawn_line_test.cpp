#include "console/redrawn_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::console {
namespace {

TEST(ProgressText, GivesUpPartsAsTheTerminalNarrows) {
  const ProgressFigures figures{12, 36, 4};
  const ProgressFigures no_time{12, 36, std::nullopt};
  const ProgressFigures no_total{12, std::nullopt, std::nullopt};
  const struct {
    ProgressFigures figures;
    std::size_t columns;
    std::string text;
  } cases[] = {
      {figures, 200, "[########----------------] 12/36 frames 33%, 4s left"},
      {figures, 53, "[########----------------] 12/36 frames 33%, 4s left"},  // 52 characters and the free column
      {figures, 52, "[#######----------------] 12/36 frames 33%, 4s left"},   // the bar narrows
      {figures, 39, "[###-------] 12/36 frames 33%, 4s left"},                 // to ten cells
      {figures, 38, "12/36 frames 33%, 4s left"},                              // then goes
      {figures, 26, "12/36 frames 33%, 4s left"},
      {figures, 25, "12/36 frames 33%"},
      {figures, 16, "12/36 33%"},
      {figures, 9, "33%"},
      {figures, 3, "33"},
      {figures, 1, ""},
      {figures, 0, ""},
      {no_time, 80, "[########----------------] 12/36 frames 33%"},
      {no_total, 80, "Rendering: 12 frames"},
      {no_total, 20, "12 frames"},
      {no_total, 5, "12 f"},
      {ProgressFigures{36, 36, 0}, 80, "[########################] 36/36 frames 100%, 0s left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string text = progress_text(c.figures, c.columns);
    EXPECT_EQ(text, c.text);
    EXPECT_LT(text.size(), std::max<std::size_t>(c.columns, 1));
  }
}

}  // namespace
}  // namespace velmora::console
