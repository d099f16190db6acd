#pragma once
// Colour reduction for GIF frames. Works on the frame's colour histogram: a frame with at
// most 256 colours keeps them exactly; otherwise the histogram is split by variance into 256
// boxes, refined with weighted k-means, and every colour maps to its nearest palette entry.
#include <array>
#include <cstdint>
#include <vector>

#include "base/image.hpp"

namespace velmora::encode {

struct IndexedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;  // at most 256 entries
  std::vector<std::uint8_t> indices;                 // one per pixel
};

// The frame's colours in order of first appearance, their pixel counts, and the frame as runs of
// one colour (by id into `colours`).
struct ColourHistogram {
  struct Run {
    std::uint32_t length;
    std::uint32_t id;
  };
  std::vector<std::uint32_t> colours;  // RGB packed as r | g << 8 | b << 16, with bit 24 set
  std::vector<std::uint64_t> counts;
  std::vector<Run> runs;
};

// The palette and, for each histogram colour id, its palette index.
struct PaletteMapping {
  std::vector<std::array<std::uint8_t, 3>> palette;  // 1..256 entries
  std::vector<std::uint8_t> id_to_index;
};

// Every function here may run on many threads at once: the only state they keep is per thread.
// Fills `out` (reusing its buffers) with the histogram of `frame`.
ColourHistogram& histogram_into(const base::RgbaFrame& frame, ColourHistogram& out);
// Fills `out` with the histogram that histogram_into gives for the pixels of `frame` whose byte in
// `marked` (one per pixel) is non-zero, packed in order into one row; `whole` is the histogram of all
// of `frame`, whose colour ids stand in for a colour table here. `marked_of_whole`, when given, gets for
// each colour id of `whole` how many of its pixels are marked.
ColourHistogram& marked_histogram_into(const base::RgbaFrame& frame, const ColourHistogram& whole,
                                       const std::uint8_t* marked, ColourHistogram& out,
                                       std::vector<std::uint32_t>* marked_of_whole = nullptr);
// The palette of a histogram: its colours when there are at most 256, otherwise variance
// splits refined by k-means. An empty histogram gets one black entry.
// `max_colours` (clamped to 1..256) leaves room for palette entries of the caller's own, such as a
// transparent index.
PaletteMapping build_palette(const ColourHistogram& histogram, std::size_t max_colours = 256);
// One palette index per pixel, written into `indices` (resized to the frame).
void remap(const ColourHistogram& histogram, const PaletteMapping& mapping, std::vector<std::uint8_t>& indices);

// The nearest of a set of palette centres to a colour, by squared RGB distance computed in
// float, the lowest index among equally near ones: the answer an exhaustive scan gives, found
// by scanning the centres in order along their widest channel outward from the colour and
// stopping once that channel's distance alone exceeds the best so far; no scan at all when the
// hint lies well within half the way to its nearest other centre. Where SSE2 is there (every
// x86-64) the centres are looked at four at a time.
class NearestEntry {
 public:
  // The centres, one channel per array, `n` of each (n >= 1). Reusing one object keeps its buffers.
  void assign(const float* r, const float* g, const float* b, std::size_t n);
  // `hint` (any index below n) is tried first; the nearer it is, the fewer centres are looked at.
  std::size_t find(const std::array<std::uint8_t, 3>& colour, std::size_t hint) const;
  // The same answer one centre at a time: what find does without SSE2.
  std::size_t find_plain(const std::array<std::uint8_t, 3>& colour, std::size_t hint) const;

 private:
  // Centres sorted by the sorting channel, then index, one channel per array, with kPad centres
  // infinitely far away on either side so that four at a time never reads past the ends.
  static constexpr std::size_t kPad = 4;
  std::vector<float> c_[3];
  std::vector<std::int32_t> index_;
  std::vector<std::uint32_t> rank_;  // index -> position (after the padding)
  // By position: a squared distance from the centre within which it is the only nearest one.
  std::vector<float> alone_;
  std::array<std::uint16_t, 256> start_{};  // channel value -> first position at or above it
  int axis_ = 0;
};
// The same answer by looking at every centre.
std::size_t nearest_exhaustive(const float* r, const float* g, const float* b, std::size_t n,
                               const std::array<std::uint8_t, 3>& colour);

// histogram_into + build_palette + remap.
IndexedImage quantize(const base::RgbaFrame& frame);
// The same with a palette of at most `max_colours` entries (clamped to 1..256).
IndexedImage quantize(const base::RgbaFrame& frame, std::size_t max_colours);

}  // namespace velmora::encode
