#include "encode/quantizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encode/lending_pool.hpp"

namespace velmora::encode {
namespace {

constexpr std::size_t kMaxColours = 256;
constexpr int kRefinePasses = 8;

// Open-addressing table from packed RGB to a dense colour id. It grows with the number of
// distinct colours (frames hold few), stays small enough for the cache and is reused.
class ColourTable {
 public:
  ColourTable() { resize(1u << 12); }
  // Returns the id of `key`, giving it `fresh` if it is new (then `inserted` is set).
  std::uint32_t lookup(std::uint32_t key, std::uint32_t fresh, bool& inserted) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> shift_;
    while (true) {
      const std::uint32_t k = keys_[slot];
      if (k == key) {
        inserted = false;
        return ids_[slot];
      }
      if (k == 0) break;
      slot = (slot + 1) & mask_;
    }
    inserted = true;
    if ((used_.size() + 1) * 2 > keys_.size()) {
      resize(keys_.size() * 2);
      return insert(key, fresh);
    }
    keys_[slot] = key;
    ids_[slot] = fresh;
    used_.push_back(slot);
    return fresh;
  }
  void reset() {
    for (auto s : used_) keys_[s] = 0;
    used_.clear();
  }

 private:
  std::uint32_t insert(std::uint32_t key, std::uint32_t id) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> shift_;
    while (keys_[slot] != 0) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    ids_[slot] = id;
    used_.push_back(slot);
    return id;
  }
  void resize(std::size_t cap) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> old;
    old.reserve(used_.size());
    for (auto s : used_) old.emplace_back(keys_[s], ids_[s]);
    keys_.assign(cap, 0);
    ids_.assign(cap, 0);
    used_.clear();
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < cap) ++bits;
    shift_ = 32 - bits;
    mask_ = static_cast<std::uint32_t>(cap - 1);
    for (auto [k, id] : old) insert(k, id);
  }

  std::vector<std::uint32_t> keys_;  // 0 = empty; otherwise RGB with bit 24 set
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> used_;
  unsigned shift_ = 20;
  std::uint32_t mask_ = 0;
};

struct Entry {
  std::array<std::uint8_t, 3> c;
  std::uint32_t id;  // dense colour id from the histogram
  std::uint64_t w;   // pixel count
};

struct Stats {
  double w = 0, s[3] = {0, 0, 0}, q = 0;
  void add(const Entry& e) {
    const double wt = static_cast<double>(e.w);
    w += wt;
    for (int a = 0; a < 3; ++a) {
      s[a] += wt * e.c[a];
      q += wt * e.c[a] * e.c[a];
    }
  }
  Stats minus(const Stats& o) const {
    Stats r;
    r.w = w - o.w;
    for (int a = 0; a < 3; ++a) r.s[a] = s[a] - o.s[a];
    r.q = q - o.q;
    return r;
  }
  double sse() const {
    if (w <= 0) return 0;
    return q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / w;
  }
};

struct Box {
  std::size_t begin, end;
  double sse;
};

Stats box_stats(const std::vector<Entry>& e, const Box& b) {
  Stats s;
  for (std::size_t i = b.begin; i < b.end; ++i) s.add(e[i]);
  return s;
}

// Splits the box at the channel value where the summed squared error of the two halves is
// smallest. Candidates are gathered per channel value, so no sorting is needed.
std::pair<Box, Box> split_box(std::vector<Entry>& e, const Box& b) {
  const Stats total = box_stats(e, b);
  double best_cost = std::numeric_limits<double>::infinity();
  int best_axis = 0;
  int best_value = 0;
  std::array<Stats, 256> bins;
  for (int axis = 0; axis < 3; ++axis) {
    int lo = 255, hi = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      lo = std::min<int>(lo, e[i].c[axis]);
      hi = std::max<int>(hi, e[i].c[axis]);
    }
    std::fill(bins.begin() + lo, bins.begin() + hi + 1, Stats{});
    for (std::size_t i = b.begin; i < b.end; ++i) bins[e[i].c[axis]].add(e[i]);
    Stats left;
    for (int v = lo; v < hi; ++v) {
      const Stats& bin = bins[static_cast<std::size_t>(v)];
      if (bin.w <= 0) continue;
      left.w += bin.w;
      for (int k = 0; k < 3; ++k) left.s[k] += bin.s[k];
      left.q += bin.q;
      const double cost = left.sse() + total.minus(left).sse();
      if (cost < best_cost) {
        best_cost = cost;
        best_axis = axis;
        best_value = v;
      }
    }
  }
  // Stable, so the result depends only on the input order.
  const auto mid = std::stable_partition(
      e.begin() + static_cast<std::ptrdiff_t>(b.begin), e.begin() + static_cast<std::ptrdiff_t>(b.end),
      [&](const Entry& x) { return x.c[best_axis] <= best_value; });
  const auto pos = static_cast<std::size_t>(mid - e.begin());
  Box l{b.begin, pos, 0}, r{pos, b.end, 0};
  l.sse = box_stats(e, l).sse();
  r.sse = box_stats(e, r).sse();
  return {l, r};
}

