#include "encode/quantizer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velmora::encode {
namespace {

struct CentreSet {
  std::string name;
  std::vector<float> r, g, b;
  void add(float x, float y, float z) {
    r.push_back(x);
    g.push_back(y);
    b.push_back(z);
  }
};

std::vector<CentreSet> centre_sets() {
  std::vector<CentreSet> sets;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> any(0.0f, 255.0f);
  {
    CentreSet s{"256 random k-means centres", {}, {}, {}};
    for (int k = 0; k < 256; ++k) s.add(any(rng), any(rng), any(rng));
    sets.push_back(s);
  }
  {
    // Rounded palette entries, many of them repeated: equal distances everywhere, where the
    // lowest index must win.
    CentreSet s{"146 whole-number entries with repeats", {}, {}, {}};
    std::uniform_int_distribution<int> few(0, 7);
    for (int k = 0; k < 146; ++k)
      s.add(static_cast<float>(few(rng) * 36), static_cast<float>(few(rng) * 36), static_cast<float>(few(rng) * 36));
    sets.push_back(s);
  }
  {
    // All on one value of every channel but one: the sorting channel ties throughout.
    CentreSet s{"a grey ramp and its twins", {}, {}, {}};
    for (int k = 0; k < 64; ++k) s.add(static_cast<float>(k * 4), 128.0f, 128.0f);
    for (int k = 0; k < 64; ++k) s.add(static_cast<float>(k * 4), 128.0f, 128.0f);
    sets.push_back(s);
  }
  {
    // Colours exactly half-way between two entries, on the sorting channel and off it.
    CentreSet s{"pairs around mid-points", {}, {}, {}};
    s.add(10, 0, 0);
    s.add(12, 0, 0);
    s.add(11, 1, 0);
    s.add(11, 0, 1);
    s.add(200, 100, 50);
    s.add(202, 100, 50);
    s.add(201, 99, 51);
    // The lower index above the colour, then below it.
    s.add(52, 30, 30);
    s.add(50, 30, 30);
    sets.push_back(s);
  }
  {
    // Fewer centres than one block of four, and one more; on the faces of the cube, where a scan
    // runs into either end of the sorted centres.
    for (int n : {2, 3, 5}) {
      CentreSet s{std::to_string(n) + " entries at the ends", {}, {}, {}};
      for (int k = 0; k < n; ++k) s.add(k % 2 ? 255.0f : 0.0f, static_cast<float>(k * 60), k < 2 ? 0.0f : 255.0f);
      sets.push_back(s);
    }
  }
  {
    CentreSet s{"one entry", {}, {}, {}};
    s.add(3.5f, 250.25f, 0.0f);
    sets.push_back(s);
  }
  {
    // Fractional centres a colour can only reach through float rounding ties.
    CentreSet s{"dense fractional cluster", {}, {}, {}};
    std::uniform_real_distribution<float> near(100.0f, 104.0f);
    for (int k = 0; k < 200; ++k) s.add(near(rng), near(rng), near(rng));
    sets.push_back(s);
  }
  return sets;
}

TEST(NearestEntry, GivesTheExhaustiveScansIndexForEveryHint) {
  NearestEntry search;
  for (const CentreSet& set : centre_sets()) {
    SCOPED_TRACE(set.name);
    const std::size_t n = set.r.size();
    search.assign(set.r.data(), set.g.data(), set.b.data(), n);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> hint_of(0, n - 1);
    std::size_t mismatches = 0;
    // A lattice through the whole cube, finer where the centres above crowd.
    std::vector<int> steps;
    for (int v = 0; v < 256; v += 5) steps.push_back(v);
    for (int v = 96; v < 110; ++v) steps.push_back(v);
    // The mid-points of the pairs above.
    for (int v : {1, 11, 30, 51, 99, 199, 201, 255}) steps.push_back(v);
    for (int x : steps)
      for (int y : steps)
        for (int z : steps) {
          const std::array<std::uint8_t, 3> c{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                              static_cast<std::uint8_t>(z)};
          const std::size_t want = nearest_exhaustive(set.r.data(), set.g.data(), set.b.data(), n, c);
          // The answer, a far centre and a random one as the first guess; every centre of a
          // small set (a tie found first through the guess must not stop the scan).
          std::vector<std::size_t> hints{want, n - 1 - want, hint_of(rng)};
          if (n <= 16)
            for (std::size_t k = 0; k < n; ++k) hints.push_back(k);
          // Four centres at a time where SSE2 is there, one at a time elsewhere: both must agree.
          for (std::size_t hint : hints)
            for (const bool plain : {false, true}) {
              const std::size_t got = plain ? search.find_plain(c, hint) : search.find(c, hint);
              if (got != want && ++mismatches <= 5)
                ADD_FAILURE() << (plain ? "plain " : "") << "colour " << x << "," << y << "," << z << " hint "
                              << hint << ": " << got << " instead of " << want;
            }
        }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(NearestEntry, ReusedForAnotherPaletteForgetsTheFirst) {
  NearestEntry search;
  const float big_r[] = {0, 50, 100, 150, 200, 250}, big_g[] = {0, 0, 0, 0, 0, 0}, big_b[] = {0, 0, 0, 0, 0, 0};
  search.assign(big_r, big_g, big_b, 6);
  EXPECT_EQ(search.find({240, 0, 0}, 0), 5u);
  // Fewer entries now, sorted along another channel.
  const float r[] = {0, 0}, g[] = {0, 0}, b[] = {10, 240};
  search.assign(r, g, b, 2);
  EXPECT_EQ(search.find({240, 0, 0}, 1), 0u);
  EXPECT_EQ(search.find({0, 0, 200}, 0), 1u);
}

// The histogram of the marked pixels, taken from the whole one, is the one of those pixels packed
// into a row: same colours in the same order, counts and runs, whatever the marks.
TEST(MarkedHistogram, EqualsTheHistogramOfTheMarkedPixelsPacked) {
  // Runs of one colour, one colour under two alphas (a run ends there, its colour does not), and
  // colours that come back after others.
  base::RgbaFrame frame(12, 3);
  const std::uint8_t colours[][4] = {{9, 9, 9, 255}, {9, 9, 9, 0}, {200, 1, 3, 255}, {0, 0, 0, 255}, {7, 80, 7, 255}};
  const int layout[36] = {0, 0, 0, 1, 1, 2, 2, 2, 0, 0, 3, 3,  //
                          3, 3, 3, 3, 4, 0, 1, 0, 4, 4, 2, 0,  //
                          0, 0, 0, 0, 0, 0, 2, 3, 2, 3, 2, 3};
  for (std::size_t i = 0; i < 36; ++i) std::memcpy(frame.pixels.data() + i * 4, colours[layout[i]], 4);
  ColourHistogram whole;
  histogram_into(frame, whole);
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> masks{
      {"all", std::vector<std::uint8_t>(36, 1)}, {"none", std::vector<std::uint8_t>(36, 0)}};
  // Gaps that join runs of one colour across other colours and across rows.
  std::vector<std::uint8_t> gaps(36, 1);
  for (int i : {3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 30}) gaps[static_cast<std::size_t>(i)] = 0;
  masks.emplace_back("gaps that join runs", gaps);
  std::vector<std::uint8_t> alternate(36);
  for (std::size_t i = 0; i < 36; ++i) alternate[i] = i % 2;
  masks.emplace_back("every other pixel", alternate);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::uint8_t> m(36);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 5);  // any non-zero marks
    masks.emplace_back("random " + std::to_string(k), m);
  }
  for (const auto& [name, mask] : masks) {
    SCOPED_TRACE(name);
    std::size_t n = 0;
    for (auto b : mask) n += b != 0;
    base::RgbaFrame packed(static_cast<std::uint32_t>(n), 1);
    std::uint8_t* dst = packed.pixels.data();
    for (std::size_t i = 0; i < 36; ++i)
      if (mask[i]) {
        std::memcpy(dst, frame.pixels.data() + i * 4, 4);
        dst += 4;
      }
    ColourHistogram want, got;
    histogram_into(packed, want);
    std::vector<std::uint32_t> marked_of_whole;
    marked_histogram_into(frame, whole, mask.data(), got, &marked_of_whole);
    // Per colour of the whole frame, its marked pixels, counted here along the whole frame's runs.
    std::vector<std::uint32_t> expected_marked(whole.colours.size(), 0);
    std::size_t at = 0;
    for (const auto& run : whole.runs)
      for (std::uint32_t k = 0; k < run.length; ++k, ++at) expected_marked[run.id] += mask[at] != 0;
    EXPECT_EQ(marked_of_whole, expected_marked);
    EXPECT_EQ(got.colours, want.colours);
    EXPECT_EQ(got.counts, want.counts);
    ASSERT_EQ(got.runs.size(), want.runs.size());
    for (std::size_t r = 0; r < want.runs.size(); ++r) {
      EXPECT_EQ(got.runs[r].length, want.runs[r].length) << "run " << r;
      EXPECT_EQ(got.runs[r].id, want.runs[r].id) << "run " << r;
    }
  }
}

}  // namespace
}  // namespace velmora::encode
