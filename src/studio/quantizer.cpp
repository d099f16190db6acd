#include "studio/quantizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::studio {
namespace {

constexpr std::size_t kMaxColours = 256;
constexpr int kRefinePasses = 8;

// Open-addressing table from packed RGB to a dense colour id, reused between frames.
class ColourTable {
 public:
  void prepare(std::size_t pixels) {
    std::size_t cap = 1024;
    unsigned bits = 10;
    while (cap < pixels * 2) {
      cap <<= 1;
      ++bits;
    }
    if (keys_.size() != cap) {
      keys_.assign(cap, 0);
      ids_.assign(cap, 0);
    }
    shift_ = 32 - bits;
    mask_ = static_cast<std::uint32_t>(cap - 1);
  }
  // Returns the id of `key`, giving it `fresh` if it is new (then `inserted` is set).
  std::uint32_t lookup(std::uint32_t key, std::uint32_t fresh, bool& inserted) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> shift_;
    while (true) {
      const std::uint32_t k = keys_[slot];
      if (k == key) {
        inserted = false;
        return ids_[slot];
      }
      if (k == 0) {
        keys_[slot] = key;
        ids_[slot] = fresh;
        used_.push_back(slot);
        inserted = true;
        return fresh;
      }
      slot = (slot + 1) & mask_;
    }
  }
  void reset() {
    for (auto s : used_) keys_[s] = 0;
    used_.clear();
  }

 private:
  std::vector<std::uint32_t> keys_;  // 0 = empty; otherwise RGB with bit 24 set
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> used_;
  unsigned shift_ = 22;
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

void sort_on_axis(std::vector<Entry>& e, const Box& b, int axis) {
  std::sort(e.begin() + static_cast<std::ptrdiff_t>(b.begin), e.begin() + static_cast<std::ptrdiff_t>(b.end),
            [axis](const Entry& x, const Entry& y) {
              if (x.c[axis] != y.c[axis]) return x.c[axis] < y.c[axis];
              return x.id < y.id;
            });
}

Stats box_stats(const std::vector<Entry>& e, const Box& b) {
  Stats s;
  for (std::size_t i = b.begin; i < b.end; ++i) s.add(e[i]);
  return s;
}

// Splits the box where the summed squared error of the two halves is smallest.
std::pair<Box, Box> split_box(std::vector<Entry>& e, const Box& b) {
  const Stats total = box_stats(e, b);
  double best_cost = std::numeric_limits<double>::infinity();
  int best_axis = 0;
  std::size_t best_pos = b.begin + 1;
  for (int axis = 0; axis < 3; ++axis) {
    sort_on_axis(e, b, axis);
    Stats left;
    for (std::size_t i = b.begin; i + 1 < b.end; ++i) {
      left.add(e[i]);
      if (e[i].c[axis] == e[i + 1].c[axis]) continue;
      const double cost = left.sse() + total.minus(left).sse();
      if (cost < best_cost) {
        best_cost = cost;
        best_axis = axis;
        best_pos = i + 1;
      }
    }
  }
  sort_on_axis(e, b, best_axis);
  Box l{b.begin, best_pos, 0}, r{best_pos, b.end, 0};
  l.sse = box_stats(e, l).sse();
  r.sse = box_stats(e, r).sse();
  return {l, r};
}

std::size_t nearest(const std::array<double, 3>* centres, std::size_t n, const std::array<std::uint8_t, 3>& c) {
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const double dr = centres[k][0] - c[0], dg = centres[k][1] - c[1], db = centres[k][2] - c[2];
    const double d = dr * dr + dg * dg + db * db;
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

std::vector<std::array<std::uint8_t, 3>> reduce(std::vector<Entry> entries,
                                                std::vector<std::uint8_t>& id_to_index) {
  // Variance-minimising splits until there are 256 boxes.
  std::vector<Box> boxes{Box{0, entries.size(), box_stats(entries, Box{0, entries.size(), 0}).sse()}};
  while (boxes.size() < kMaxColours) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].sse > boxes[pick].sse) pick = i;
    if (boxes[pick].end - boxes[pick].begin < 2 || boxes[pick].sse <= 0) break;
    auto [l, r] = split_box(entries, boxes[pick]);
    boxes[pick] = l;
    boxes.push_back(r);
  }

  // Weighted k-means refinement, seeded with the box means.
  std::vector<std::array<double, 3>> centres(boxes.size());
  std::vector<std::uint32_t> assign(entries.size());
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const Stats s = box_stats(entries, boxes[k]);
    for (int a = 0; a < 3; ++a) centres[k][a] = s.s[a] / s.w;
    for (std::size_t i = boxes[k].begin; i < boxes[k].end; ++i) assign[i] = static_cast<std::uint32_t>(k);
  }
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    std::vector<Stats> sums(centres.size());
    bool changed = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto k = static_cast<std::uint32_t>(nearest(centres.data(), centres.size(), entries[i].c));
      if (k != assign[i]) {
        assign[i] = k;
        changed = true;
      }
      sums[k].add(entries[i]);
    }
    for (std::size_t k = 0; k < centres.size(); ++k)
      if (sums[k].w > 0)
        for (int a = 0; a < 3; ++a) centres[k][a] = sums[k].s[a] / sums[k].w;
    if (!changed && pass > 0) break;
  }

  std::vector<std::array<std::uint8_t, 3>> palette(centres.size());
  std::vector<std::array<double, 3>> rounded(centres.size());
  for (std::size_t k = 0; k < centres.size(); ++k)
    for (int a = 0; a < 3; ++a) {
      const double v = std::clamp(std::round(centres[k][a]), 0.0, 255.0);
      palette[k][a] = static_cast<std::uint8_t>(v);
      rounded[k][a] = v;
    }
  for (const auto& e : entries)
    id_to_index[e.id] = static_cast<std::uint8_t>(nearest(rounded.data(), rounded.size(), e.c));
  return palette;
}

}  // namespace