// Palette centres laid out per channel so the distance loop vectorises.
struct Centres {
  std::vector<float> r, g, b;
  std::size_t size() const { return r.size(); }
  void resize(std::size_t n) {
    r.resize(n);
    g.resize(n);
    b.resize(n);
  }
  void set(std::size_t k, double x, double y, double z) {
    r[k] = static_cast<float>(x);
    g[k] = static_cast<float>(y);
    b[k] = static_cast<float>(z);
  }
};

std::vector<std::array<std::uint8_t, 3>> reduce(std::vector<Entry> entries, std::size_t max_colours,
                                                std::vector<std::uint8_t>& id_to_index) {
  // Variance-minimising splits until there are max_colours boxes.
  std::vector<Box> boxes{Box{0, entries.size(), box_stats(entries, Box{0, entries.size(), 0}).sse()}};
  while (boxes.size() < max_colours) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].sse > boxes[pick].sse) pick = i;
    if (boxes[pick].end - boxes[pick].begin < 2 || boxes[pick].sse <= 0) break;
    auto [l, r] = split_box(entries, boxes[pick]);
    boxes[pick] = l;
    boxes.push_back(r);
  }

  // Weighted k-means refinement, seeded with the box means.
  Centres centres;
  centres.resize(boxes.size());
  // Lent for each reduction, like the colour tables: a per-thread one would stay with every one of
  // the runtime's workers that ever quantized a frame.
  static LendingPool<NearestEntry> searches;
  const auto search_lease = searches.take();
  NearestEntry& search = *search_lease;
  std::vector<std::uint32_t> assign(entries.size());
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const Stats st = box_stats(entries, boxes[k]);
    centres.set(k, st.s[0] / st.w, st.s[1] / st.w, st.s[2] / st.w);
    for (std::size_t i = boxes[k].begin; i < boxes[k].end; ++i) assign[i] = static_cast<std::uint32_t>(k);
  }
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    std::vector<Stats> sums(centres.size());
    bool changed = false;
    search.assign(centres.r.data(), centres.g.data(), centres.b.data(), centres.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Colours rarely leave their centre between passes: the last one is the best first guess.
      const auto k = static_cast<std::uint32_t>(search.find(entries[i].c, assign[i]));
      if (k != assign[i]) {
        assign[i] = k;
        changed = true;
      }
      sums[k].add(entries[i]);
    }
    if (!changed) break;  // the centres are already the means of their members
    for (std::size_t k = 0; k < centres.size(); ++k)
      if (sums[k].w > 0) centres.set(k, sums[k].s[0] / sums[k].w, sums[k].s[1] / sums[k].w, sums[k].s[2] / sums[k].w);
  }

  std::vector<std::array<std::uint8_t, 3>> palette(centres.size());
  Centres rounded;
  rounded.resize(centres.size());
  for (std::size_t k = 0; k < centres.size(); ++k) {
    const float ch[3] = {centres.r[k], centres.g[k], centres.b[k]};
    for (int a = 0; a < 3; ++a) palette[k][a] = static_cast<std::uint8_t>(std::clamp(std::round(ch[a]), 0.0f, 255.0f));
    rounded.set(k, palette[k][0], palette[k][1], palette[k][2]);
  }
  search.assign(rounded.r.data(), rounded.g.data(), rounded.b.data(), rounded.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    id_to_index[entries[i].id] = static_cast<std::uint8_t>(search.find(entries[i].c, assign[i]));
  return palette;
}

}  // namespace

std::size_t nearest_exhaustive(const float* r, const float* g, const float* b, std::size_t n,
                               const std::array<std::uint8_t, 3>& p) {
  const float pr = p[0], pg = p[1], pb = p[2];
  auto dist = [&](std::size_t k) {
    const float dr = r[k] - pr, dg = g[k] - pg, db = b[k] - pb;
    return dr * dr + dg * dg + db * db;
  };
  std::size_t best = 0;
  float best_dist = dist(0);
  for (std::size_t k = 1; k < n; ++k)
    if (const float d = dist(k); d < best_dist) {
      best_dist = d;
      best = k;
    }
  return best;
}

void NearestEntry::assign(const float* r, const float* g, const float* b, std::size_t n) {
  // Sort along the channel whose centres spread the widest: it prunes the most.
  const float* ch[3] = {r, g, b};
  double best_spread = -1;
  axis_ = 0;
  for (int a = 0; a < 3; ++a) {
    double sum = 0, sq = 0;
    for (std::size_t k = 0; k < n; ++k) {
      sum += ch[a][k];
      sq += static_cast<double>(ch[a][k]) * ch[a][k];
    }
    const double spread = sq - sum * sum / static_cast<double>(n);
    if (spread > best_spread) {
      best_spread = spread;
      axis_ = a;
    }
  }
  sorted_.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    sorted_[k] = Centre{ch[axis_][k], {r[k], g[k], b[k]}, static_cast<std::uint32_t>(k)};
  std::sort(sorted_.begin(), sorted_.end(), [](const Centre& x, const Centre& y) {
    return x.axis < y.axis || (x.axis == y.axis && x.index < y.index);
  });
  rank_.resize(n);
  for (std::size_t i = 0; i < n; ++i) rank_[sorted_[i].index] = static_cast<std::uint32_t>(i);
}

std::size_t NearestEntry::find(const std::array<std::uint8_t, 3>& p, std::size_t hint) const {
  const float pc[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  // The same float steps as nearest_exhaustive, so equal distances compare equal here too.
  auto dist = [&](const Centre& c) {
    const float dr = c.c[0] - pc[0], dg = c.c[1] - pc[1], db = c.c[2] - pc[2];
    return dr * dr + dg * dg + db * db;
  };
  const Centre& first = sorted_[rank_[hint]];
  float best = dist(first);
  std::uint32_t best_index = first.index;
  auto consider = [&](const Centre& c) {
    const float d = dist(c);
    if (d < best || (d == best && c.index < best_index)) {
      best = d;
      best_index = c.index;
    }
  };
  // A centre's distance is at least its sorting channel's square (each float step rounds a
  // sum of non-negative terms up from its first term), and that square only grows away from
  // the colour: once it exceeds the best, no centre further out can be nearer or equal.
  const float pa = pc[axis_];
  const auto start = static_cast<std::size_t>(
      std::lower_bound(sorted_.begin(), sorted_.end(), pa, [](const Centre& c, float v) { return c.axis < v; }) -
      sorted_.begin());
  for (std::size_t i = start; i < sorted_.size(); ++i) {
    const float da = sorted_[i].axis - pa;
    if (da * da > best) break;
    consider(sorted_[i]);
  }
  for (std::size_t i = start; i-- > 0;) {
    const float da = sorted_[i].axis - pa;
    if (da * da > best) break;
    consider(sorted_[i]);
  }
  return best_index;
}

ColourHistogram& histogram_into(const base::RgbaFrame& frame, ColourHistogram& out) {
  // Each call borrows a table of its own (frames are quantized on many threads at once); it is
  // left empty however this call ends, so a failed call cannot leak colours into the next one.
  // Lent rather than kept per thread: a table grows to a busy frame's colours and never shrinks,
  // and the runtime's workers, as many as the processors, live as long as the process.
  static LendingPool<ColourTable> tables;
  const auto lease = tables.take();
  ColourTable& table = *lease;
  struct ResetTable {
    ColourTable& t;
    ~ResetTable() { t.reset(); }
  } reset_table{table};
  out.colours.clear();
  out.counts.clear();
  out.runs.clear();
  const std::size_t n = static_cast<std::size_t>(frame.width) * frame.height;
  if (n == 0) return out;

  // Runs of identical pixels: one table lookup per run, not per pixel.
  const std::uint8_t* px = frame.pixels.data();
  auto word_at = [px](std::size_t i) {
    std::uint32_t w;
    std::memcpy(&w, px + i * 4, 4);
    return w;
  };
  auto key_of = [px](std::size_t i) {
    const std::uint8_t* p = px + i * 4;
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (1u << 24));
  };
  auto run_end = [&](std::size_t i) {
    const std::uint32_t w = word_at(i);
    std::size_t j = i + 1;
#if defined(__SSE2__)
    // Flat areas make long runs: compare four pixels at a time.
    const __m128i want = _mm_set1_epi32(static_cast<int>(w));
    while (j + 4 <= n) {
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + j * 4));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi32(got, want));
      if (mask != 0xFFFF) {
        j += static_cast<std::size_t>(__builtin_ctz(~mask & 0xFFFF)) / 4;
        return j;
      }
      j += 4;
    }