IndexedImage quantize(const capture::RgbaFrame& frame) {
  thread_local ColourTable table;
  IndexedImage out;
  out.width = frame.width;
  out.height = frame.height;
  const std::size_t n = static_cast<std::size_t>(frame.width) * frame.height;
  out.indices.resize(n);
  if (n == 0) {
    out.palette.push_back({0, 0, 0});
    return out;
  }

  // Histogram: one dense id per distinct colour, and each pixel's id.
  table.prepare(n);
  std::vector<std::uint32_t> pixel_ids(n);
  std::vector<std::uint32_t> colours;
  std::vector<std::uint64_t> counts;
  const std::uint8_t* p = frame.pixels.data();
  std::uint32_t last_key = 0, last_id = 0;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) | (1u << 24);
    if (key != last_key) {
      bool inserted = false;
      last_id = table.lookup(key, static_cast<std::uint32_t>(colours.size()), inserted);
      if (inserted) {
        colours.push_back(key);
        counts.push_back(0);
      }
      last_key = key;
    }
    pixel_ids[i] = last_id;
    ++counts[last_id];
  }
  table.reset();

  std::vector<std::uint8_t> id_to_index(colours.size());
  auto unpack = [](std::uint32_t key) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                                       static_cast<std::uint8_t>(key >> 16)};
  };
  if (colours.size() <= kMaxColours) {
    // Few enough colours: the palette is the colours themselves, losslessly.
    out.palette.reserve(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
      out.palette.push_back(unpack(colours[i]));
      id_to_index[i] = static_cast<std::uint8_t>(i);
    }
  } else {
    std::vector<Entry> entries(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i)
      entries[i] = Entry{unpack(colours[i]), static_cast<std::uint32_t>(i), counts[i]};
    out.palette = reduce(std::move(entries), id_to_index);
  }
  for (std::size_t i = 0; i < n; ++i) out.indices[i] = id_to_index[pixel_ids[i]];
  return out;
}

}  // namespace velmora::studio