#endif
    while (j < n && word_at(j) == w) ++j;
    return j;
  };
  for (std::size_t i = 0; i < n;) {
    const std::size_t j = run_end(i);
    bool inserted = false;
    const std::uint32_t id = table.lookup(key_of(i), static_cast<std::uint32_t>(out.colours.size()), inserted);
    if (inserted) {
      out.colours.push_back(key_of(i));
      out.counts.push_back(0);
    }
    out.counts[id] += j - i;
    out.runs.push_back(ColourHistogram::Run{static_cast<std::uint32_t>(j - i), id});
    i = j;
  }
  return out;
}

PaletteMapping build_palette(const ColourHistogram& histogram, std::size_t max_colours) {
  max_colours = std::clamp<std::size_t>(max_colours, 1, kMaxColours);
  PaletteMapping out;
  const auto& colours = histogram.colours;
  if (colours.empty()) {
    out.palette.push_back({0, 0, 0});
    return out;
  }
  out.id_to_index.resize(colours.size());
  auto unpack = [](std::uint32_t key) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                                       static_cast<std::uint8_t>(key >> 16)};
  };
  if (colours.size() <= max_colours) {
    // Few enough colours: the palette is the colours themselves, losslessly.
    out.palette.reserve(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
      out.palette.push_back(unpack(colours[i]));
      out.id_to_index[i] = static_cast<std::uint8_t>(i);
    }
  } else {
    std::vector<Entry> entries(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i)
      entries[i] = Entry{unpack(colours[i]), static_cast<std::uint32_t>(i), histogram.counts[i]};
    out.palette = reduce(std::move(entries), max_colours, out.id_to_index);
  }
  return out;
}

void remap(const ColourHistogram& histogram, const PaletteMapping& mapping, std::vector<std::uint8_t>& indices) {
  std::size_t n = 0;
  for (const auto& run : histogram.runs) n += run.length;
  indices.resize(n);
  std::uint8_t* dst = indices.data();
  for (const auto& run : histogram.runs) {
    std::memset(dst, mapping.id_to_index[run.id], run.length);
    dst += run.length;
  }
}

IndexedImage quantize(const base::RgbaFrame& frame) { return quantize(frame, kMaxColours); }

IndexedImage quantize(const base::RgbaFrame& frame, std::size_t max_colours) {
  // Lent for the same reason as the colour tables.
  static LendingPool<ColourHistogram> histograms;
  const auto lease = histograms.take();
  ColourHistogram& histogram = *lease;
  histogram_into(frame, histogram);
  IndexedImage out;
  out.width = frame.width;
  out.height = frame.height;
  PaletteMapping mapping = build_palette(histogram, max_colours);
  remap(histogram, mapping, out.indices);
  out.palette = std::move(mapping.palette);
  // A frame with no pixels still has its indices sized to the frame (none).
  out.indices.resize(static_cast<std::size_t>(frame.width) * frame.height);
  return out;
}
}  // namespace velmora::encode
